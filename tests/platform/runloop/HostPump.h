#pragma once

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "morvane/platform/runloop/RunLoop.h"

namespace morvane::testing {

// The calling thread's CPU time so far.
inline std::chrono::nanoseconds threadCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// What a host's own pump of a run loop saw over one bounded wait.
struct HostPumpReport {
    int lastPoll = -1;  // the last poll's result: 0 when the wait ran out with nothing to do
    int polls = 0;
    int runDueCalls = 0;
    std::chrono::nanoseconds cpu{};  // the pumping thread's, over the wait
};

// Pumps `loop` as a host's event loop of its own does (a modal dialog's,
// say, also from inside a callback of the loop): waits on wakeFd() until the
// loop's next timer is due, calls runDue() when it is readable or a timer is
// due, and ends once `wait` of real time has passed. A loop with nothing due
// keeps it blocked in one poll that ends by its timeout.
inline HostPumpReport pumpLikeAHost(platform::RunLoop& loop, std::chrono::milliseconds wait) {
    using namespace std::chrono;
    HostPumpReport report;
    const auto cpuAtStart = threadCpuTime();
    const auto end = steady_clock::now() + wait;
    for (auto now = steady_clock::now(); now < end; now = steady_clock::now()) {
        auto timeout = ceil<milliseconds>(end - now);
        platform::Clock::SteadyTime deadline;
        if (loop.nextDeadline(deadline)) {
            const auto untilDue = deadline - loop.clock()->steadyNow();
            timeout = std::min(timeout, std::max(ceil<milliseconds>(untilDue), milliseconds(0)));
        }
        pollfd wake{loop.wakeFd(), POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&wake, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        ++report.polls;
        report.lastPoll = ready;
        if (ready > 0 || timeout == milliseconds(0)) {
            loop.runDue();
            ++report.runDueCalls;
        }
    }
    report.cpu = threadCpuTime() - cpuAtStart;
    return report;
}

}  // namespace morvane::testing
