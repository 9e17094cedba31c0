#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "morvane/platform/runloop/Clock.h"

namespace morvane::platform {

// A clock that stands still until a test advances it. Waits and run loops
// that read it wake on every advance and re-check their deadlines. For the
// kit's own tests and tools: not part of the installed headers.
class FakeClock : public Clock {
  public:
    // Starts at the given wall time (default: 2026-01-01T12:00:00.000Z) and
    // at the real steady time of its creation.
    explicit FakeClock(WallTime wallStart = defaultWallStart());
    ~FakeClock() override;

    WallTime wallNow() const override;
    SteadyTime steadyNow() const override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   SteadyTime deadline, const std::function<bool()>& pred) override;
    int pollUntil(struct pollfd* fds, nfds_t count, SteadyTime deadline) override;
    Subscription onAdvance(std::function<void()> listener) override;

    // Moves wall and steady time forward by `d` (not below zero) and wakes
    // every waiter. Callable from any thread; the listeners run before it
    // returns, so do not call it while holding a mutex that a waiter passed
    // to waitUntil.
    void advance(Duration d);
    // Sets the wall time alone (steady time is left where it is); listeners
    // are told as on advance.
    void setWall(WallTime wall);

    static WallTime defaultWallStart();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace morvane::platform
