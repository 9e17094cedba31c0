#include "morvane/platform/log/ConsoleOutput.h"

#include <utility>

#include "morvane/platform/log/CaptureHook.h"

namespace morvane::platform {

namespace {

// Never destroyed: lines may still be written during static destruction, by
// threads that run on while the process exits.
CaptureHook<ConsoleOutput::Sink>& sinkHook() {
    static auto* const hook = new CaptureHook<ConsoleOutput::Sink>;
    return *hook;
}

}  // namespace

void ConsoleOutput::setSink(Sink sink) {
    sinkHook().set(std::move(sink));
}

bool ConsoleOutput::deliver(const std::string& line) {
    return sinkHook().deliver(line);
}

}  // namespace morvane::platform
