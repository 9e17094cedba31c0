#include "morvane/platform/log/StandardOutput.h"

#include <cstdio>
#include <utility>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/log/CaptureHook.h"
#include "morvane/platform/log/ConsoleOutput.h"

namespace morvane::platform {

namespace {

// Serialises whole lines, so that lines written from several threads never
// interleave.
// Both never destroyed: lines may still be written during static
// destruction, by threads that run on while the process exits.
Mutex& outputMutex() {
    static auto* const mutex = new Mutex;
    return *mutex;
}

CaptureHook<StandardOutput::Capture>& captureHook() {
    static auto* const hook = new CaptureHook<StandardOutput::Capture>;
    return *hook;
}

}  // namespace

void StandardOutput::writeLine(const std::string& text) {
    // The host's sink, when it set one, takes the line in place of standard
    // output.
    if (!ConsoleOutput::deliver(text)) {
        std::string line;
        line.reserve(text.size() + 1);
        line.append(text);
        line.push_back('\n');
        MutexLock lock(outputMutex());
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    captureHook().deliver(text);
}

void StandardOutput::setCapture(Capture capture) {
    captureHook().set(std::move(capture));
}

}  // namespace morvane::platform
