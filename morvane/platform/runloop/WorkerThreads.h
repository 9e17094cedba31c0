#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "morvane/platform/core/Mutex.h"

namespace morvane::platform {

// Threads that run jobs and then wait for the next one: the pool behind the
// dispatch queues and the one that carries the network clients' work. A job
// that finds no idle thread starts a new one (up to `maxThreads`; beyond
// that it waits for a thread to come free), so jobs that block never hold up
// the others. Up to `keptIdle` idle threads wait for work without end: the
// threads a sale needs are there for the next sale, however long the host
// waits between them. Idle threads beyond those end after `idleExit`.
//
// Threads are detached and a pool must never be destroyed (its users keep it
// for the process, never freed), so nothing is joined and nothing is torn
// down under a running job at exit. Internal to the run loop and the network
// clients.
class WorkerThreads {
  public:
    struct Limits {
        std::size_t maxThreads;
        std::size_t keptIdle;
        std::chrono::milliseconds idleExit;
    };
    using Job = std::function<void()>;

    // `name` names the threads (at most 15 characters).
    WorkerThreads(std::string name, Limits limits);
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Queues `job` for a thread. False, with nothing queued, when the pool
    // has no thread and cannot start one.
    bool submit(Job job) MORVANE_EXCLUDES(mutex_);

    // Threads alive now, those of them waiting for work, and the threads
    // started since the pool was made.
    std::size_t threads() const MORVANE_EXCLUDES(mutex_);
    std::size_t idleThreads() const MORVANE_EXCLUDES(mutex_);
    std::size_t threadsStarted() const MORVANE_EXCLUDES(mutex_);

  private:
    ~WorkerThreads() = default;
    // Runs the jobs, without the lock held.
    void work() MORVANE_EXCLUDES(mutex_);

    const std::string name_;
    const Limits limits_;
    mutable Mutex mutex_;
    std::condition_variable available_;
    std::deque<Job> jobs_ MORVANE_GUARDED_BY(mutex_);
    std::size_t idle_ MORVANE_GUARDED_BY(mutex_) = 0;
    std::size_t threads_ MORVANE_GUARDED_BY(mutex_) = 0;
    std::size_t started_ MORVANE_GUARDED_BY(mutex_) = 0;
};

}  // namespace morvane::platform
