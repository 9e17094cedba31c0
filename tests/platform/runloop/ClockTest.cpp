/*
 * Tests the clocks that waits and timers run on, mostly through a fake clock whose time moves only
 * when a test advances it. The timeout tests fix a deadline first, start a thread that blocks on
 * it, advance in steps that stop just short and count each step, then make the last step. The
 * thread notes the count and the fake time when its wait returns, so the result does not depend on
 * when the thread got going. The system clock tests use short real deadlines and check only that a
 * wait is not too short. The shared clock is state of the whole process, so those tests end by
 * setting it to null, which brings the system clock back.
 */
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/FakeClock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using morvane::platform::Clock;
using morvane::platform::FakeClock;

namespace {

// A wait on another thread whose end the test observes: `phase` is the number
// of advances the test had made when the wait returned, and `at` the fake
// steady time then. Together they show that the wait ended on exactly the
// advance that reached its deadline, not before.
struct ObservedWait {
    // Guards only the wait itself, as the clock's waitUntil() needs a lock and a condition
    // variable.
    std::mutex mutex;
    std::condition_variable cv;
    // Atomic because the waiter may read it while the test is still counting. The fields below are
    // plain, since the test reads them only after join().
    std::atomic<int> phase{0};
    int endedInPhase = -1;
    Clock::SteadyTime endedAt{};
    // Starts as true so that a result never stored cannot pass for a timeout, which is false.
    bool result = true;
};

}  // namespace

TEST(FakeClockTest, StandsStillAndMovesOnlyWhenAdvanced) {
    FakeClock clock;
    EXPECT_EQ(clock.wallNow(), std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + 12h);
    const auto wall = clock.wallNow();
    const auto steady = clock.steadyNow();
    // Real time passes here and must not leak into either fake reading.
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(clock.wallNow(), wall);
    EXPECT_EQ(clock.steadyNow(), steady);

    clock.advance(1500ms);
    EXPECT_EQ(clock.wallNow() - wall, 1500ms);
    EXPECT_EQ(clock.steadyNow() - steady, 1500ms);

    clock.advance(-10s);  // never backwards
    EXPECT_EQ(clock.steadyNow() - steady, 1500ms);

    // The wall time is set outright, not added to: it was 1.5 s past the start and becomes exactly
    // 24 h past it. The steady time must ignore the jump, or deadlines built on it would shift.
    const auto otherWall = FakeClock::defaultWallStart() + 24h;
    clock.setWall(otherWall);
    EXPECT_EQ(clock.wallNow(), otherWall);
    EXPECT_EQ(clock.steadyNow() - steady, 1500ms);
}

// The four short steps add up to 3 s + 6 s + 999 ms + 999999 ns = 9.999999999 s, one nanosecond
// short of the 10 s deadline. The predicate is always false, so only the deadline can end the
// wait.
TEST(FakeClockTest, WaitWakesOnAdvanceAndTimesOutExactlyAtTheDeadline) {
    auto clock = std::make_shared<FakeClock>();
    const auto deadline = clock->steadyNow() + 10s;
    ObservedWait wait;
    std::thread waiter([&] {
        std::unique_lock lock(wait.mutex);
        const bool result = clock->waitUntil(lock, wait.cv, deadline, [] { return false; });
        wait.endedInPhase = wait.phase.load();
        wait.endedAt = clock->steadyNow();
        wait.result = result;
    });
    // Each advance short of the deadline wakes the waiter, which must wait on.
    for (Clock::Duration step : {Clock::Duration{3s}, Clock::Duration{6s}, Clock::Duration{999ms},
                                 Clock::Duration{999999ns}}) {
        clock->advance(step);
        // Counted after the step, so the count is 4 before the last advance begins. A wait that
        // ends on that advance must therefore read 4, even if the thread started late.
        ++wait.phase;
    }
    clock->advance(1ns);  // reaches the deadline exactly
    waiter.join();
    EXPECT_FALSE(wait.result);
    EXPECT_EQ(wait.endedInPhase, 4);
    EXPECT_EQ(wait.endedAt, deadline);
}

TEST(FakeClockTest, WaitEndsWhenThePredicateHoldsWithoutAnyAdvance) {
    auto clock = std::make_shared<FakeClock>();
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    auto result = std::async(std::launch::async, [&] {
        std::unique_lock lock(mutex);
        // The hour can never run out because nobody advances this clock, so a true result can only
        // come from the predicate.
        return clock->waitUntil(lock, cv, clock->steadyNow() + 1h, [&] { return ready; });
    });
    {
        // The flag is changed under the waiter's mutex. Otherwise the change and the notify could
        // both fall between the waiter's check and its going to sleep, and the wake-up would be
        // lost.
        std::lock_guard guard(mutex);
        ready = true;
    }
    cv.notify_all();
    EXPECT_TRUE(result.get());
}

TEST(FakeClockTest, WaitWithADeadlineAlreadyPassedReturnsAtOnce) {
    FakeClock clock;
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    // A deadline equal to the current time already counts as reached, so this returns although no
    // one will ever advance the clock.
    EXPECT_FALSE(clock.waitUntil(lock, cv, clock.steadyNow(), [] { return false; }));
    // The predicate decides the result even when the deadline is a second in the past. As with a
    // condition variable, the lock is held again on return.
    EXPECT_TRUE(clock.waitUntil(lock, cv, clock.steadyNow() - 1s, [] { return true; }));
    EXPECT_TRUE(lock.owns_lock());
}

TEST(FakeClockTest, ManyWaitersAllWakeOnOneAdvance) {
    auto clock = std::make_shared<FakeClock>();
    std::mutex mutex;
    std::condition_variable cv;
    // One deadline is taken before any thread starts. A thread that gets going only after the
    // advance finds it reached and still returns false, so the test needs no start signal.
    const auto deadline = clock->steadyNow() + 30s;
    std::vector<std::future<bool>> results;
    for (int i = 0; i < 8; ++i) {
        results.push_back(std::async(std::launch::async, [&] {
            std::unique_lock lock(mutex);
            // All eight share one mutex, so a wait has to give it up while blocked or the others
            // could not even enter.
            return clock->waitUntil(lock, cv, deadline, [] { return false; });
        }));
    }
    clock->advance(30s);
    for (auto& result : results) {
        EXPECT_FALSE(result.get());
    }
}

TEST(FakeClockTest, PollWakesOnAdvanceAndTimesOutExactlyAtTheDeadline) {
    auto clock = std::make_shared<FakeClock>();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const auto deadline = clock->steadyNow() + 1s;
    std::atomic<int> phase{0};
    int endedInPhase = -1;
    Clock::SteadyTime endedAt{};
    // Neither a timeout (0) nor the usual error value (-1), so a result that was never stored is
    // told apart from both.
    int result = -2;
    std::thread poller([&] {
        struct pollfd fd {
            pipeFds[0], POLLIN, 0
        };
        result = clock->pollUntil(&fd, 1, deadline);
        endedInPhase = phase.load();
        endedAt = clock->steadyNow();
    });
    // 300 + 600 + 99 = 999 ms, so the poll must sleep on through three advances. The last
    // millisecond reaches the deadline with the count at 3.
    for (auto step : {300ms, 600ms, 99ms}) {
        clock->advance(step);
        ++phase;
    }
    clock->advance(1ms);
    poller.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(endedInPhase, 3);
    EXPECT_EQ(endedAt, deadline);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(FakeClockTest, PollReportsAReadyDescriptorWithoutAnyAdvance) {
    auto clock = std::make_shared<FakeClock>();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    auto result = std::async(std::launch::async, [&] {
        // The write end asks for no events and must come back with none. It stands first so that
        // the test also shows the report landing on the right entry, and the count of 1 covers
        // only the read end.
        struct pollfd fds[2] = {{pipeFds[1], 0, 0}, {pipeFds[0], POLLIN, 0}};
        const int ready = clock->pollUntil(fds, 2, clock->steadyNow() + 1h);
        EXPECT_EQ(fds[0].revents, 0);
        EXPECT_TRUE(fds[1].revents & POLLIN);
        return ready;
    });
    clock->advance(1s);  // a wake-up that finds nothing to report
    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    EXPECT_EQ(result.get(), 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(FakeClockTest, SubscriptionEndsWhenItsLastCopyGoes) {
    FakeClock clock;
    std::atomic<int> calls{0};
    auto subscription = clock.onAdvance([&] { ++calls; });
    auto copy = subscription;
    clock.advance(1s);
    // Setting the wall time also calls the listeners, hence two calls after one advance.
    clock.setWall(FakeClock::defaultWallStart());
    EXPECT_EQ(calls.load(), 2);
    // The copy still holds the subscription, so the next advance is counted as the third call.
    // Only dropping the copy ends it.
    subscription.reset();
    clock.advance(1s);
    EXPECT_EQ(calls.load(), 3);
    copy.reset();
    clock.advance(1s);
    EXPECT_EQ(calls.load(), 3);
}

TEST(FakeClockTest, ListenerMayDropItsOwnSubscription) {
    FakeClock clock;
    int calls = 0;
    Clock::Subscription subscription;
    // The listener captures the variable by reference because the subscription does not exist
    // until onAdvance() returns. The reset then happens while the clock is in the middle of
    // calling this very listener.
    subscription = clock.onAdvance([&] {
        ++calls;
        subscription.reset();
    });
    clock.advance(1s);
    clock.advance(1s);
    EXPECT_EQ(calls, 1);
}

TEST(SystemClockTest, PollTimesOutNoEarlierThanTheDeadline) {
    auto clock = Clock::system();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    struct pollfd fd {
        pipeFds[0], POLLIN, 0
    };
    // A deadline in the past gives a plain timeout instead of a negative wait, which poll() would
    // take as endless.
    EXPECT_EQ(clock->pollUntil(&fd, 1, clock->steadyNow() - 1s), 0);
    const auto deadline = clock->steadyNow() + 20ms;
    EXPECT_EQ(clock->pollUntil(&fd, 1, deadline), 0);
    // poll() counts in whole milliseconds, so a remaining time rounded down would return early and
    // fail here.
    EXPECT_GE(clock->steadyNow(), deadline);

    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    EXPECT_EQ(clock->pollUntil(&fd, 1, clock->steadyNow() + 1h), 1);
    EXPECT_TRUE(fd.revents & POLLIN);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(SystemClockTest, WaitTimesOutNoEarlierThanTheDeadline) {
    auto clock = Clock::system();
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    const auto deadline = clock->steadyNow() + 20ms;
    EXPECT_FALSE(clock->waitUntil(lock, cv, deadline, [] { return false; }));
    EXPECT_GE(clock->steadyNow(), deadline);
    EXPECT_TRUE(lock.owns_lock());
}

TEST(SharedClockTest, InstallsAndRestoresTheSharedClock) {
    EXPECT_EQ(Clock::shared(), Clock::system());
    auto fake = std::make_shared<FakeClock>();
    Clock::setShared(fake);
    EXPECT_EQ(Clock::shared(), fake);
    Clock::setShared(nullptr);
    EXPECT_EQ(Clock::shared(), Clock::system());
}

TEST(SharedClockTest, CanBeSwappedWhileOtherThreadsReadIt) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto clock = Clock::shared();
                // ASSERT_NE returns from the lambda only, so a failure ends this reader and the
                // test goes on to join it.
                ASSERT_NE(clock, nullptr);
                (void)clock->steadyNow();
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // Even rounds install a new fake clock and odd rounds null, ending on null at 1999. Each
        // swap can drop the last shared reference to the previous fake while a reader still uses
        // its own copy.
        Clock::setShared(i % 2 ? nullptr : std::make_shared<FakeClock>());
    }
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    Clock::setShared(nullptr);
}
