/*
 * Builds HTTPS requests for one receipt, hands them to RestRequest::send and turns each outcome
 * into a single callback. The fetch parses the JSON answer and answers on whichever thread
 * completed it, while both sends funnel into one form POST that looks only at the status and
 * answers through the main queue. Arguments are checked before a request is built, and a refusal
 * takes an asynchronous route too. No state is shared between calls: each callback is moved from
 * closure to closure until it is used.
 */
#include "morvane/services/Receipt.h"

#include <algorithm>
#include <memory>

#include "morvane/platform/log/StandardOutput.h"
#include "morvane/platform/net/HttpClient.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/platform/text/Text.h"
#include "morvane/services/RestRequest.h"
#include "morvane/support/PLog.h"
#include "morvane/support/Url.h"

namespace morvane {

namespace {

using platform::DispatchQueue;
using platform::HttpClient;

// The cardholder's text in a receipt answer: original_receipt must be an
// object whose members are all texts, one of them sales_receipt_cardholder.
std::optional<std::string> cardholderText(const nlohmann::json& answer) {
    const auto original = answer.find("original_receipt");
    if (original == answer.end() || !original->is_object()) {
        return std::nullopt;
    }
    // One member that is not a text rejects the whole receipt: {"sales_receipt_cardholder": "A",
    // "id": 7} gives none. An empty object passes here and fails at the lookup below.
    if (!std::all_of(original->begin(), original->end(),
                     [](const nlohmann::json& member) { return member.is_string(); })) {
        return std::nullopt;
    }
    const auto text = original->find("sales_receipt_cardholder");
    if (text == original->end()) {
        return std::nullopt;
    }
    // The check above has shown this member to be a string, so get cannot throw a type error. An
    // empty string is returned as a text, not as none.
    return text->get<std::string>();
}

void answerText(const Receipt::TextCompletion& onComplete,
                const std::optional<std::string>& receiptText) {
    // Calling an empty std::function throws std::bad_function_call, so a host that passes no
    // callback is skipped here.
    if (onComplete) {
        onComplete(receiptText);
    }
}

}  // namespace

Receipt& Receipt::sharedInstance() {
    // Never destroyed: requests may still answer while the process exits.
    static Receipt* const instance = new Receipt();
    return *instance;
}

Receipt::Receipt() {
    PLog::info("Init Receipt");
}

void Receipt::getReceiptText(const std::string& receiptId, const std::string& marketplaceId,
                             const std::string& token, TextCompletion onComplete) {
    PLog::info([&] {
        return "Get receipt text: Receipt Id: " + receiptId + " - Marketplace Id: " + marketplaceId;
    });
    const std::string url = Url::receiptUrl(marketplaceId, receiptId);
    // The ids are tested separately because isRequestable sees only the assembled URL.
    if (!Url::checkPathSegments("Get receipt text",
                                {{"receiptId", receiptId}, {"marketplaceId", marketplaceId}}) ||
        !RestRequest::isRequestable(url)) {
        DispatchQueue::global()->async(
            [onComplete = std::move(onComplete)] { answerText(onComplete, std::nullopt); });
        return;
    }
    HttpClient::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, RestRequest::authorization(token)};
    // The closure holds only the callback; the token has been copied into the headers, so the
    // caller's strings may go once this call returns.
    RestRequest::send(std::move(request), [onComplete = std::move(onComplete)](
                                              const std::optional<HttpClient::Response>& response,
                                              const std::optional<platform::Error>& error) {
        if (!response) {
            if (error) {
                PLog::error("Get Receipt error", *error);
            }
            answerText(onComplete, std::nullopt);
            return;
        }
        // Only the size is printed, since the body holds the cardholder's receipt.
        platform::StandardOutput::writeLine(" Data receipts " +
                                            std::to_string(response->body.size()) + " bytes");
        // Leaving before the parser runs means such a body gives none without the "Convert to
        // dictionary error" line.
        if (!platform::Text::isValidUtf8(response->body)) {
            answerText(onComplete, std::nullopt);
            return;
        }
        const auto answer = RestRequest::convertToDictionary(response->body);
        auto text = answer ? cardholderText(*answer) : std::nullopt;
        if (!text) {
            answerText(onComplete, std::nullopt);
            return;
        }
        PLog::info("Data: ");
        // Replaces every '@', so "A@@B" becomes A, a blank line and B. Working bytewise cannot
        // split a UTF-8 character, as '@' never occurs inside a multi-byte sequence.
        std::replace(text->begin(), text->end(), '@', '\n');
        answerText(onComplete, text);
    });
}

void Receipt::sendEmailReceipt(const std::string& receiptId, const std::string& marketplaceId,
                               const std::string& token, const std::string& email,
                               ResultCompletion onComplete) {
    if (!Url::checkPathSegments("Send e-mail receipt",
                                {{"receiptId", receiptId}, {"marketplaceId", marketplaceId}})) {
        RestRequest::answerOnMain(std::move(onComplete), false);
        return;
    }
    // The map orders the fields by key, so bypass_list_management comes first in the body and "to"
    // last, whatever the order here.
    sendReceiptText(
        token, Url::receiptEmailUrl(marketplaceId, receiptId), ReceiptSendType::email,
        {{"subscription_track", "false"}, {"bypass_list_management", "true"}, {"to", email}},
        std::move(onComplete));
}

void Receipt::sendSMSReceipt(const std::string& receiptId, const std::string& marketplaceId,
                             const std::string& token, const std::string& phoneNumber,
                             ResultCompletion onComplete) {
    if (!Url::checkPathSegments("Send SMS receipt",
                                {{"receiptId", receiptId}, {"marketplaceId", marketplaceId}})) {
        RestRequest::answerOnMain(std::move(onComplete), false);
        return;
    }
    sendReceiptText(token, Url::receiptTextsUrl(marketplaceId, receiptId), ReceiptSendType::sms,
                    {{"to", phoneNumber}}, std::move(onComplete));
}

void Receipt::sendReceiptText(const std::string& token, const std::string& sUrl,
                              ReceiptSendType /*receiptType*/,
                              const std::map<std::string, std::string>& parameters,
                              ResultCompletion onComplete) {
    if (!RestRequest::isRequestable(sUrl)) {
        RestRequest::answerOnMain(std::move(onComplete), false);
        return;
    }
    HttpClient::Request request;
    request.method = "POST";
    request.url = sUrl;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                       RestRequest::authorization(token)};
    request.body = RestRequest::formBody(parameters);
    // The 60 s deadline is started inside send, so it begins when this block runs. The lambda is
    // mutable so that the request and callback can be moved on.
    DispatchQueue::global(platform::QualityOfService::Background)
        ->async([request = std::move(request), onComplete = std::move(onComplete)]() mutable {
            RestRequest::send(
                std::move(request), [onComplete = std::move(onComplete)](
                                        const std::optional<HttpClient::Response>& response,
                                        const std::optional<platform::Error>&) mutable {
                    // A missing response counts as not sent, and so does any other success status,
                    // such as 202.
                    const bool sent =
                        response && (response->status == 200 || response->status == 201);
                    // Moving the callback out relies on send running this completion only once.
                    RestRequest::answerOnMain(std::move(onComplete), sent);
                });
        });
}

}  // namespace morvane
