/*
 * Tests where queued tasks run, in what order, and how many at once. Tasks report through a small
 * locked collector, and the test blocks on it until enough results are in, so most checks need no
 * sleeping. Tasks that must overlap meet at a rendezvous that only opens when all have arrived.
 * Tasks capture the test's locals by reference, so a test has to wait for its last task before it
 * returns. Every wait has a real-time limit, which turns a hang into a failed check.
 */
#include "morvane/platform/runloop/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/RunLoop.h"

using namespace std::chrono_literals;
using morvane::platform::DispatchQueue;
using morvane::platform::Mutex;
using morvane::platform::MutexLock;
using morvane::platform::QualityOfService;
using morvane::platform::RunLoop;
using morvane::platform::UniqueLock;

namespace {

constexpr auto kGuard = 10s;  // real-time guard against a hang, never reached when all is well

// Lets `count` tasks wait for each other: each arrives and blocks until all
// have arrived, which succeeds only if they all run at the same time.
class Rendezvous {
  public:
    explicit Rendezvous(int count) : expected_(count) {}
    // Returns what the condition says at the end: true once all have arrived, false if the guard
    // time ran out first. The count is never reset, so one object serves a single meeting.
    bool arriveAndWait() {
        UniqueLock lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        return cv_.wait_for(lock.native(), kGuard,
                            [&]() MORVANE_REQUIRES(mutex_) { return arrived_ >= expected_; });
    }

  private:
    Mutex mutex_;
    std::condition_variable cv_;
    int arrived_ MORVANE_GUARDED_BY(mutex_) = 0;
    const int expected_;
};

// Collects results from pool threads and lets the test wait for them.
template <typename T>
class Results {
  public:
    // Notifies under the lock: the waiter may destroy this object as soon as
    // it sees the value.
    void add(T value) {
        MutexLock guard(mutex_);
        values_.push_back(std::move(value));
        cv_.notify_all();
    }
    // Counts all values ever added, not just new ones. It returns a copy made under the lock, and
    // after a timeout that copy is shorter than asked for, so callers check its size.
    std::vector<T> waitFor(std::size_t count) {
        UniqueLock lock(mutex_);
        cv_.wait_for(lock.native(), kGuard,
                     [&]() MORVANE_REQUIRES(mutex_) { return values_.size() >= count; });
        return values_;
    }

  private:
    Mutex mutex_;
    std::condition_variable cv_;
    std::vector<T> values_ MORVANE_GUARDED_BY(mutex_);
};

}  // namespace

// The sending thread has already ended when the loop is pumped, so the task must survive its
// sender. Nothing else pumps the main loop here, which is why plain variables are enough.
TEST(DispatchQueueTest, MainQueueRunsItsTasksOnTheThreadPumpingTheMainLoop) {
    std::thread::id ranOn;
    bool wasMain = false;
    std::thread([&] {
        DispatchQueue::main()->async([&] {
            ranOn = std::this_thread::get_id();
            wasMain = RunLoop::isMainThread();
        });
    }).join();
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return wasMain; }, kGuard));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(DispatchQueueTest, GlobalQueuesRunOnPoolThreadsThatAreNotTheMainThread) {
    Results<bool> results;
    for (auto qos :
         {QualityOfService::UserInteractive, QualityOfService::UserInitiated,
          QualityOfService::Default, QualityOfService::Utility, QualityOfService::Background}) {
        const auto caller = std::this_thread::get_id();
        // The caller's id is captured by value because the variable is gone after this loop round,
        // possibly before the task runs.
        DispatchQueue::global(qos)->async([&results, caller] {
            results.add(!RunLoop::isMainThread() && std::this_thread::get_id() != caller);
        });
    }
    const auto values = results.waitFor(5);
    ASSERT_EQ(values.size(), 5u);
    for (bool offMain : values) {
        EXPECT_TRUE(offMain);
    }
}

TEST(DispatchQueueTest, SerialQueueKeepsOrderAndNeverOverlaps) {
    auto queue = DispatchQueue::create("test.serial");
    EXPECT_EQ(queue->label(), "test.serial");
    constexpr int kTasks = 2000;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> order;  // touched only by the queue's tasks
    Results<int> done;
    for (int i = 0; i < kTasks; ++i) {
        queue->async([&, i] {
            // fetch_add() returns the old value, so anything but 0 means another task is between
            // its add and its subtract right now.
            if (running.fetch_add(1) != 0) {
                overlapped = true;
            }
            order.push_back(i);
            if (i % 100 == 0) {
                // Gives up the processor inside the counted stretch, in 20 of the 2000 tasks, to
                // give a second thread a good chance to show an overlap.
                std::this_thread::yield();
            }
            running.fetch_sub(1);
            if (i == kTasks - 1) {
                done.add(i);
            }
        });
    }
    // Only the last task reports. As the queue is serial, all earlier ones are done by then, and
    // the collector's mutex makes their writes to the unlocked vector visible here.
    ASSERT_EQ(done.waitFor(1).size(), 1u);
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_EQ(order[i], i);
    }
}

TEST(DispatchQueueTest, SerialQueueRunsATaskAddedFromItsOwnTaskAfterIt) {
    auto queue = DispatchQueue::create("test.serial.nested");
    Results<int> order;
    queue->async([&] {
        // The inner task must be queued, not run on the spot: run in place it would add 2 before
        // 1.
        queue->async([&] { order.add(2); });
        order.add(1);
    });
    EXPECT_EQ(order.waitFor(2), (std::vector<int>{1, 2}));
}

TEST(DispatchQueueTest, SerialQueueOutlivesItsLastReferenceUntilItsTasksRan) {
    Results<int> ran;
    {
        // The test's only reference goes at the end of this block, when tasks may still be
        // waiting. The queue itself has to stay alive until all ten have run.
        auto queue = DispatchQueue::create("test.serial.released");
        for (int i = 0; i < 10; ++i) {
            queue->async([&, i] { ran.add(i); });
        }
    }
    EXPECT_EQ(ran.waitFor(10).size(), 10u);
}

TEST(DispatchQueueTest, PoolGrowsWhileItsTasksBlock) {
    // Every task blocks until all have started: this only ends if the pool
    // gives each its own thread.
    constexpr int kBlocked = 24;
    Rendezvous rendezvous(kBlocked);
    Results<bool> results;
    for (int i = 0; i < kBlocked; ++i) {
        // With fewer than 24 threads some tasks would never start, the others would wait out the
        // guard time and report false.
        DispatchQueue::global()->async([&] { results.add(rendezvous.arriveAndWait()); });
    }
    const auto values = results.waitFor(kBlocked);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kBlocked));
    for (bool met : values) {
        EXPECT_TRUE(met);
    }
}

TEST(DispatchQueueTest, CreatedConcurrentQueueRunsItsTasksAtTheSameTime) {
    // The second argument makes the queue concurrent. On a serial queue the first of the four
    // would block alone until the guard time ended.
    auto queue = DispatchQueue::create("test.concurrent", true);
    EXPECT_EQ(queue->label(), "test.concurrent");
    Rendezvous rendezvous(4);
    Results<bool> results;
    for (int i = 0; i < 4; ++i) {
        queue->async([&] { results.add(rendezvous.arriveAndWait()); });
    }
    const auto values = results.waitFor(4);
    ASSERT_EQ(values.size(), 4u);
    for (bool met : values) {
        EXPECT_TRUE(met);
    }
}

TEST(DispatchQueueTest, SerialQueuesDoNotHoldEachOtherUp) {
    // One serial queue blocked on a task does not stop another one.
    auto blocked = DispatchQueue::create("test.blocked");
    auto other = DispatchQueue::create("test.other");
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    blocked->async([&] {
        std::unique_lock lock(mutex);
        // The time limit keeps a failed test from blocking this pool thread for good.
        cv.wait_for(lock, kGuard, [&] { return release; });
    });
    Results<int> ran;
    other->async([&] { ran.add(1); });
    // This result has to come in before the release below, so it shows that the second queue did
    // not wait for the first.
    EXPECT_EQ(ran.waitFor(1).size(), 1u);
    {
        std::lock_guard guard(mutex);
        release = true;
    }
    cv.notify_all();
    Results<int> after;
    // Shows that the queue goes on after the blocked task. It also makes the test wait until that
    // task has let go of the mutex, the condition variable and the flag, which are all locals of
    // this test.
    blocked->async([&] { after.add(1); });
    EXPECT_EQ(after.waitFor(1).size(), 1u);
}
