/*
 * Bounds a wait by a deadline and lets another thread cut it short. A call to start sets the
 * deadline and clears an earlier interrupt; interrupt sets a flag, makes the eventfd readable and
 * wakes the registered condition variables, so that waits of either kind can end. Watch registers
 * such a variable, Glance shortens the deadline for a while, and Scope makes a limit the current
 * one of its thread.
 */
#include "morvane/terminal/ExchangeLimit.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace morvane {

namespace {

// A plain pointer: nothing to free when the thread ends.
thread_local ExchangeLimit* currentLimit = nullptr;

}  // namespace

ExchangeLimit::ExchangeLimit() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ExchangeLimit::~ExchangeLimit() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void ExchangeLimit::start(platform::Clock::SteadyTime deadline) {
    deadline_ = deadline;
    const platform::MutexLock lock(watchersMutex_);
    // Flag and eventfd change together under the mutex: a drain between interrupt's flag and its
    // write would leave the descriptor readable with no interrupt pending.
    if (interrupted_.exchange(false, std::memory_order_acq_rel) && fd_ >= 0) {
        std::uint64_t drained = 0;
        [[maybe_unused]] const auto n = ::read(fd_, &drained, sizeof drained);
    }
}

void ExchangeLimit::interrupt() {
    const platform::MutexLock lock(watchersMutex_);
    if (interrupted_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
    }
    for (const auto& watcher : watchers_) {
        // Taking the waiter's mutex makes sure that the wake-up cannot fall
        // between its check of the predicate and its wait.
        { const platform::MutexLock waiter(*watcher.mutex); }
        watcher.cv->notify_all();
    }
}

bool ExchangeLimit::ended(const platform::Clock& clock) const {
    return interrupted() || clock.steadyNow() >= deadline_;
}

ExchangeLimit::Glance::Glance(ExchangeLimit& limit, platform::Clock::SteadyTime now)
    : limit_(limit), deadline_(limit.deadline_) {
    // With the deadline at 10 s and `now` at 4 s, ended() holds from 4 s on, until the destructor
    // puts 10 s back. A deadline already past, say 3 s, stays.
    limit_.deadline_ = std::min(deadline_, now);
}

ExchangeLimit::Glance::~Glance() {
    limit_.deadline_ = deadline_;
}

// Create and destroy a Watch without holding its mutex: interrupt locks watchersMutex_ first and
// the waiter's mutex second, so the opposite order could deadlock.
ExchangeLimit::Watch::Watch(ExchangeLimit& limit, platform::Mutex& mutex,
                            std::condition_variable& cv)
    : limit_(limit), mutex_(&mutex), cv_(&cv) {
    limit_.addWatcher({mutex_, cv_});
}

ExchangeLimit::Watch::~Watch() {
    limit_.removeWatcher({mutex_, cv_});
}

void ExchangeLimit::addWatcher(const Watcher& watcher) {
    const platform::MutexLock lock(watchersMutex_);
    watchers_.push_back(watcher);
}

void ExchangeLimit::removeWatcher(const Watcher& watcher) {
    const platform::MutexLock lock(watchersMutex_);
    const auto found = std::find_if(
        watchers_.begin(), watchers_.end(),
        [&watcher](const Watcher& w) { return w.mutex == watcher.mutex && w.cv == watcher.cv; });
    if (found != watchers_.end()) {
        watchers_.erase(found);
    }
}

// Scopes nest: each puts back the limit it found, so they must end in reverse order on the thread
// that made them.
ExchangeLimit::Scope::Scope(ExchangeLimit& limit) : previous_(currentLimit) {
    currentLimit = &limit;
}

ExchangeLimit::Scope::~Scope() {
    currentLimit = previous_;
}

ExchangeLimit* ExchangeLimit::current() {
    return currentLimit;
}

}  // namespace morvane
