/*
 * Turns a host's query into one HTTP GET and brings the answer back to the main run loop.
 * getTransactions, getPlans and getSubscriptions log their arguments and hand over to syncCall,
 * which checks the path parts, builds the URL and passes it to get; getTransaction builds its own
 * URL and goes to get directly. A refused argument leaves through refuse, so an answer and a
 * refusal both end in RestRequest::answerOnMain. The callback is moved along this path, so a
 * branch that has handed it on must return at once.
 */
#include "morvane/services/PeluSession.h"

#include <cmath>
#include <memory>
#include <utility>

#include "morvane/engine/JsonText.h"
#include "morvane/platform/net/HttpClient.h"
#include "morvane/platform/text/Text.h"
#include "morvane/services/RestRequest.h"
#include "morvane/support/PLog.h"
#include "morvane/support/StringExtension.h"
#include "morvane/support/Url.h"

namespace morvane {

namespace {

// The one query key that goes into the URL as it stands: its brackets are
// part of the provider's parameter name.
constexpr const char* kDateRangeKey = "date_range[gte]";

// For log lines only: an absent value reads "nil", so it can be told from an empty text.
std::string optionalText(const std::optional<std::string>& text) {
    return text ? *text : "nil";
}

std::string readable(const std::optional<nlohmann::json>& value) {
    return value ? JsonText::dump(*value) : "nil";
}

std::string readable(const std::optional<std::map<std::string, std::string>>& query) {
    if (!query) {
        return "nil";
    }
    return JsonText::dump(nlohmann::json(*query));
}

// The first integer toward zero from a finite startDate inside the 64-bit
// range; none otherwise.
std::optional<std::int64_t> truncated(double startDate) {
    // 2^63 is exact as a double, while the largest 64-bit integer, 2^63 - 1, is not. Hence the
    // upper test is >= and the lower one <: -2^63 itself still fits.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(startDate) || startDate >= kLimit || startDate < -kLimit) {
        return std::nullopt;
    }
    // The range test has to come first, since converting a double that does not fit is undefined
    // behaviour. 1.9 gives 1 and -1.9 gives -1.
    return static_cast<std::int64_t>(startDate);
}

}  // namespace

PeluSession& PeluSession::sharedInstance() {
    // Never destroyed: queries may still answer while the process exits.
    static PeluSession* const instance = new PeluSession();
    return *instance;
}

PeluSession::PeluSession() {
    PLog::info("Iniciando Pelu Session");
}

// Only the path parts, the query and the token shape the request; method and parameters end in the
// log line. The ids and the endpoint are checked before any part of the URL is built.
void PeluSession::syncCall(PeluMethod method, const std::string& token,
                           const std::string& marketplaceId,
                           const std::optional<std::string>& sellerId,
                           const std::optional<nlohmann::json>& parameters,
                           const std::optional<std::map<std::string, std::string>>& query,
                           const std::string& endpoint, Completion onCompleted) {
    PLog::info([&] {
        return "Sync call: Method: " + std::to_string(static_cast<std::int64_t>(method)) +
               " - Seller Id: " + optionalText(sellerId) + " - Marketplace Id: " + marketplaceId +
               " - Parameters: " + readable(parameters) + " - Query: " + readable(query);
    });
    // The endpoint names one path segment below the marketplace or seller,
    // as the ids do: none may add segments, a query or a fragment, nor climb
    // out of its place.
    if (!Url::checkPathSegments("Sync call", {{"marketplaceId", marketplaceId},
                                              {"sellerId", sellerId.value_or("")},
                                              {"endpoint", endpoint}})) {
        refuse(std::move(onCompleted));
        return;
    }
    // The seller id is percent-encoded here, while the endpoint is appended as it stands and
    // relies on the check above. With a seller and the endpoint "plans" the URL ends in the
    // sellers part, the encoded id and "/plans"; without a seller "/plans" follows the marketplace
    // directly.
    std::string url = Url::marketplaceUrl(marketplaceId);
    if (sellerId) {
        url += Url::SELLERS + Url::encodePathSegment(*sellerId);
    }
    url += "/" + endpoint;
    // The test is for a query being given, not for it having entries: an empty map still adds the
    // "?".
    if (query) {
        url += "?" + buildQueryString(*query);
    }
    get(url, token, std::move(onCompleted));
}

void PeluSession::getTransactions(const std::string& token, const std::string& marketplaceId,
                                  const std::string& sellerId, std::int64_t limit,
                                  TransactionStatus status, Sort sort, double startDate,
                                  Completion onCompleted) {
    PLog::info([&] {
        return "Get transactions: Seller Id: " + sellerId + " -  Marketplace Id: " + marketplaceId +
               " - Limit: " + std::to_string(limit) +
               " - Status: " + std::to_string(static_cast<std::int64_t>(status)) +
               " - Sort: " + rawValue(sort);
    });
    // Settled before the query is built, because the date goes out as a whole number: the default
    // 1.0 is sent as "1".
    const auto since = truncated(startDate);
    if (!since) {
        refuse(std::move(onCompleted));
        return;
    }
    // The map sorts by key, so the order of the entries here has no effect. The sort value is the
    // raw value in kebab case: "timeAscending" goes out as "time-ascending".
    const std::map<std::string, std::string> query = {
        {"sort", StringExtension::toKebabCase(rawValue(sort))},
        {"limit", std::to_string(limit)},
        {kDateRangeKey, std::to_string(*since)},
        {"confirmed", "1"},
    };
    syncCall(PeluMethod::method0, token, marketplaceId, sellerId, std::nullopt, query,
             "transactions", std::move(onCompleted));
}

void PeluSession::getPlans(const std::string& token, const std::string& marketplaceId,
                           Completion onCompleted) {
    PLog::info([&] { return "Get plans: Marketplace Id: " + marketplaceId; });
    // Without a seller id syncCall leaves the sellers part out of the URL, so the plans are those
    // of the marketplace.
    syncCall(PeluMethod::method0, token, marketplaceId, std::nullopt, std::nullopt, std::nullopt,
             "plans", std::move(onCompleted));
}

void PeluSession::getSubscriptions(const std::string& token, const std::string& marketplaceId,
                                   const std::string& sellerId, Completion onCompleted) {
    PLog::info([&] {
        return "Get subscriptions: Seller Id: " + sellerId + " -  Marketplace Id: " + marketplaceId;
    });
    syncCall(PeluMethod::method0, token, marketplaceId, sellerId, std::nullopt, std::nullopt,
             "subscriptions", std::move(onCompleted));
}

void PeluSession::getTransaction(const std::string& token, const std::string& marketplaceId,
                                 const std::string& transactionId, Completion onCompleted) {
    PLog::info([&] {
        return "Get transaction: Transaction Id: " + transactionId +
               " - Marketplace Id: " + marketplaceId;
    });
    // This query does not pass through syncCall, so it has to check its ids itself before they go
    // into the URL.
    if (!Url::checkPathSegments("Get transaction", {{"marketplaceId", marketplaceId},
                                                    {"transactionId", transactionId}})) {
        refuse(std::move(onCompleted));
        return;
    }
    get(Url::transactionUrl(marketplaceId, transactionId), token, std::move(onCompleted));
}

// The common last step of syncCall and getTransaction. The URL must be complete here, with its ids
// encoded and its query attached, as it goes into the request unchanged.
void PeluSession::get(const std::string& url, const std::string& token, Completion onCompleted) {
    if (!RestRequest::isRequestable(url)) {
        refuse(std::move(onCompleted));
        return;
    }
    platform::HttpClient::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {RestRequest::authorization(token)};
    // The lambda owns the callback and is mutable so that it can move it out again. Each branch
    // moves it once and then leaves, which keeps the answer to a single call.
    RestRequest::send(
        std::move(request), [onCompleted = std::move(onCompleted)](
                                const std::optional<platform::HttpClient::Response>& response,
                                const std::optional<platform::Error>& error) mutable {
            // No response means there was no HTTP answer to read. The error is logged if there is
            // one, and the host gets none either way.
            if (!response) {
                if (error) {
                    PLog::error("Sync call error", *error);
                }
                RestRequest::answerOnMain(std::move(onCompleted), std::nullopt);
                return;
            }
            // Bytes that are not valid UTF-8 are turned away before convertToDictionary sees them.
            // The HTTP status is not looked at, so an error answer with a JSON object reaches the
            // host like any other.
            if (!platform::Text::isValidUtf8(response->body)) {
                RestRequest::answerOnMain(std::move(onCompleted), std::nullopt);
                return;
            }
            PLog::info("Data: ");
            RestRequest::answerOnMain(std::move(onCompleted),
                                      RestRequest::convertToDictionary(response->body));
        });
}

// Takes the same way back as a real answer, so the host needs no separate handling for a refusal.
void PeluSession::refuse(Completion onCompleted) {
    RestRequest::answerOnMain(std::move(onCompleted), std::nullopt);
}

// Naming kDateRangeKey to formBody is what lets its brackets through unencoded; other keys get no
// such exception.
std::string PeluSession::buildQueryString(const std::map<std::string, std::string>& query) {
    return RestRequest::formBody(query, kDateRangeKey);
}

}  // namespace morvane
