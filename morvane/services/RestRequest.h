#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "morvane/platform/net/HttpClient.h"
#include "morvane/platform/runloop/DispatchQueue.h"

namespace morvane {

// What the account services share for their requests to the provider's REST
// API with the host's bearer token: the exactly-once send with its time-out,
// the form encoding of query pairs and bodies, and the reading of an answer
// as a JSON object. Internal to the kit.
class RestRequest {
  public:
    static constexpr std::chrono::milliseconds kTimeout{60000};
    // The largest answer body of a REST or receipt request: the provider's
    // answers to large queries run to megabytes.
    static constexpr std::uint64_t kMaxResponseBody = 64ULL * 1024 * 1024;

    // The "Authorization" field of a request: "Bearer " and the token.
    static std::pair<std::string, std::string> authorization(const std::string& token);

    // An absolute https URL that the HTTPS client can request: a host, and a
    // path and query without blanks, controls or non-ASCII characters.
    static bool isRequestable(const std::string& url);

    // Sends `request` (its time-out set to kTimeout, its answer limit to
    // kMaxResponseBody) through the shared HTTPS client and calls
    // `completion` exactly once: with what the client reports, or with a
    // time-out error (its text contains "Network") once kTimeout of the
    // kit's clock has passed without an answer, whichever comes first. The completion runs on the
    // client's completion thread or on a global queue, never on the caller's stack.
    static void send(platform::HttpClient::Request request,
                     platform::HttpClient::Completion completion);

    // "key=value" for each pair, joined by "&", keys and values
    // form-encoded (Url::encodeFormComponent) but for a key equal to
    // `verbatimKey`, which goes in as it stands; no pairs give the empty
    // text.
    static std::string formBody(const std::map<std::string, std::string>& fields,
                                std::string_view verbatimKey = {});

    // Posts `callback(value)` onto the main run loop, never running it from
    // inside the call; an empty callback is not called.
    template <typename Callback, typename Value>
    static void answerOnMain(Callback callback, Value value) {
        platform::DispatchQueue::main()->async(
            [callback = std::move(callback), value = std::move(value)] {
                if (callback) {
                    callback(value);
                }
            });
    }

    // The answer text's top-level JSON object. None for an array (no line)
    // and for a text that is no JSON object or array (the error line
    // "Convert to dictionary error" with the reader's description).
    static std::optional<nlohmann::json> convertToDictionary(const std::string& text);
};

}  // namespace morvane
