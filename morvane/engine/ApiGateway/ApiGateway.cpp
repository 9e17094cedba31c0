/*
 * Turns one confirmation record into a POST and reports the answer to a delegate. confirmOrRevert
 * checks the record on the calling thread; when it returns false, nothing was sent and the
 * delegate hears nothing. A record that the counter holds back goes to setFirstExecution before
 * the call returns. Otherwise the request is sent from a background queue and the answer hops to
 * the main queue, where the delegate gets the success or the error call together with a copy of
 * the record, so it can tell which record was answered.
 */
#include "morvane/engine/ApiGateway/ApiGateway.h"

#include <optional>
#include <string>
#include <utility>

#include "morvane/engine/ApiGateway/ApiGatewayProtocol.h"
#include "morvane/engine/ConfirmationRecord.h"
#include "morvane/engine/JsonText.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/platform/net/HttpClient.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/support/PLog.h"
#include "morvane/support/Url.h"

namespace morvane {

namespace {

// The record's text under `key`; none when missing, not a text, or (for the
// ids) empty: an empty id would post to a path without a transaction.
std::optional<std::string> textOf(const nlohmann::json& record, const char* key,
                                  bool emptyIsMissing) {
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto it = record.find(key);
    // A value of another type, a number for instance, counts as missing: get<std::string>() would
    // throw on it.
    if (it == record.end() || !it->is_string()) {
        return std::nullopt;
    }
    auto value = it->get<std::string>();
    if (emptyIsMissing && value.empty()) {
        return std::nullopt;
    }
    return value;
}

// Log form of a value that may be missing: abc becomes Optional("abc"), none becomes nil.
std::string optionalForm(const std::optional<std::string>& value) {
    return value ? "Optional(\"" + *value + "\")" : "nil";
}

// An absolute https URL with a host: what the URL builder gives for any ids,
// unless the configured confirm host is broken.
bool isValidUrl(const std::string& url) {
    static const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        return false;
    }
    // The search starts behind the eight characters of the scheme, so a slash found at index 8
    // means that the host is empty.
    const auto hostEnd = url.find('/', scheme.size());
    if (hostEnd == scheme.size()) {
        return false;
    }
    // Spaces, control characters and DEL are refused. The unsigned type matters: as a signed char,
    // a byte from 0x80 up would be negative and fall under the 0x20 limit.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// Log form of an answer; the body is left out. Status 200 with the one header A = b gives "{ URL:
// u } { Status Code: 200, Headers { A = b } }", and without headers the end reads "Headers {} }".
std::string responseForm(const std::string& url, const platform::HttpClient::Response& response) {
    std::string form =
        "{ URL: " + url + " } { Status Code: " + std::to_string(response.status) + ", Headers {";
    bool first = true;
    for (const auto& [name, value] : response.headers) {
        form += first ? " " : "; ";
        form += name + " = " + value;
        first = false;
    }
    form += first ? "} }" : " } }";
    return form;
}

}  // namespace

// The constructor is private, which rules out std::make_shared here. The object has to be owned by
// a shared pointer, because confirmOrRevert calls shared_from_this().
std::shared_ptr<ApiGateway> ApiGateway::create(
    std::weak_ptr<ApiGatewayProtocol> apiGatewayProtocol) {
    return std::shared_ptr<ApiGateway>(new ApiGateway(std::move(apiGatewayProtocol)));
}

ApiGateway::ApiGateway(std::weak_ptr<ApiGatewayProtocol> apiGatewayProtocol)
    : apiGatewayProtocol_(std::move(apiGatewayProtocol)) {}

// The checks run in a fixed order: the ids, the hold by the counter, then the URL. A record that
// is held has therefore had its ids checked, but not yet its URL.
bool ApiGateway::confirmOrRevert(const nlohmann::json& parameters, Hold hold) {
    const auto sellerId = textOf(parameters, "sellerId", true);
    const auto transactionId = textOf(parameters, "tid", true);
    const auto marketplaceId = textOf(parameters, "mid", true);
    PLog::info([&] {
        return "Confirm Or Revert Transaction -> sellerId: " + optionalForm(sellerId) +
               ", transactionId: " + optionalForm(transactionId) +
               ", marketplaceId: " + optionalForm(marketplaceId);
    });
    if (!sellerId || !transactionId || !marketplaceId) {
        return false;
    }
    // Ids that would leave their path segment end the operation as missing
    // ones do.
    if (!Url::checkPathSegments("Confirm Or Revert Transaction",
                                {{"marketplaceId", *marketplaceId},
                                 {"sellerId", *sellerId},
                                 {"transactionId", *transactionId}})) {
        return false;
    }

    const std::string url = Url::asyncTransactionUrl(*marketplaceId, *sellerId, *transactionId);
    PLog::info([&] { return "Url: " + url; });

    // The action is not required. One that is missing or is anything but exactly "confirm" is
    // posted as it stands and reported to the delegate with isConfirm false.
    const auto action = textOf(parameters, "action", false);
    const bool isConfirm = action && *action == "confirm";
    PLog::info([&] { return std::string("isConfirm: ") + (isConfirm ? "true" : "false"); });

    const auto d = textOf(parameters, "d", false);
    // Both keys are in the body even when the record lacks them: a record with no "d" gives
    // {"action":"confirm","d":null}.
    nlohmann::json body = nlohmann::json::object();
    body["d"] = d ? nlohmann::json(*d) : nlohmann::json(nullptr);
    body["action"] = action ? nlohmann::json(*action) : nlohmann::json(nullptr);
    // Only lengthOnly of d goes into the log line, while the action is written out.
    PLog::info([&] {
        return "body: [\"d\": " +
               (d ? "Optional(" + ConfirmationRecord::lengthOnly(*d) + ")" : std::string("nil")) +
               ", \"action\": " + optionalForm(action) + "]";
    });
    const std::string bodyText = JsonText::dump(body);

    PLog::info(
        [&] { return "Counter Async: " + std::to_string(MessageHandler::getCounterAsync()); });
    // A counter of 0 holds the record, a counter of 1 lets it through. With Hold::never the
    // counter plays no part.
    if (hold == Hold::byCounter && MessageHandler::getCounterAsync() <= 0) {
        if (auto delegate = apiGatewayProtocol_.lock()) {
            delegate->setFirstExecution(parameters);
        }
        return true;
    }

    if (!isValidUrl(url)) {
        return false;
    }

    platform::HttpClient::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = bodyText;
    request.timeout = std::chrono::milliseconds(60000);

    // The request keeps this sender and its delegate alive until its answer
    // has been handed over; the delegate calls run on the main queue, and
    // the completion thread does not wait for them.
    auto self = shared_from_this();
    // Locked before the work leaves this thread. If the delegate is already gone, the record is
    // still posted and its answer is only logged.
    auto delegate = apiGatewayProtocol_.lock();
    auto client = platform::HttpClient::shared();
    // The caller's record is a reference that may end before the answer comes, so the queued work
    // takes its own copy.
    nlohmann::json posted = parameters;
    platform::DispatchQueue::global(platform::QualityOfService::Background)
        ->async([self, delegate, client, request = std::move(request), posted = std::move(posted),
                 isConfirm]() mutable {
            // Copied before the request is moved into send(), because the completion still needs
            // the URL for its log line. The enclosing lambda is mutable for the sake of that move.
            const std::string requestUrl = request.url;
            client->send(
                std::move(request),
                [self, delegate, posted, isConfirm, requestUrl](
                    const std::optional<platform::HttpClient::Response>& response,
                    const std::optional<platform::Error>&) {
                    if (!response) {
                        PLog::info("response async: nil");
                        // No answer at all: the record is not lost; the
                        // delegate stores it and retries as after a refusal.
                        platform::DispatchQueue::main()->async([self, delegate, posted, isConfirm] {
                            if (delegate) {
                                delegate->confirmRevertTransactionError(isConfirm, posted);
                            }
                        });
                        return;
                    }
                    PLog::info(
                        [&] { return "response async: " + responseForm(requestUrl, *response); });
                    // The response is only a reference parameter of the completion, so the number
                    // alone travels to the main queue.
                    const int status = response->status;
                    platform::DispatchQueue::main()->async(
                        [self, delegate, posted, isConfirm, status] {
                            PLog::info([&] {
                                return "response async statusCode: " + std::to_string(status);
                            });
                            if (!delegate) {
                                return;
                            }
                            // Success is these two codes and no others: a 204 or a redirect status
                            // is reported as an error, which leaves the record to be posted again.
                            if (status == 200 || status == 201) {
                                delegate->confirmRevertTransactionSuccess(isConfirm, posted);
                            } else {
                                delegate->confirmRevertTransactionError(isConfirm, posted);
                            }
                        });
                });
        });
    // True says that the post was queued, not that it was accepted; the delegate learns that
    // later.
    return true;
}

}  // namespace morvane
