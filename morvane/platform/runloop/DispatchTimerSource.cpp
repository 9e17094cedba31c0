#include "morvane/platform/runloop/DispatchTimerSource.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "morvane/platform/core/Mutex.h"

namespace morvane::platform {

namespace {

class TimerService;

// The state of one timer source. Guarded by its service's mutex, which
// `mutex` names. Code that locks the service's mutex tells the analysis, with
// assertHeld(), that this one is held too: it cannot see that the two names
// are one mutex.
struct SourceState {
    explicit SourceState(Mutex& serviceMutex) : mutex(serviceMutex) {}

    Mutex& mutex;
    // Set before the source is shared, then only read.
    std::shared_ptr<DispatchQueue> queue;
    Clock::SteadyTime start;
    Clock::Duration interval;
    std::uint64_t id = 0;

    // Index k of the next mark (start + k * interval) not yet delivered.
    std::int64_t nextMark MORVANE_GUARDED_BY(mutex) = 1;
    int suspendCount MORVANE_GUARDED_BY(mutex) = 1;  // created suspended
    bool cancelled MORVANE_GUARDED_BY(mutex) = false;
    // A fire was handed to the queue and has not returned yet.
    bool fireInFlight MORVANE_GUARDED_BY(mutex) = false;
    // A mark passed while a fire was in flight or before a queued fire ran
    // while suspended: delivered once the handler can run again.
    bool pendingFire MORVANE_GUARDED_BY(mutex) = false;
    // Whether the service waits for this source's next mark.
    bool armed MORVANE_GUARDED_BY(mutex) = false;
    std::shared_ptr<const std::function<void()>> handler MORVANE_GUARDED_BY(mutex);

    Clock::SteadyTime markTime(std::int64_t k) const { return start + interval * k; }
};

// Waits for the marks of every source that reads one clock: one thread, on
// that clock's waitUntil, for the earliest armed mark. The thread starts when
// a source is first armed. The real clock's service is kept for the process
// and its thread waits, idle, for the next armed source (every sale arms the
// confirmation timer anew); a service of another clock (a test's) ends its
// thread when no source is armed.
class TimerService : public std::enable_shared_from_this<TimerService> {
  public:
    explicit TimerService(std::shared_ptr<Clock> clock)
        : clock_(std::move(clock)), kept_(clock_ == Clock::system()) {}

    static std::shared_ptr<TimerService> forClock(const std::shared_ptr<Clock>& clock) {
        struct Registry {
            Mutex mutex;
            std::map<const Clock*, std::weak_ptr<TimerService>> services MORVANE_GUARDED_BY(mutex);
            std::shared_ptr<TimerService> kept MORVANE_GUARDED_BY(mutex);
        };
        // Never destroyed: sources may be released during static destruction.
        static auto* registry = new Registry();
        MutexLock guard(registry->mutex);
        for (auto it = registry->services.begin(); it != registry->services.end();) {
            it = it->second.expired() ? registry->services.erase(it) : std::next(it);
        }
        auto& slot = registry->services[clock.get()];
        auto service = slot.lock();
        if (!service) {
            service = std::make_shared<TimerService>(clock);
            slot = service;
            if (service->kept_) {
                // The real clock's service lasts as long as the process.
                registry->kept = service;
            }
        }
        return service;
    }

    const std::shared_ptr<Clock>& clock() const { return clock_; }

    Mutex mutex;

    // (Dis)arming wakes the service thread to re-plan.
    void arm(const std::shared_ptr<SourceState>& source) MORVANE_REQUIRES(mutex, source->mutex) {
        if (!source->armed) {
            source->armed = true;
            armed_.emplace(source->id, source);
        }
        changed();
    }

    void disarm(SourceState& source) MORVANE_REQUIRES(mutex, source.mutex) {
        if (source.armed) {
            source.armed = false;
            armed_.erase(source.id);
            changed();
        }
    }

  private:
    void changed() MORVANE_REQUIRES(mutex) {
        ++generation_;
        if (!threadRunning_ && !armed_.empty()) {
            threadRunning_ = true;
            std::thread([self = shared_from_this()] { self->serve(); }).detach();
        }
        changedCv_.notify_all();
    }

    void serve() MORVANE_EXCLUDES(mutex);

    std::shared_ptr<Clock> clock_;
    const bool kept_;
    std::condition_variable changedCv_;
    std::map<std::uint64_t, std::shared_ptr<SourceState>> armed_ MORVANE_GUARDED_BY(mutex);
    std::uint64_t generation_ MORVANE_GUARDED_BY(mutex) = 0;
    bool threadRunning_ MORVANE_GUARDED_BY(mutex) = false;

    friend struct Dispatcher;
};

// Hands fires to their queues after the service's mutex is released.
struct Dispatcher {
    std::vector<std::pair<std::shared_ptr<TimerService>, std::shared_ptr<SourceState>>> fires;

    void flush() {
        for (auto& fire : fires) {
            auto queue = fire.second->queue;
            queue->async(
                [service = fire.first, source = fire.second] { runFire(*service, source); });
        }
        fires.clear();
    }

    // The mark (or a pending fire) is due: hand one fire to the queue unless
    // one is in flight, in which case it follows when that one returns.
    void deliver(const std::shared_ptr<TimerService>& service,
                 const std::shared_ptr<SourceState>& source) MORVANE_REQUIRES(source->mutex) {
        if (source->fireInFlight) {
            source->pendingFire = true;
            return;
        }
        source->pendingFire = false;
        source->fireInFlight = true;
        fires.emplace_back(service, source);
    }

    // Moves the source's next mark past `now`; true when one or more marks
    // had passed.
    static bool skipPassedMarks(SourceState& source, Clock::SteadyTime now)
        MORVANE_REQUIRES(source.mutex) {
        if (source.markTime(source.nextMark) > now) {
            return false;
        }
        source.nextMark = (now - source.start) / source.interval + 1;
        return true;
    }

    // Runs the handler, without the lock held.
    static void runFire(TimerService& service, const std::shared_ptr<SourceState>& source)
        MORVANE_EXCLUDES(service.mutex, source->mutex) {
        std::shared_ptr<const std::function<void()>> handler;
        {
            MutexLock guard(service.mutex);
            source->mutex.assertHeld();  // the service's mutex (see SourceState)
            if (source->cancelled) {
                source->fireInFlight = false;
                return;
            }
            if (source->suspendCount > 0) {
                // Suspended before this fire ran: keep it for the resume.
                source->fireInFlight = false;
                source->pendingFire = true;
                return;
            }
            handler = source->handler;
        }
        if (handler && *handler) {
            (*handler)();
        }
        handler.reset();
        Dispatcher again;
        {
            MutexLock guard(service.mutex);
            source->mutex.assertHeld();  // the service's mutex (see SourceState)
            source->fireInFlight = false;
            if (source->pendingFire && !source->cancelled && source->suspendCount == 0) {
                again.deliver(service.shared_from_this(), source);
            }
        }
        again.flush();
    }
};

void TimerService::serve() {
    pthread_setname_np(pthread_self(), "morvane-timer");
    UniqueLock lock(mutex);
    for (;;) {
        if (armed_.empty()) {
            if (!kept_) {
                threadRunning_ = false;
                return;
            }
            changedCv_.wait(lock.native(),
                            [this]() MORVANE_REQUIRES(mutex) { return !armed_.empty(); });
        }
        Clock::SteadyTime earliest = Clock::SteadyTime::max();
        for (const auto& entry : armed_) {
            const SourceState& source = *entry.second;
            source.mutex.assertHeld();  // the service's mutex (see SourceState)
            earliest = std::min(earliest, source.markTime(source.nextMark));
        }
        const auto seen = generation_;
        // The clock calls the predicate with the lock held.
        clock_->waitUntil(lock.native(), changedCv_, earliest,
                          [this, seen]() MORVANE_REQUIRES(mutex) { return generation_ != seen; });
        const auto now = clock_->steadyNow();
        Dispatcher dispatcher;
        auto self = shared_from_this();
        for (const auto& entry : armed_) {
            const auto& source = entry.second;
            source->mutex.assertHeld();  // the service's mutex (see SourceState)
            if (Dispatcher::skipPassedMarks(*source, now)) {
                dispatcher.deliver(self, source);
            }
        }
        if (!dispatcher.fires.empty()) {
            lock.unlock();
            dispatcher.flush();
            lock.lock();
        }
    }
}

class DispatchTimerSourceImpl final : public DispatchTimerSource {
  public:
    DispatchTimerSourceImpl(std::shared_ptr<DispatchQueue> queue, Clock::Duration interval,
                            std::shared_ptr<Clock> clock)
        : service_(TimerService::forClock(clock ? clock : Clock::shared())),
          source_(std::make_shared<SourceState>(service_->mutex)) {
        static std::atomic<std::uint64_t> nextId{0};
        source_->queue = queue ? std::move(queue) : DispatchQueue::global();
        source_->interval = interval > Clock::Duration::zero() ? interval : Clock::Duration{1};
        source_->id = nextId++;
        source_->start = service_->clock()->steadyNow();
    }

    ~DispatchTimerSourceImpl() override { cancel(); }

    void setEventHandler(std::function<void()> handler) override MORVANE_EXCLUDES(service_->mutex) {
        auto shared = std::make_shared<const std::function<void()>>(std::move(handler));
        {
            MutexLock guard(service_->mutex);
            source_->mutex.assertHeld();  // the service's mutex (see SourceState)
            if (source_->cancelled) {
                return;
            }
            shared.swap(source_->handler);
        }
        // The previous handler is released here, outside the lock.
    }

    void resume() override MORVANE_EXCLUDES(service_->mutex) {
        Dispatcher dispatcher;
        {
            MutexLock guard(service_->mutex);
            source_->mutex.assertHeld();  // the service's mutex (see SourceState)
            if (source_->cancelled || source_->suspendCount == 0) {
                return;
            }
            if (--source_->suspendCount > 0) {
                return;
            }
            // Marks passed while suspended (and a fire held back by the
            // suspension) make one fire at once; later marks stay where
            // they were, counted from creation.
            const bool missed =
                Dispatcher::skipPassedMarks(*source_, service_->clock()->steadyNow());
            if (missed || source_->pendingFire) {
                dispatcher.deliver(service_, source_);
            }
            service_->arm(source_);
        }
        dispatcher.flush();
    }

    void suspend() override MORVANE_EXCLUDES(service_->mutex) {
        MutexLock guard(service_->mutex);
        source_->mutex.assertHeld();  // the service's mutex (see SourceState)
        if (source_->cancelled) {
            return;
        }
        if (source_->suspendCount++ == 0) {
            service_->disarm(*source_);
        }
    }

    void cancel() override MORVANE_EXCLUDES(service_->mutex) {
        std::shared_ptr<const std::function<void()>> handler;
        {
            MutexLock guard(service_->mutex);
            source_->mutex.assertHeld();  // the service's mutex (see SourceState)
            if (source_->cancelled) {
                return;
            }
            source_->cancelled = true;
            source_->pendingFire = false;
            service_->disarm(*source_);
            // Releasing the handler breaks cycles through what it captured.
            handler.swap(source_->handler);
        }
    }

    bool isCancelled() const override MORVANE_EXCLUDES(service_->mutex) {
        MutexLock guard(service_->mutex);
        source_->mutex.assertHeld();  // the service's mutex (see SourceState)
        return source_->cancelled;
    }

  private:
    std::shared_ptr<TimerService> service_;
    std::shared_ptr<SourceState> source_;
};

}  // namespace

std::shared_ptr<DispatchTimerSource> DispatchTimerSource::create(
    std::shared_ptr<DispatchQueue> queue, Clock::Duration interval, std::shared_ptr<Clock> clock) {
    return std::make_shared<DispatchTimerSourceImpl>(std::move(queue), interval, std::move(clock));
}

}  // namespace morvane::platform
