#include "morvane/services/RestRequest.h"

#include <atomic>
#include <memory>

#include "morvane/engine/JsonText.h"
#include "morvane/platform/core/Error.h"
#include "morvane/platform/net/NetworkUrl.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/platform/runloop/DispatchTimerSource.h"
#include "morvane/support/PLog.h"
#include "morvane/support/Url.h"

namespace morvane {

namespace {

using platform::Error;
using platform::HttpClient;

// The JSON reader's errors carry the domain and code that hosts know from
// the phone platform's reader.
constexpr const char* kJsonErrorDomain = "NSCocoaErrorDomain";
constexpr long long kJsonErrorCode = 3840;

Error jsonError(const std::string& text) {
    return Error(kJsonErrorDomain, kJsonErrorCode, {{Error::kLocalizedDescriptionKey, text}});
}

// The error the HTTPS client reports for a request without an answer in time.
Error timeoutError() {
    return Error("HttpClient", 2,
                 {{Error::kLocalizedDescriptionKey,
                   "Network error: the request timed out after " +
                       std::to_string(RestRequest::kTimeout.count()) + " ms"}});
}

// One request under way: whichever of the answer and the deadline comes
// first takes the completion.
struct Pending {
    std::atomic<bool> done{false};
    HttpClient::Completion completion;
    std::shared_ptr<platform::DispatchTimerSource> deadline;

    void finish(const std::optional<HttpClient::Response>& response,
                const std::optional<Error>& error) {
        if (done.exchange(true)) {
            return;
        }
        // Releases the deadline's handler, which holds this request.
        deadline->cancel();
        auto handOver = std::move(completion);
        handOver(response, error);
    }
};

}  // namespace

std::pair<std::string, std::string> RestRequest::authorization(const std::string& token) {
    return {"Authorization", "Bearer " + token};
}

bool RestRequest::isRequestable(const std::string& url) {
    return platform::NetworkUrl::parse(url, "https").has_value();
}

void RestRequest::send(HttpClient::Request request, HttpClient::Completion completion) {
    request.timeout = kTimeout;
    request.maxResponseBody = kMaxResponseBody;
    auto pending = std::make_shared<Pending>();
    pending->completion = std::move(completion);
    pending->deadline =
        platform::DispatchTimerSource::create(platform::DispatchQueue::global(), kTimeout);
    pending->deadline->setEventHandler(
        [pending] { pending->finish(std::nullopt, timeoutError()); });
    pending->deadline->resume();
    HttpClient::shared()->send(
        std::move(request),
        [pending](const std::optional<HttpClient::Response>& response,
                  const std::optional<Error>& error) { pending->finish(response, error); });
}

std::string RestRequest::formBody(const std::map<std::string, std::string>& fields,
                                  std::string_view verbatimKey) {
    std::string body;
    for (const auto& [key, value] : fields) {
        if (!body.empty()) {
            body.push_back('&');
        }
        body += key == verbatimKey ? key : Url::encodeFormComponent(key);
        body += "=" + Url::encodeFormComponent(value);
    }
    return body;
}

std::optional<nlohmann::json> RestRequest::convertToDictionary(const std::string& text) {
    static const std::string kNotReadable =
        "The data couldn't be read because it isn't in the correct format";
    std::optional<Error> failure;
    nlohmann::json value;
    if (!JsonText::depthWithin(text, JsonText::kMaxDepth)) {
        failure = jsonError(kNotReadable + " (nested deeper than " +
                            std::to_string(JsonText::kMaxDepth) + " levels)");
    } else if (const auto nul = text.find('\0'); nul != std::string::npos) {
        // No JSON text holds a NUL byte; the reader would take it for the
        // end of the text and leave what follows unread.
        failure = jsonError(kNotReadable + " (byte " + std::to_string(nul + 1) + ")");
    } else {
        try {
            value = nlohmann::json::parse(text);
            if (!value.is_object() && !value.is_array()) {
                failure =
                    jsonError(kNotReadable + " (JSON text did not start with array or object)");
            }
        } catch (const nlohmann::json::parse_error& e) {
            // The reader's own message quotes the text it read: only the
            // place of the fault is kept.
            failure = jsonError(kNotReadable + " (byte " + std::to_string(e.byte) + ")");
        } catch (const nlohmann::json::exception&) {
            failure = jsonError(kNotReadable);
        }
    }
    if (failure) {
        PLog::error("Convert to dictionary error", *failure);
        return std::nullopt;
    }
    if (!value.is_object()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace morvane
