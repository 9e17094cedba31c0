#include "ble_simulator/SettlingFakeClock.h"
#include "morvane/platform/runloop/FakeClock.h"

#include <utility>

namespace morvane::tools {

SettlingFakeClock::SettlingFakeClock(Settled settled, std::chrono::milliseconds grace)
    : settled_(std::move(settled)), grace_(grace) {}

bool SettlingFakeClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                  SteadyTime deadline, const std::function<bool()>& pred) {
    return settle(*this, lock, cv, deadline, pred, settled_, grace_);
}

bool SettlingFakeClock::settle(platform::FakeClock& clock, std::unique_lock<std::mutex>& lock,
                               std::condition_variable& cv, SteadyTime deadline,
                               const std::function<bool()>& pred, const Settled& settled,
                               std::chrono::milliseconds grace) {
    for (;;) {
        if (pred()) {
            return true;
        }
        if (clock.steadyNow() >= deadline) {
            return false;
        }
        // Real time for what is on its way; the notifier of `cv` wakes us.
        if (cv.wait_for(lock, grace, pred)) {
            return true;
        }
        // Other waiters may need the lock when time moves: release it.
        lock.unlock();
        if (!settled || settled()) {
            const auto now = clock.steadyNow();
            if (deadline > now) {
                clock.advance(deadline - now);
            }
        }
        lock.lock();
    }
}

}  // namespace morvane::tools
