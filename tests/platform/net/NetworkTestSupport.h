#pragma once

#include <chrono>

#include "morvane/platform/net/NetworkActivity.h"
#include "morvane/platform/runloop/RunLoop.h"

namespace morvane::testing {

// Runs the main loop until the network clients have nothing under way (their
// links ended, their requests answered): a test ends once what it started has
// finished. The loop runs in short slices, as the count changes on the
// clients' threads without waking it. False when `guard` (real time) ran out
// first.
inline bool runUntilNetworkIdle(std::chrono::milliseconds guard = std::chrono::seconds(10)) {
    const auto idle = [] { return platform::NetworkActivity::active() == 0; };
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!idle() && std::chrono::steady_clock::now() < end) {
        platform::RunLoop::main().runUntil(idle, std::chrono::milliseconds(10));
    }
    return idle();
}

}  // namespace morvane::testing
