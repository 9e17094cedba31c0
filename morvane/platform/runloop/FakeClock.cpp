#include "morvane/platform/runloop/FakeClock.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "morvane/platform/core/Mutex.h"

namespace morvane::platform {

namespace {

int pollRetrying(struct pollfd* fds, nfds_t count, int timeoutMs) {
    for (;;) {
        const int result = ::poll(fds, count, timeoutMs);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        return result;
    }
}

// One onAdvance listener. `callMutex` is held while the listener runs, so that
// unsubscribing waits for a call in progress (recursive: a listener may drop
// its own subscription).
struct AdvanceListener {
    explicit AdvanceListener(std::function<void()> listener) : call(std::move(listener)) {}

    RecursiveMutex callMutex;
    bool active MORVANE_GUARDED_BY(callMutex) = true;
    const std::function<void()> call;
};

}  // namespace

struct FakeClock::State {
    mutable Mutex mutex;
    WallTime wall MORVANE_GUARDED_BY(mutex);
    SteadyTime steady MORVANE_GUARDED_BY(mutex);
    std::uint64_t nextId MORVANE_GUARDED_BY(mutex) = 0;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<AdvanceListener>>> listeners
        MORVANE_GUARDED_BY(mutex);

    // Calls every listener, each under its own call lock (see
    // AdvanceListener) and none under `mutex`.
    void notifyAll() MORVANE_EXCLUDES(mutex) {
        std::vector<std::shared_ptr<AdvanceListener>> toCall;
        {
            MutexLock guard(mutex);
            toCall.reserve(listeners.size());
            for (auto& entry : listeners) {
                toCall.push_back(entry.second);
            }
        }
        for (auto& listener : toCall) {
            RecursiveMutexLock callGuard(listener->callMutex);
            if (listener->active) {
                listener->call();
            }
        }
    }
};

FakeClock::FakeClock(WallTime wallStart) : state_(std::make_shared<State>()) {
    state_->wall = wallStart;
    // Starting at the real steady time keeps deadlines computed before a
    // test installed this clock meaningful.
    state_->steady = std::chrono::steady_clock::now();
}

FakeClock::~FakeClock() = default;

Clock::WallTime FakeClock::defaultWallStart() {
    using namespace std::chrono;
    return sys_days{year{2026} / January / 1} + hours{12};
}

Clock::WallTime FakeClock::wallNow() const {
    MutexLock guard(state_->mutex);
    return state_->wall;
}

Clock::SteadyTime FakeClock::steadyNow() const {
    MutexLock guard(state_->mutex);
    return state_->steady;
}

void FakeClock::advance(Duration d) {
    if (d < Duration::zero()) {
        d = Duration::zero();
    }
    {
        MutexLock guard(state_->mutex);
        state_->wall += std::chrono::duration_cast<WallTime::duration>(d);
        state_->steady += std::chrono::duration_cast<SteadyTime::duration>(d);
    }
    state_->notifyAll();
}

void FakeClock::setWall(WallTime wall) {
    {
        MutexLock guard(state_->mutex);
        state_->wall = wall;
    }
    state_->notifyAll();
}

Clock::Subscription FakeClock::onAdvance(std::function<void()> listener) {
    auto entry = std::make_shared<AdvanceListener>(std::move(listener));
    std::uint64_t id;
    {
        MutexLock guard(state_->mutex);
        id = state_->nextId++;
        state_->listeners.emplace_back(id, entry);
    }
    std::weak_ptr<State> weakState = state_;
    // The token's deleter unsubscribes: it waits for a call in progress and
    // makes sure that no later advance calls the listener.
    return std::shared_ptr<void>(nullptr, [weakState, entry, id](void*) {
        {
            RecursiveMutexLock callGuard(entry->callMutex);
            entry->active = false;
        }
        if (auto state = weakState.lock()) {
            MutexLock guard(state->mutex);
            auto& list = state->listeners;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->first == id) {
                    list.erase(it);
                    break;
                }
            }
        }
    });
}

bool FakeClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          SteadyTime deadline, const std::function<bool()>& pred) {
    std::mutex* mutex = lock.mutex();
    for (;;) {
        if (pred()) {
            return true;
        }
        if (steadyNow() >= deadline) {
            return false;
        }
        // Taking the waiter's mutex before notifying makes sure the wake-up
        // cannot fall between the waiter's time check and its wait. It is
        // the std::mutex of the waiter's std::unique_lock (the native one of
        // its platform::Mutex), which the analysis does not see.
        auto subscription = onAdvance([mutex, &cv] {
            { std::lock_guard guard(*mutex); }
            cv.notify_all();
        });
        while (!pred() && steadyNow() < deadline) {
            cv.wait(lock);
        }
        // Unsubscribing waits for a listener call in progress, which may be
        // waiting for the mutex: release it meanwhile.
        lock.unlock();
        subscription.reset();
        lock.lock();
        // Re-check under the lock; if the predicate became false again while
        // the lock was released and time remains, wait anew.
    }
}

int FakeClock::pollUntil(struct pollfd* fds, nfds_t count, SteadyTime deadline) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return -1;
    }
    auto subscription = onAdvance([wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
    });
    std::vector<struct pollfd> all(fds, fds + count);
    all.push_back({wake, POLLIN, 0});
    int result;
    for (;;) {
        if (steadyNow() >= deadline) {
            result = pollRetrying(fds, count, 0);
            break;
        }
        result = pollRetrying(all.data(), all.size(), -1);
        if (result < 0) {
            break;
        }
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = all[i].revents;
            if (all[i].revents != 0) {
                ++ready;
            }
        }
        if (ready > 0) {
            result = ready;
            break;
        }
        std::uint64_t drained;
        [[maybe_unused]] auto read = ::read(wake, &drained, sizeof drained);
    }
    const int savedErrno = errno;
    subscription.reset();
    ::close(wake);
    errno = savedErrno;
    return result;
}

}  // namespace morvane::platform
