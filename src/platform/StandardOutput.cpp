/*
 * Writes a line to stdout as one block and flushes it, then hands the text, without the newline,
 * to the capture if one is set. Output and capture have separate locks, so a capture may see lines
 * from several threads in another order than stdout.
 */
#include "platform/StandardOutput.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace morvane::platform {

namespace {

// Serialises whole lines, so that lines written from several threads never
// interleave.
std::mutex& outputMutex() {
    static std::mutex mutex;
    return mutex;
}

std::mutex& captureMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const StandardOutput::Capture>& captureSlot() {
    static std::shared_ptr<const StandardOutput::Capture> capture;
    return capture;
}

}  // namespace

void StandardOutput::writeLine(const std::string& text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    {
        std::lock_guard<std::mutex> lock(outputMutex());
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    // The copy keeps the function alive while it runs unlocked, so a capture may write again or
    // replace itself.
    std::shared_ptr<const Capture> capture;
    {
        std::lock_guard<std::mutex> lock(captureMutex());
        capture = captureSlot();
    }
    if (capture) {
        (*capture)(text);
    }
}

void StandardOutput::setCapture(Capture capture) {
    std::shared_ptr<const Capture> next;
    if (capture) {
        next = std::make_shared<const Capture>(std::move(capture));
    }
    std::lock_guard<std::mutex> lock(captureMutex());
    captureSlot() = std::move(next);
}

}  // namespace morvane::platform
