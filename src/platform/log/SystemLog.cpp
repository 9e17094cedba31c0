#include "morvane/platform/log/SystemLog.h"

#include <syslog.h>

#include <utility>

#include "morvane/platform/log/CaptureHook.h"

namespace morvane::platform {

namespace {

CaptureHook<SystemLog::Capture>& captureHook() {
    static CaptureHook<SystemLog::Capture> hook;
    return hook;
}

}  // namespace

void SystemLog::write(const std::string& text) {
    // The text is an argument, never the format: a "%" in it stays a "%".
    ::syslog(LOG_INFO, "%s", text.c_str());

    captureHook().deliver(text);
}

void SystemLog::setCapture(Capture capture) {
    captureHook().set(std::move(capture));
}

}  // namespace morvane::platform
