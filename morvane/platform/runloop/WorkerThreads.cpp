#include "morvane/platform/runloop/WorkerThreads.h"

#include <pthread.h>

#include <thread>
#include <utility>

namespace morvane::platform {

WorkerThreads::WorkerThreads(std::string name, Limits limits)
    : name_(std::move(name)), limits_(limits) {}

bool WorkerThreads::submit(Job job) {
    {
        MutexLock guard(mutex_);
        jobs_.push_back(std::move(job));
        // Every idle thread will take one job; start a thread for the rest.
        if (jobs_.size() <= idle_ || threads_ >= limits_.maxThreads) {
            available_.notify_one();
            return true;
        }
        ++threads_;
        ++started_;
    }
    try {
        std::thread([this] { work(); }).detach();
        return true;
    } catch (...) {
        Job dropped;
        {
            MutexLock guard(mutex_);
            --threads_;
            if (threads_ > 0) {
                // The job stays queued for the threads that exist.
                available_.notify_one();
                return true;
            }
            dropped = std::move(jobs_.back());
            jobs_.pop_back();
        }
        // What it captured goes outside the lock.
        return false;
    }
}

std::size_t WorkerThreads::threads() const {
    MutexLock guard(mutex_);
    return threads_;
}

std::size_t WorkerThreads::idleThreads() const {
    MutexLock guard(mutex_);
    return idle_;
}

std::size_t WorkerThreads::threadsStarted() const {
    MutexLock guard(mutex_);
    return started_;
}

void WorkerThreads::work() {
    pthread_setname_np(pthread_self(), name_.c_str());
    UniqueLock lock(mutex_);
    for (;;) {
        while (jobs_.empty()) {
            ++idle_;
            const auto hasJob = [this]() MORVANE_REQUIRES(mutex_) { return !jobs_.empty(); };
            // The first `keptIdle` idle threads wait as long as it takes;
            // one beyond them ends unless work comes within `idleExit`, or
            // the others have meanwhile gone back to work.
            bool got = true;
            if (idle_ <= limits_.keptIdle) {
                available_.wait(lock.native(), hasJob);
            } else {
                got = available_.wait_for(lock.native(), limits_.idleExit, hasJob);
            }
            --idle_;
            if (!got && idle_ >= limits_.keptIdle) {
                --threads_;
                return;
            }
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what it captured goes before the lock is taken
        lock.lock();
    }
}

}  // namespace morvane::platform
