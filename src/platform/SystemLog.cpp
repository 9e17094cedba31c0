#include "platform/SystemLog.h"

#include <syslog.h>

#include <memory>
#include <mutex>

namespace morvane::platform {

namespace {

std::mutex& captureMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const SystemLog::Capture>& captureSlot() {
    static std::shared_ptr<const SystemLog::Capture> capture;
    return capture;
}

}  // namespace

void SystemLog::write(const std::string& text) {
    // The text is an argument, never the format: a "%" in it stays a "%".
    ::syslog(LOG_INFO, "%s", text.c_str());

    std::shared_ptr<const Capture> capture;
    {
        std::lock_guard<std::mutex> lock(captureMutex());
        capture = captureSlot();
    }
    // Called without the lock, so that a capture may write again or replace
    // itself.
    if (capture) {
        (*capture)(text);
    }
}

void SystemLog::setCapture(Capture capture) {
    std::shared_ptr<const Capture> next;
    if (capture) {
        next = std::make_shared<const Capture>(std::move(capture));
    }
    std::lock_guard<std::mutex> lock(captureMutex());
    captureSlot() = std::move(next);
}

}  // namespace morvane::platform
