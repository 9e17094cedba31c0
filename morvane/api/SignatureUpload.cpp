/*
 * Checks the arguments one after another, then builds a single PUT request and hands it to the
 * shared HTTP client with a callback for the answer. A failed check ends the call before the
 * request is built. Since send returns nothing, callers learn of a refusal or a failed upload only
 * from the log. No state is kept between calls.
 */
#include "morvane/api/SignatureUpload.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "morvane/api/ChargeOperations.h"
#include "morvane/platform/core/Error.h"
#include "morvane/platform/net/HttpClient.h"
#include "morvane/platform/net/NetworkUrl.h"
#include "morvane/support/PLog.h"
#include "morvane/support/Url.h"

namespace morvane {

namespace {

constexpr const char* kErrorDomain = "Add signature";
constexpr long long kNotAscii = 1;
constexpr long long kBadToken = 2;

bool isAscii(const std::string& text) {
    // The cast matters where char is signed: the first byte of a UTF-8 "é", 0xC3, would be -61
    // there, below 0x80, and pass as ASCII.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes from 0x80 up could be negative and count as control characters.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// Only logs; the caller must still return by itself. The reason must not quote the signature or
// the token, as it goes into the log line.
void refuse(long long code, const std::string& why) {
    PLog::error("Add signature error", platform::Error(kErrorDomain, code,
                                                       {{platform::Error::kLocalizedDescriptionKey,
                                                         why + ": the signature was not sent"}}));
}

// The URL as the log may show it: without a query or a fragment.
std::string withoutQuery(const std::string& url) {
    return url.substr(0, url.find_first_of("?#"));
}

}  // namespace

std::string SignatureUpload::formBody(const std::string& signature) {
    // For example, "a+b/c=" gives "signature=a%2Bb%2Fc%3D"; an unescaped "+" would decode as a
    // blank.
    return "signature=" + Url::encodeFormComponent(signature);
}

void SignatureUpload::send(const std::string& signature, const std::string& receiptId,
                           const std::string& token, const std::string& marketplaceId) {
    // The ids as the payment operations' first lines show them: escaped
    // when not UTF-8 or with a control character, cut when long.
    PLog::info([&] {
        return std::string("Add signature -> ") +
               " - ReceiptId: " + ChargeOperations::shownId(receiptId) +
               " - MarketplaceId: " + ChargeOperations::shownId(marketplaceId);
    });
    // Must come before the URL is built, because both ids become part of its path.
    if (!Url::checkPathSegments("Add signature",
                                {{"receiptId", receiptId}, {"marketplaceId", marketplaceId}})) {
        return;
    }
    // The marketplace comes first here, the reverse of send's parameters; both are strings, so a
    // swap would still compile.
    const std::string url = Url::receiptUrl(marketplaceId, receiptId);
    if (!platform::NetworkUrl::parse(url, "https")) {
        return;
    }
    if (!isAscii(signature)) {
        refuse(kNotAscii, "The signature text holds a character outside ASCII");
        return;
    }
    if (hasControlCharacter(token)) {
        refuse(kBadToken, "The bearer token holds a control character");
        return;
    }

    platform::HttpClient::Request request;
    request.method = "PUT";
    // Copied, not moved: url is read again for the log line when the request is handed over.
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token},
                       {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = formBody(signature);
    request.timeout = std::chrono::milliseconds(60000);

    // The answer step keeps nothing of the caller: only the URL to log.
    platform::HttpClient::shared()->send(
        std::move(request),
        [logUrl = withoutQuery(url)](const std::optional<platform::HttpClient::Response>& response,
                                     const std::optional<platform::Error>& error) {
            // The error is looked at first, then a missing response, so that the status is read
            // only from a response that exists.
            if (error) {
                PLog::error("Add signature error", *error);
                return;
            }
            if (!response) {
                PLog::info("Add signature Data null");
                return;
            }
            // Any other status, 204 as much as 500, takes this branch.
            if (response->status != 200) {
                PLog::info([&] {
                    return "Add signature response: { URL: " + logUrl +
                           " } { Status Code: " + std::to_string(response->status) + " }";
                });
                return;
            }
            PLog::info("Add signature response: ");
        });
}

}  // namespace morvane
