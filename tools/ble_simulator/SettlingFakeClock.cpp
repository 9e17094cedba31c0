#include "ble_simulator/SettlingFakeClock.h"

#include <utility>

namespace morvane::tools {

SettlingFakeClock::SettlingFakeClock(Settled settled, std::chrono::milliseconds grace)
    : settled_(std::move(settled)), grace_(grace) {}

bool SettlingFakeClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                  SteadyTime deadline, const std::function<bool()>& pred) {
    for (;;) {
        if (pred()) {
            return true;
        }
        if (steadyNow() >= deadline) {
            return false;
        }
        // Real time for what is on its way; the notifier of `cv` wakes us.
        if (cv.wait_for(lock, grace_, pred)) {
            return true;
        }
        // Other waiters may need the lock when time moves: release it.
        lock.unlock();
        const bool quiet = !settled_ || settled_();
        if (quiet) {
            const auto now = steadyNow();
            if (deadline > now) {
                advance(deadline - now);
            }
        }
        lock.lock();
    }
}

}  // namespace morvane::tools
