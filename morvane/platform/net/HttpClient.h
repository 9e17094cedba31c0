#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvane/platform/core/Error.h"

namespace morvane::platform {

// One HTTPS request at a time per call: method, headers and body, with the
// same TLS rules as the WebSocket client (chain and host name verified, SNI,
// TLS 1.2 at least) and no redirects followed.
class HttpClient {
  public:
    // The largest answer body a request takes unless it says otherwise.
    static constexpr std::uint64_t DEFAULT_MAX_RESPONSE_BODY = 1024 * 1024;

    struct Request {
        std::string method = "GET";
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::chrono::milliseconds timeout{60000};
        // A larger answer body fails the request with an error naming the
        // limit.
        std::uint64_t maxResponseBody = DEFAULT_MAX_RESPONSE_BODY;
    };

    struct Response {
        int status = 0;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    // Exactly one of the two is present. Called once, on a completion thread
    // (never the caller's stack, never the main thread).
    using Completion = std::function<void(const std::optional<Response>& response,
                                          const std::optional<Error>& error)>;

    virtual ~HttpClient() = default;

    virtual void send(Request request, Completion completion) = 0;

    // The client the kit uses: the TLS client unless a test installed another.
    static std::shared_ptr<HttpClient> shared();
    static void setShared(std::shared_ptr<HttpClient> client);
};

}  // namespace morvane::platform
