#include "morvane/platform/runloop/Clock.h"

#include <cerrno>
#include <climits>

#include "morvane/platform/core/Mutex.h"

namespace morvane::platform {

namespace {

// Milliseconds for poll(2) until `deadline`, rounded up so that a wait never
// ends before its deadline; 0 once it has passed.
int pollTimeoutUntil(Clock::SteadyTime deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
        return 0;
    }
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
}

int pollRetrying(struct pollfd* fds, nfds_t count, int timeoutMs) {
    for (;;) {
        const int result = ::poll(fds, count, timeoutMs);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        return result;
    }
}

class SystemClock final : public Clock {
  public:
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }

    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   SteadyTime deadline, const std::function<bool()>& pred) override {
        if (deadline == SteadyTime::max()) {
            cv.wait(lock, pred);
            return true;
        }
        return cv.wait_until(lock, deadline, pred);
    }

    int pollUntil(struct pollfd* fds, nfds_t count, SteadyTime deadline) override {
        for (;;) {
            const int timeout = pollTimeoutUntil(deadline);
            const int result = pollRetrying(fds, count, timeout);
            // A poll capped at INT_MAX milliseconds may end before a far deadline.
            if (result == 0 && timeout > 0 && std::chrono::steady_clock::now() < deadline) {
                continue;
            }
            return result;
        }
    }

    // Real time never jumps, so there is nothing to tell.
    Subscription onAdvance(std::function<void()>) override { return std::make_shared<int>(0); }
};

// Holds the clock that Clock::shared() hands out. Never destroyed, so that
// threads still running during static destruction can read it.
struct SharedClockSlot {
    SharedClockSlot() : clock(Clock::system()) {}

    Mutex mutex;
    std::shared_ptr<Clock> clock MORVANE_GUARDED_BY(mutex);
};

SharedClockSlot& sharedSlot() {
    static SharedClockSlot* const slot = new SharedClockSlot;
    return *slot;
}

}  // namespace

std::shared_ptr<Clock> Clock::system() {
    static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *clock;
}

std::shared_ptr<Clock> Clock::shared() {
    auto& slot = sharedSlot();
    MutexLock guard(slot.mutex);
    return slot.clock;
}

void Clock::setShared(std::shared_ptr<Clock> clock) {
    if (!clock) {
        clock = system();
    }
    auto& slot = sharedSlot();
    std::shared_ptr<Clock> previous;
    {
        MutexLock guard(slot.mutex);
        previous.swap(slot.clock);
        slot.clock = std::move(clock);
    }
    // `previous` is released here, outside the lock.
}

}  // namespace morvane::platform
