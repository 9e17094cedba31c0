#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/FakeClock.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::platform {

namespace {

class LoopCore;

class TimerImpl final : public RunLoop::Timer {
  public:
    TimerImpl(std::weak_ptr<LoopCore> core, RunLoop::Duration interval, bool repeats,
              std::function<void()> fire)
        : interval_(interval), repeats_(repeats), fire_(std::move(fire)), core_(std::move(core)) {}

    void invalidate() override;
    bool isValid() const override { return valid_.load(); }

    // Loop side. Guarded by the core's mutex (which the analysis cannot
    // name from here: the timer holds its core weakly).
    Clock::SteadyTime deadline{};
    std::uint64_t sequence = 0;
    bool scheduled = false;

    const RunLoop::Duration interval_;
    const bool repeats_;
    const std::function<void()> fire_;
    std::atomic<bool> valid_{true};

  private:
    std::weak_ptr<LoopCore> core_;
};

class WatchImpl final : public RunLoop::Watch {
  public:
    WatchImpl(std::weak_ptr<LoopCore> core, int fd, unsigned events,
              std::function<void(unsigned)> callback)
        : fd_(fd), callback_(std::move(callback)), events_(events), core_(std::move(core)) {}

    void setEvents(unsigned events) override;
    void cancel() override;
    bool quietInThisPass() const override;
    void forgetQuiet() override { quietPass_.store(0); }

    const int fd_;
    const std::function<void(unsigned)> callback_;
    std::atomic<unsigned> events_;
    std::atomic<bool> cancelled_{false};
    // The pass whose poll found the descriptor not readable (0: none).
    std::atomic<std::uint64_t> quietPass_{0};
    // Loop side, under the core's mutex: true while the callback runs, so
    // that a nested run of the loop neither polls this descriptor nor
    // re-enters the callback, and readyFd leaves it out meanwhile.
    bool running = false;
    // Left out of readyFd while running: to be put back when the callback
    // returns.
    bool leftOut = false;

  private:
    std::weak_ptr<LoopCore> core_;
};

using TimerKey = std::pair<Clock::SteadyTime, std::uint64_t>;

// The state of one loop. Shared with its timers and watches, which may
// outlive the loop (a thread's loop ends with its thread).
class LoopCore {
  public:
    LoopCore() {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
        readyFd = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.fd = wakeFd;
        if (readyFd < 0 || ::epoll_ctl(readyFd, EPOLL_CTL_ADD, wakeFd, &wake) != 0) {
            const int error = errno;
            if (readyFd >= 0) {
                ::close(readyFd);
            }
            ::close(wakeFd);
            throw std::system_error(error, std::generic_category(), "epoll");
        }
    }
    ~LoopCore() {
        ::close(readyFd);
        ::close(wakeFd);
    }
    LoopCore(const LoopCore&) = delete;
    LoopCore& operator=(const LoopCore&) = delete;

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
    }

    void drainWake() const {
        std::uint64_t value;
        [[maybe_unused]] auto read = ::read(wakeFd, &value, sizeof value);
    }

    std::shared_ptr<Clock> effectiveClock() const MORVANE_EXCLUDES(mutex) {
        {
            MutexLock guard(mutex);
            if (explicitClock) {
                return explicitClock;
            }
        }
        return Clock::shared();
    }

    void insertTimer(const std::shared_ptr<TimerImpl>& timer) MORVANE_REQUIRES(mutex) {
        timer->sequence = nextSequence++;
        timer->scheduled = true;
        timers.emplace(TimerKey{timer->deadline, timer->sequence}, timer);
    }

    void eraseTimer(TimerImpl& timer) MORVANE_REQUIRES(mutex) {
        if (timer.scheduled) {
            timers.erase(TimerKey{timer.deadline, timer.sequence});
            timer.scheduled = false;
        }
    }

    // Brings the descriptors of `readyFd` in line with the watches, less
    // those whose callback runs now: a nested pass skips them, and a host
    // that pumps the loop from inside such a callback must not find wakeFd()
    // readable on their account, with nothing for runDue() to do.
    void syncWatches() MORVANE_REQUIRES(mutex);

    // Brings the descriptors of `readyFd` in line with `wanted` (sorted by
    // descriptor, one entry each): system calls only for what changed since
    // the last pass.
    void syncReady() MORVANE_REQUIRES(mutex) {
        std::size_t i = 0;
        std::size_t j = 0;
        auto control = [this](int op, int fd, std::uint32_t events) {
            epoll_event event{};
            event.events = events;
            event.data.fd = fd;
            if (::epoll_ctl(readyFd, op, fd, &event) == 0) {
                return;
            }
            // A descriptor closed (and its number perhaps reused) meanwhile.
            if (op == EPOLL_CTL_MOD && errno == ENOENT) {
                ::epoll_ctl(readyFd, EPOLL_CTL_ADD, fd, &event);
            } else if (op == EPOLL_CTL_ADD && errno == EEXIST) {
                ::epoll_ctl(readyFd, EPOLL_CTL_MOD, fd, &event);
            }
        };
        while (i < registered.size() || j < wanted.size()) {
            if (j == wanted.size() ||
                (i < registered.size() && registered[i].first < wanted[j].first)) {
                control(EPOLL_CTL_DEL, registered[i].first, 0);
                ++i;
            } else if (i == registered.size() || wanted[j].first < registered[i].first) {
                control(EPOLL_CTL_ADD, wanted[j].first, wanted[j].second);
                ++j;
            } else {
                if (registered[i].second != wanted[j].second) {
                    control(EPOLL_CTL_MOD, wanted[j].first, wanted[j].second);
                }
                ++i;
                ++j;
            }
        }
        registered.swap(wanted);
        wanted.clear();
    }

    int wakeFd = -1;
    // What wakeFd() gives the host: an epoll descriptor of the wake
    // descriptor and of the watched ones (level-triggered), readable while
    // the loop has work, a watched condition included (not one of a watch
    // whose callback runs now, see syncWatches).
    int readyFd = -1;
    mutable Mutex mutex;
    // In readyFd, by descriptor.
    std::vector<std::pair<int, std::uint32_t>> registered MORVANE_GUARDED_BY(mutex);
    // A pass's scratch.
    std::vector<std::pair<int, std::uint32_t>> wanted MORVANE_GUARDED_BY(mutex);
    std::deque<RunLoop::Task> tasks MORVANE_GUARDED_BY(mutex);
    std::map<TimerKey, std::shared_ptr<TimerImpl>> timers MORVANE_GUARDED_BY(mutex);
    std::vector<std::shared_ptr<WatchImpl>> watches MORVANE_GUARDED_BY(mutex);
    std::shared_ptr<Clock> explicitClock MORVANE_GUARDED_BY(mutex);
    std::uint64_t nextSequence MORVANE_GUARDED_BY(mutex) = 0;
    std::atomic<bool> stopRequested{false};
    // wakeFd() was asked for: a host may pump the loop on readyFd, also from
    // inside a callback.
    std::atomic<bool> readyFdHandedOut{false};
};

void LoopCore::syncWatches() {
    for (auto& watch : watches) {
        const unsigned events = watch->events_.load();
        if (events == 0 || watch->cancelled_.load()) {
            continue;
        }
        if (watch->running) {
            watch->leftOut = true;
            continue;
        }
        std::uint32_t epollEvents = 0;
        if (events & RunLoop::Readable) {
            epollEvents |= EPOLLIN;
        }
        if (events & RunLoop::Writable) {
            epollEvents |= EPOLLOUT;
        }
        wanted.emplace_back(watch->fd_, epollEvents);
    }
    std::sort(wanted.begin(), wanted.end());
    std::size_t kept = 0;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        if (kept > 0 && wanted[kept - 1].first == wanted[k].first) {
            wanted[kept - 1].second |= wanted[k].second;
        } else {
            wanted[kept++] = wanted[k];
        }
    }
    wanted.resize(kept);
    syncReady();
}

void TimerImpl::invalidate() {
    valid_.store(false);
    if (auto core = core_.lock()) {
        std::shared_ptr<TimerImpl> keep;  // released outside the lock
        {
            MutexLock guard(core->mutex);
            if (scheduled) {
                auto it = core->timers.find(TimerKey{deadline, sequence});
                if (it != core->timers.end()) {
                    keep = std::move(it->second);
                    core->timers.erase(it);
                }
                scheduled = false;
            }
        }
        core->wake();
    }
}

void WatchImpl::setEvents(unsigned events) {
    events_.store(events & (RunLoop::Readable | RunLoop::Writable));
    if (auto core = core_.lock()) {
        core->wake();
    }
}

void WatchImpl::cancel() {
    cancelled_.store(true);
    if (auto core = core_.lock()) {
        std::shared_ptr<WatchImpl> keep;  // released outside the lock
        {
            MutexLock guard(core->mutex);
            auto& list = core->watches;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->get() == this) {
                    keep = std::move(*it);
                    list.erase(it);
                    break;
                }
            }
            // Out of the loop's descriptor before this returns: the caller
            // may close the descriptor next, and its number may be reused.
            core->syncWatches();
        }
        core->wake();
    }
}

// Every pass of every loop has a number of its own (from 1); each thread
// knows the pass it runs now (0: none), nested passes restoring the outer
// one's on return.
std::atomic<std::uint64_t> lastPass{0};
thread_local std::uint64_t passHere = 0;
thread_local std::chrono::steady_clock::time_point passPolledAt{};

// How long what a pass's poll found stands for the descriptor's state: a
// task of the pass that ran long since is better off asking again.
constexpr auto kQuietFor = std::chrono::milliseconds(2);

bool WatchImpl::quietInThisPass() const {
    const std::uint64_t quiet = quietPass_.load();
    return quiet != 0 && quiet == passHere &&
           std::chrono::steady_clock::now() - passPolledAt <= kQuietFor;
}

// Identifies the thread that runs or pumps the main loop: the thread that did
// so last, and before any did, the process's initial thread (this static is
// initialised there, before main()).
std::atomic<std::thread::id> mainLoopThread{std::this_thread::get_id()};

class RunLoopImpl;
RunLoopImpl& mainLoopImpl();

class RunLoopImpl final : public RunLoop {
  public:
    RunLoopImpl() : core_(std::make_shared<LoopCore>()) {}

    // Wakes under the lock: once the loop has taken the task (or seen the
    // stop), this call no longer touches the loop, which may then end with
    // its thread.
    void post(Task task) override {
        MutexLock guard(core_->mutex);
        core_->tasks.push_back(std::move(task));
        core_->wake();
    }

    std::shared_ptr<Timer> scheduleTimer(Duration interval, bool repeats,
                                         std::function<void()> fire) override {
        if (interval < Duration::zero()) {
            interval = Duration::zero();
        }
        auto timer = std::make_shared<TimerImpl>(core_, interval, repeats, std::move(fire));
        const auto now = core_->effectiveClock()->steadyNow();
        {
            MutexLock guard(core_->mutex);
            timer->deadline = now + interval;
            core_->insertTimer(timer);
        }
        core_->wake();
        return timer;
    }

    std::shared_ptr<Watch> watch(int fd, unsigned events,
                                 std::function<void(unsigned)> callback) override {
        auto watch = std::make_shared<WatchImpl>(core_, fd, events & (Readable | Writable),
                                                 std::move(callback));
        {
            MutexLock guard(core_->mutex);
            core_->watches.push_back(watch);
            // At once: a host that waits for wakeFd() already sees the
            // descriptor's condition.
            core_->syncWatches();
        }
        core_->wake();
        return watch;
    }

    void run() override {
        notePumpingThread();
        while (!core_->stopRequested.load()) {
            pass(-1, nullptr, true);
        }
        MutexLock guard(core_->mutex);  // waits for a stop() still waking the loop
        core_->stopRequested.store(false);
    }

    void stop() override {
        MutexLock guard(core_->mutex);
        core_->stopRequested.store(true);
        core_->wake();
    }

    bool runUntil(const std::function<bool()>& pred,
                  std::chrono::milliseconds realTimeout) override {
        notePumpingThread();
        const auto end = std::chrono::steady_clock::now() + realTimeout;
        for (;;) {
            if (pred()) {
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) {
                return false;
            }
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
            pass(remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining), &pred, false);
        }
    }

    std::size_t runDue() override {
        notePumpingThread();
        return pass(0, nullptr, false);
    }

    int wakeFd() const override {
        if (!core_->readyFdHandedOut.load() && !core_->readyFdHandedOut.exchange(true)) {
            // Asked for from inside a callback, perhaps: its watch leaves
            // readyFd now (see RunningWatch).
            MutexLock guard(core_->mutex);
            core_->syncWatches();
        }
        return core_->readyFd;
    }

    bool nextDeadline(Clock::SteadyTime& deadline) const override {
        MutexLock guard(core_->mutex);
        if (core_->timers.empty()) {
            return false;
        }
        deadline = core_->timers.begin()->first.first;
        return true;
    }

    std::shared_ptr<Clock> clock() const override { return core_->effectiveClock(); }

    void setClock(std::shared_ptr<Clock> clock) override {
        {
            MutexLock guard(core_->mutex);
            core_->explicitClock = std::move(clock);
        }
        core_->wake();
    }

  private:
    // Records the calling thread as the main thread when this is the main loop.
    void notePumpingThread() {
        if (this == &mainLoopImpl()) {
            mainLoopThread.store(std::this_thread::get_id());
        }
    }

    // Follows the loop's clock so that advancing a fake clock wakes the loop.
    // Called on the thread that runs the loop.
    std::shared_ptr<Clock> followClock() MORVANE_EXCLUDES(followMutex_) {
        auto clock = core_->effectiveClock();
        MutexLock guard(followMutex_);
        if (clock != followedClock_) {
            std::weak_ptr<LoopCore> weakCore = core_;
            auto subscription = clock->onAdvance([weakCore] {
                if (auto core = weakCore.lock()) {
                    core->wake();
                }
            });
            followedSubscription_.swap(subscription);
            followedClock_ = clock;
        }
        return clock;
    }

    // One pass of the loop: waits up to `blockMs` (-1: no limit) for work,
    // then runs ready watches, the tasks queued before the pass and the due
    // timers. Ends early once `pred` holds or, for run(), once stop() was
    // called. Returns the number of callbacks run.
    std::size_t pass(int blockMs, const std::function<bool()>* pred, bool stoppable) {
        auto clock = followClock();
        const bool fakeTime = dynamic_cast<FakeClock*>(clock.get()) != nullptr;

        std::vector<std::shared_ptr<WatchImpl>> watched;
        std::vector<struct pollfd> fds;
        int timeout = blockMs;
        {
            MutexLock guard(core_->mutex);
            watched.reserve(core_->watches.size());
            fds.reserve(core_->watches.size() + 1);
            fds.push_back({core_->wakeFd, POLLIN, 0});
            for (auto& watch : core_->watches) {
                const unsigned events = watch->events_.load();
                if (events == 0 || watch->running || watch->cancelled_.load()) {
                    continue;
                }
                short pollEvents = 0;
                if (events & Readable) {
                    pollEvents |= POLLIN;
                }
                if (events & Writable) {
                    pollEvents |= POLLOUT;
                }
                fds.push_back({watch->fd_, pollEvents, 0});
                watched.push_back(watch);
            }
            // A host that pumps the loop waits for wakeFd(): it covers the
            // watched descriptors too.
            core_->syncWatches();
            if (!core_->tasks.empty() || (stoppable && core_->stopRequested.load())) {
                timeout = 0;
            } else if (!core_->timers.empty()) {
                const auto next = core_->timers.begin()->first.first;
                const auto now = clock->steadyNow();
                if (next <= now) {
                    timeout = 0;
                } else if (!fakeTime) {
                    // A fake clock wakes the loop when it advances; real time
                    // needs a poll timeout.
                    const auto ms =
                        std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
                    const int timerMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
                    if (timeout < 0 || timerMs < timeout) {
                        timeout = timerMs;
                    }
                }
            }
        }

        int ready;
        do {
            ready = ::poll(fds.data(), fds.size(), timeout);
        } while (ready < 0 && errno == EINTR);
        struct PassMark {
            explicit PassMark(std::uint64_t id) : outer(passHere), outerAt(passPolledAt) {
                passHere = id;
                passPolledAt = std::chrono::steady_clock::now();
            }
            ~PassMark() {
                passHere = outer;
                passPolledAt = outerAt;
            }
            PassMark(const PassMark&) = delete;
            PassMark& operator=(const PassMark&) = delete;
            const std::uint64_t outer;
            const std::chrono::steady_clock::time_point outerAt;
        };
        const PassMark mark(lastPass.fetch_add(1) + 1);
        if (ready >= 0) {
            for (std::size_t i = 1; i < fds.size(); ++i) {
                const bool quiet = (fds[i].events & POLLIN) != 0 &&
                                   (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0;
                watched[i - 1]->quietPass_.store(quiet ? passHere : 0);
            }
        }
        // Drained only when a wake came: the tasks posted before the drain
        // run in this pass (their count is taken below), and a post after it
        // wakes the next poll.
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            core_->drainWake();
        }

        std::size_t ran = 0;
        auto done = [&] {
            return (pred && (*pred)()) || (stoppable && core_->stopRequested.load());
        };

        // Ready descriptors first, so that their callbacks see what poll saw.
        if (ready > 0) {
            for (std::size_t i = 1; i < fds.size(); ++i) {
                const short revents = fds[i].revents;
                if (revents == 0) {
                    continue;
                }
                auto& watch = watched[i - 1];
                const unsigned wanted = watch->events_.load();
                unsigned occurred = 0;
                if (revents & POLLIN) {
                    occurred |= Readable;
                }
                if (revents & POLLOUT) {
                    occurred |= Writable;
                }
                if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
                    occurred |= (wanted & Readable) ? Readable : Writable;
                }
                occurred &= wanted;
                if (revents & POLLNVAL) {
                    // Closed: the epoll descriptor has let it go already; no
                    // call on its number, which may be another file's soon.
                    MutexLock guard(core_->mutex);
                    auto& registered = core_->registered;
                    registered.erase(std::remove_if(registered.begin(), registered.end(),
                                                    [&](const auto& entry) {
                                                        return entry.first == watch->fd_;
                                                    }),
                                     registered.end());
                    // A closed descriptor never becomes valid again for this
                    // watch: report it once, then watch nothing.
                    watch->events_.store(0);
                }
                if (occurred == 0 || watch->cancelled_.load()) {
                    continue;
                }
                {
                    const RunningWatch running(*core_, *watch);
                    watch->callback_(occurred);
                }
                ++ran;
                if (done()) {
                    return ran;
                }
            }
        }

        // The tasks queued before this pass, one at a time, so that a task
        // that runs the loop again (nested) finds the rest still queued.
        std::size_t budget;
        {
            MutexLock guard(core_->mutex);
            budget = core_->tasks.size();
        }
        while (budget-- > 0) {
            Task task;
            {
                MutexLock guard(core_->mutex);
                if (core_->tasks.empty()) {
                    break;
                }
                task = std::move(core_->tasks.front());
                core_->tasks.pop_front();
            }
            task();
            task = nullptr;
            ++ran;
            if (done()) {
                wakeIfWorkLeft();
                return ran;
            }
        }

        // Timers due now, earliest first. A repeating timer goes back in
        // with its next mark after now, so it fires at most once per pass.
        const auto now = clock->steadyNow();
        for (;;) {
            std::shared_ptr<TimerImpl> timer;
            {
                MutexLock guard(core_->mutex);
                if (core_->timers.empty() || core_->timers.begin()->first.first > now) {
                    break;
                }
                auto it = core_->timers.begin();
                timer = std::move(it->second);
                core_->timers.erase(it);
                timer->scheduled = false;
            }
            bool fire;
            if (timer->repeats_) {
                fire = timer->valid_.load();
            } else {
                // A one-shot timer invalidates itself before it fires.
                fire = timer->valid_.exchange(false);
            }
            if (!fire) {
                continue;
            }
            timer->fire_();
            ++ran;
            if (timer->repeats_) {
                rescheduleRepeating(timer, clock->steadyNow());
            }
            if (done()) {
                break;
            }
        }
        wakeIfWorkLeft();
        return ran;
    }

    // Marks a watch as running for the span of its callback. Meanwhile the
    // watch stays out of readyFd; it goes back in when the callback returns
    // (level-triggered: a condition that still holds makes wakeFd() readable
    // at once). It is taken out at once only after wakeFd() was asked for:
    // two changes of the epoll descriptor double the cost of a pass that
    // runs one callback, and until a host has the descriptor, only a nested
    // pass would see it, whose syncWatches() leaves the watch out (as the
    // first wakeFd() does).
    class RunningWatch {
      public:
        RunningWatch(LoopCore& core, WatchImpl& watch) : core_(core), watch_(watch) {
            MutexLock guard(core_.mutex);
            watch_.running = true;
            if (core_.readyFdHandedOut.load()) {
                core_.syncWatches();
            }
        }
        ~RunningWatch() {
            MutexLock guard(core_.mutex);
            watch_.running = false;
            if (watch_.leftOut) {
                watch_.leftOut = false;
                core_.syncWatches();
            }
        }
        RunningWatch(const RunningWatch&) = delete;
        RunningWatch& operator=(const RunningWatch&) = delete;

      private:
        LoopCore& core_;
        WatchImpl& watch_;
    };

    void rescheduleRepeating(const std::shared_ptr<TimerImpl>& timer, Clock::SteadyTime now) {
        MutexLock guard(core_->mutex);
        // Checked under the lock that invalidate() takes: an invalidation
        // that raced with the fire is never undone by putting the timer back.
        if (!timer->valid_.load()) {
            return;
        }
        const auto interval = std::max(timer->interval_, Duration{1});
        auto next = timer->deadline + interval;
        if (next <= now) {
            // Marks missed while the loop did not run collapse into one fire.
            const auto missed = (now - timer->deadline) / interval;
            next = timer->deadline + interval * (missed + 1);
        }
        timer->deadline = next;
        core_->insertTimer(timer);
    }

    // Keeps wakeFd() readable while posted work is left for the next pass.
    void wakeIfWorkLeft() {
        bool left;
        {
            MutexLock guard(core_->mutex);
            left = !core_->tasks.empty();
        }
        if (left) {
            core_->wake();
        }
    }

    std::shared_ptr<LoopCore> core_;
    Mutex followMutex_;
    std::shared_ptr<Clock> followedClock_ MORVANE_GUARDED_BY(followMutex_);
    Clock::Subscription followedSubscription_ MORVANE_GUARDED_BY(followMutex_);
};

RunLoopImpl& mainLoopImpl() {
    // Never destroyed: tasks may be posted to it during static destruction.
    static RunLoopImpl* loop = new RunLoopImpl();
    return *loop;
}

}  // namespace

RunLoop& RunLoop::main() {
    return mainLoopImpl();
}

bool RunLoop::isMainThread() {
    return mainLoopThread.load() == std::this_thread::get_id();
}

namespace {

// The run loops of the threads other than the main one, one per thread,
// kept as the thread's value of this key: freed when the thread ends, also
// one made again while the thread's other storage was being destroyed
// (the key's destructor runs last, and again for values set meanwhile).
pthread_key_t threadLoopKey() {
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        const int error =
            pthread_key_create(&made, [](void* loop) { delete static_cast<RunLoopImpl*>(loop); });
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), "pthread_key_create");
        }
        return made;
    }();
    return key;
}

}  // namespace

RunLoop& RunLoop::current() {
    if (isMainThread()) {
        return main();
    }
    const pthread_key_t key = threadLoopKey();
    auto* loop = static_cast<RunLoopImpl*>(pthread_getspecific(key));
    if (loop == nullptr) {
        loop = new RunLoopImpl();
        pthread_setspecific(key, loop);
    }
    return *loop;
}

}  // namespace morvane::platform
