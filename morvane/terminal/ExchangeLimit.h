#pragma once

#include <atomic>
#include <condition_variable>
#include <vector>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/Clock.h"

namespace morvane {

// The bounds of one pinpad exchange as the transports' waits see them: a
// deadline that no wait of the exchange passes, and an interrupt that
// another thread raises to end every wait of the exchange at once (a
// cancel). The pinpad link starts one for each exchange and puts it in
// place on the exchange's thread (Scope); the kit's transports look it up
// there, so that the Device interface stays as it is. A wait on a thread
// without one is bounded by its own rules alone. Internal to the link and
// the devices.
class ExchangeLimit {
  public:
    ExchangeLimit();
    ~ExchangeLimit();
    ExchangeLimit(const ExchangeLimit&) = delete;
    ExchangeLimit& operator=(const ExchangeLimit&) = delete;

    // A new exchange: ends at `deadline`, not interrupted. Called by the
    // exchange's thread before its first wait, while no wait runs under
    // this limit.
    void start(platform::Clock::SteadyTime deadline) MORVANE_EXCLUDES(watchersMutex_);
    // Any thread: ends the waits under this limit at once, and makes every
    // later one end at once, until the next start().
    void interrupt() MORVANE_EXCLUDES(watchersMutex_);

    bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }
    // Read by the exchange's own thread.
    platform::Clock::SteadyTime deadline() const { return deadline_; }
    // Interrupted, or the deadline has passed on `clock`.
    bool ended(const platform::Clock& clock) const;
    // Readable from interrupt() until the next start(): for a poll set.
    int descriptor() const { return fd_; }

    // While it lives, an interrupt takes `mutex` and notifies `cv`, so that
    // a wait on `cv` whose predicate asks interrupted() wakes. Make it
    // before taking `mutex` and drop it after releasing it.
    class Watch {
      public:
        Watch(ExchangeLimit& limit, platform::Mutex& mutex, std::condition_variable& cv);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

      private:
        ExchangeLimit& limit_;
        platform::Mutex* const mutex_;
        std::condition_variable* const cv_;
    };

    // While it lives, the waits under `limit` end at once (its deadline is
    // `now`, or earlier): a look at what has already come, without waiting
    // for more. Made by the exchange's own thread, between its waits.
    class Glance {
      public:
        Glance(ExchangeLimit& limit, platform::Clock::SteadyTime now);
        ~Glance();
        Glance(const Glance&) = delete;
        Glance& operator=(const Glance&) = delete;

      private:
        ExchangeLimit& limit_;
        const platform::Clock::SteadyTime deadline_;
    };

    // Puts `limit` in place on the calling thread while it lives.
    class Scope {
      public:
        explicit Scope(ExchangeLimit& limit);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        ExchangeLimit* const previous_;
    };

    // The limit in place on the calling thread; none outside an exchange.
    static ExchangeLimit* current();

  private:
    struct Watcher {
        platform::Mutex* mutex;
        std::condition_variable* cv;
    };

    void addWatcher(const Watcher& watcher) MORVANE_EXCLUDES(watchersMutex_);
    void removeWatcher(const Watcher& watcher) MORVANE_EXCLUDES(watchersMutex_);

    const int fd_;
    std::atomic<bool> interrupted_{false};
    platform::Clock::SteadyTime deadline_ = platform::Clock::SteadyTime::max();
    // Guards watchers_; held while an interrupt wakes them, so that a
    // watcher is not dropped while it is being woken.
    platform::Mutex watchersMutex_;
    std::vector<Watcher> watchers_ MORVANE_GUARDED_BY(watchersMutex_);
};

}  // namespace morvane
