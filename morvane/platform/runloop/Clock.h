#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "morvane/Export.h"

namespace morvane::platform {

// The kit's source of time. Every timer, timeout and wait of the kit reads a
// Clock, so that tests can advance a fake clock (FakeClock, of the kit's own
// tests) instead of sleeping.
//
// Wall time is what a person reads (log dates, whole-second waits); steady
// time orders timers and deadlines. A FakeClock moves both together.
//
// Threads: every member may be called from any thread, also at once.
// Ownership: the kit takes Clock::shared() when a wait or a timer starts
// and keeps that clock for it (a run loop follows the shared clock from
// pass to pass); a host never needs to set one.
class MORVANE_EXPORT Clock {
  public:
    using WallTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::nanoseconds;
    // Unsubscribes when the last copy is destroyed. That waits for a call of
    // the listener in progress on another thread, so do not drop the last
    // copy while holding a lock that the listener takes.
    using Subscription = std::shared_ptr<void>;

    virtual ~Clock() = default;

    virtual WallTime wallNow() const = 0;
    virtual SteadyTime steadyNow() const = 0;

    // Waits on `cv` until `pred` holds or this clock's steady time reaches
    // `deadline`. `lock` must hold the mutex that guards `pred` and that the
    // notifier of `cv` takes. Returns pred() at the end, evaluated under the
    // lock (a FakeClock may release the lock briefly before, as a wait does).
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           SteadyTime deadline, const std::function<bool()>& pred) = 0;

    // poll(2) on `fds` until one of them reports an event or this clock's
    // steady time reaches `deadline`. Returns what poll returns: the number of
    // descriptors with events, 0 when the deadline passed, -1 on error (EINTR
    // is retried, not returned).
    virtual int pollUntil(struct pollfd* fds, nfds_t count, SteadyTime deadline) = 0;

    // `listener` is called (on the thread that moves time) whenever time
    // changes other than by real time passing, that is when a FakeClock is
    // advanced. Waiters use it to re-check their deadlines.
    virtual Subscription onAdvance(std::function<void()> listener) = 0;

    // The real clock.
    static std::shared_ptr<Clock> system();

    // The clock the kit uses wherever it was not given one: the real clock
    // unless a test installed another. Passing nullptr restores the real one.
    static std::shared_ptr<Clock> shared();
    static void setShared(std::shared_ptr<Clock> clock);
};

}  // namespace morvane::platform
