#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "morvane/platform/core/Error.h"
#include "morvane/support/LogInterceptorProtocolo.h"

namespace morvane {

// The kit's log lines:
//   PELU_LOG --> yyyy-MM-dd HH:mm:ss , LogType: 1, Message: <text>, Number: -999999
// formatted at the call (local time) and handed to the registered
// interceptor on the calling thread; dropped when none is registered.
// Log texts never carry card data, keys, tokens or signature data.
//
// Without an interceptor nothing is formatted: a text composed of several
// values is given as a callable (info([&] { return "x: " + y; })), made
// only while one is registered, so that the relay's hot path builds no
// strings for a host that does not log.
class PLog {
  public:
    static constexpr const char* TAG = "PELU_LOG";
    static constexpr std::int64_t LOG_TYPE_INFO = 1;
    static constexpr std::int64_t LOG_TYPE_ERROR = 4;
    static constexpr std::int64_t NO_NUMBER = -999999;

    static void info(const std::string& message);
    static void info(const char* message) {
        if (enabled()) {
            info(std::string(message));
        }
    }
    // The text `make()` returns, made only while an interceptor is registered.
    template <typename Make, typename = std::enable_if_t<std::is_invocable_v<Make&>>>
    static void info(Make&& make) {
        if (enabled()) {
            info(std::string(std::forward<Make>(make)()));
        }
    }
    // True while an interceptor is registered. A line logged while another
    // thread registers or clears one may or may not reach it, as before.
    static bool enabled();
    // The message, " - " and the error's description.
    static void error(const std::string& message, const platform::Error& error);

    static void log(std::optional<std::int64_t> logId, std::optional<std::int64_t> logType,
                    const std::optional<std::string>& message, std::optional<std::int64_t> number,
                    const std::optional<std::string>& textExtra);

    // The process-wide registration (last one wins; nullptr clears it). Read
    // and replaced atomically, never under a lock while dump() runs.
    static std::shared_ptr<LogInterceptorProtocolo> interceptor();
    static void setInterceptor(std::shared_ptr<LogInterceptorProtocolo> interceptor);
};

}  // namespace morvane
