#include "morvane/platform/runloop/WorkerThreads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using morvane::platform::Mutex;
using morvane::platform::MutexLock;
using morvane::platform::UniqueLock;
using morvane::platform::WorkerThreads;

namespace {

constexpr auto kGuard = 10s;  // real-time guard against a hang, never reached when all is well

// Jobs that note their thread and block until released.
class Gate {
  public:
    void pass() {
        UniqueLock lock(mutex_);
        threads_.insert(std::this_thread::get_id());
        ++arrived_;
        cv_.notify_all();
        cv_.wait_for(lock.native(), kGuard, [&]() MORVANE_REQUIRES(mutex_) { return open_; });
        ++done_;
        cv_.notify_all();
    }
    bool waitArrived(int count) {
        UniqueLock lock(mutex_);
        return cv_.wait_for(lock.native(), kGuard,
                            [&]() MORVANE_REQUIRES(mutex_) { return arrived_ >= count; });
    }
    // Gives a job that should not start a moment to do so anyway.
    int arrivedAfterSettling() {
        UniqueLock lock(mutex_);
        const int seen = arrived_;
        cv_.wait_for(lock.native(), 30ms,
                     [&]() MORVANE_REQUIRES(mutex_) { return arrived_ > seen; });
        return arrived_;
    }
    void open() {
        MutexLock lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool waitDone(int count) {
        UniqueLock lock(mutex_);
        return cv_.wait_for(lock.native(), kGuard,
                            [&]() MORVANE_REQUIRES(mutex_) { return done_ >= count; });
    }
    std::size_t threads() {
        MutexLock lock(mutex_);
        return threads_.size();
    }

  private:
    Mutex mutex_;
    std::condition_variable cv_;
    std::set<std::thread::id> threads_ MORVANE_GUARDED_BY(mutex_);
    int arrived_ MORVANE_GUARDED_BY(mutex_) = 0;
    int done_ MORVANE_GUARDED_BY(mutex_) = 0;
    bool open_ MORVANE_GUARDED_BY(mutex_) = false;
};

// A pool is never destroyed; the tests keep theirs reachable.
WorkerThreads& newPool(WorkerThreads::Limits limits) {
    static std::vector<WorkerThreads*> pools;
    pools.push_back(new WorkerThreads("test-workers", limits));
    return *pools.back();
}

// Whether the pool settles to `count` threads, all of them waiting for work
// (those beyond the kept ones ending).
bool settlesTo(const WorkerThreads& pool, std::size_t count) {
    const auto settled = [&] { return pool.threads() == count && pool.idleThreads() == count; };
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (!settled() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
    }
    return settled();
}

TEST(WorkerThreadsTest, AThreadThatFinishedItsJobTakesTheNext) {
    auto& pool = newPool({.maxThreads = 8, .keptIdle = 1, .idleExit = 10s});
    Gate gate;
    gate.open();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.submit([&] { gate.pass(); }));
        ASSERT_TRUE(gate.waitDone(i + 1));
        // Back in its wait before the next job comes.
        ASSERT_TRUE(settlesTo(pool, 1));
    }
    EXPECT_EQ(gate.threads(), 1u);
    EXPECT_EQ(pool.threadsStarted(), 1u);
}

TEST(WorkerThreadsTest, BlockedJobsGetThreadsOfTheirOwnUpToTheLimit) {
    auto& pool = newPool({.maxThreads = 3, .keptIdle = 3, .idleExit = 10s});
    Gate gate;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pool.submit([&] { gate.pass(); }));
    }
    ASSERT_TRUE(gate.waitArrived(3));
    // The fourth waits for a thread to come free.
    EXPECT_EQ(gate.arrivedAfterSettling(), 3);
    EXPECT_EQ(pool.threadsStarted(), 3u);
    gate.open();
    EXPECT_TRUE(gate.waitDone(4));
    EXPECT_EQ(pool.threadsStarted(), 3u);
}

TEST(WorkerThreadsTest, IdleThreadsBeyondTheKeptOnesEndAndTheKeptOnesServeLaterJobs) {
    auto& pool = newPool({.maxThreads = 8, .keptIdle = 2, .idleExit = 20ms});
    Gate busy;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.submit([&] { busy.pass(); }));
    }
    ASSERT_TRUE(busy.waitArrived(5));
    busy.open();
    ASSERT_TRUE(busy.waitDone(5));
    EXPECT_TRUE(settlesTo(pool, 2));
    std::this_thread::sleep_for(60ms);  // three idle limits
    EXPECT_EQ(pool.threads(), 2u);

    // Long after the idle limit, the two kept threads take new work.
    Gate later;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.submit([&] { later.pass(); }));
    }
    ASSERT_TRUE(later.waitArrived(2));
    later.open();
    ASSERT_TRUE(later.waitDone(2));
    EXPECT_EQ(pool.threadsStarted(), 5u);
}

}  // namespace
