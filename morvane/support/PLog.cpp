#include "morvane/support/PLog.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/Clock.h"

namespace morvane {

namespace {

// The registered interceptor. The mutex guards only the copy and the swap of
// the pointer: dump() always runs after it is released, so an interceptor may
// log or register anew from inside dump().
struct Registration {
    platform::Mutex mutex;
    std::shared_ptr<LogInterceptorProtocolo> interceptor MORVANE_GUARDED_BY(mutex);
};

Registration& registration() {
    // Never destroyed: lines logged by threads still running at exit find it.
    static Registration* const instance = new Registration;
    return *instance;
}

// Whether an interceptor is registered, read without the lock by the
// callers that would otherwise format a line for nobody.
std::atomic<bool> registered{false};

// The text of the last second formatted, shared by every thread: no
// thread keeps storage of its own that would outlive it. Never destroyed:
// threads still running at exit log too.
struct DateCache {
    platform::Mutex mutex;
    std::time_t second MORVANE_GUARDED_BY(mutex) = 0;
    bool valid MORVANE_GUARDED_BY(mutex) = false;
    char text[64] MORVANE_GUARDED_BY(mutex) = {};
};

DateCache& dateCache() {
    static DateCache* const cache = new DateCache;
    return *cache;
}

// "yyyy-MM-dd HH:mm:ss" in the local time zone. A sale writes hundreds of
// lines, most within the same second as the one before: the text of that
// second is reused.
std::string localDateText() {
    const auto now = platform::Clock::shared()->wallNow();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    DateCache& cache = dateCache();
    {
        platform::MutexLock lock(cache.mutex);
        if (cache.valid && cache.second == t) {
            return cache.text;
        }
    }
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return "0000-00-00 00:00:00";
    }
    char text[sizeof cache.text];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    platform::MutexLock lock(cache.mutex);
    cache.second = t;
    cache.valid = true;
    std::memcpy(cache.text, text, sizeof text);
    return text;
}

// Hands a line to the interceptor, which may log or register anew: never
// under the registration's lock.
void deliver(LogInterceptorProtocolo& target, const std::string& line)
    MORVANE_EXCLUDES(registration().mutex) {
    target.dump(line);
}

}  // namespace

void PLog::info(const std::string& message) {
    log(std::nullopt, LOG_TYPE_INFO, message, NO_NUMBER, std::nullopt);
}

void PLog::error(const std::string& message, const platform::Error& error) {
    if (!enabled()) {
        return;
    }
    log(std::nullopt, LOG_TYPE_ERROR, message + " - " + error.description(), NO_NUMBER,
        std::nullopt);
}

void PLog::log(std::optional<std::int64_t> logId, std::optional<std::int64_t> logType,
               const std::optional<std::string>& message, std::optional<std::int64_t> number,
               const std::optional<std::string>& textExtra) {
    // Without an interceptor the registration's lock is not taken either.
    if (!enabled()) {
        return;
    }
    const std::shared_ptr<LogInterceptorProtocolo> target = interceptor();
    if (!target) {
        return;
    }
    std::string line = TAG;
    line += " --> ";
    line += localDateText();
    line += ' ';
    if (logId) {
        line += ", LogId: " + std::to_string(*logId);
    }
    if (logType) {
        line += ", LogType: " + std::to_string(*logType);
    }
    if (message) {
        line += ", Message: " + *message;
    }
    if (number) {
        line += ", Number: " + std::to_string(*number);
    }
    if (textExtra) {
        line += ", TextExtra: " + *textExtra;
    }
    deliver(*target, line);
}

// registration() is named in full at each use: the analysis matches the
// lock to deliver()'s exclusion by that expression.
std::shared_ptr<LogInterceptorProtocolo> PLog::interceptor() {
    platform::MutexLock lock(registration().mutex);
    return registration().interceptor;
}

bool PLog::enabled() {
    return registered.load(std::memory_order_relaxed);
}

void PLog::setInterceptor(std::shared_ptr<LogInterceptorProtocolo> interceptor) {
    {
        platform::MutexLock lock(registration().mutex);
        registration().interceptor.swap(interceptor);
        registered.store(registration().interceptor != nullptr, std::memory_order_relaxed);
    }
    // `interceptor` now holds the previous registration; if this was its last
    // reference its destructor runs here, outside the lock (it may log).
}

}  // namespace morvane
