#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "platform/runloop/HostPump.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using morvane::platform::Clock;
using morvane::platform::FakeClock;
using morvane::platform::RunLoop;

namespace {

constexpr auto kGuard = 10s;  // real-time guard against a hang, never reached when all is well

// The loop of a thread that only owns it: the test drives it with runDue or
// runUntil from its own thread, so every test has a loop of its own.
class OwnedLoop {
  public:
    explicit OwnedLoop(std::shared_ptr<Clock> clock) {
        std::promise<RunLoop*> made;
        owner_ = std::thread([this, &made] {
            made.set_value(&RunLoop::current());
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return released_; });
        });
        loop_ = made.get_future().get();
        loop_->setClock(std::move(clock));
    }
    ~OwnedLoop() {
        {
            std::lock_guard guard(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        owner_.join();
    }
    RunLoop& operator*() { return *loop_; }
    RunLoop* operator->() { return loop_; }

  private:
    RunLoop* loop_ = nullptr;
    std::thread owner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

// A thread that runs its own loop with run() until the object goes.
class LoopThread {
  public:
    explicit LoopThread(std::shared_ptr<Clock> clock) {
        std::promise<RunLoop*> made;
        thread_ = std::thread([&made, clock] {
            auto& loop = RunLoop::current();
            loop.setClock(clock);
            made.set_value(&loop);
            loop.run();
        });
        loop_ = made.get_future().get();
        threadId_ = thread_.get_id();
    }
    ~LoopThread() {
        loop_->stop();
        thread_.join();
    }
    RunLoop& loop() { return *loop_; }
    std::thread::id threadId() const { return threadId_; }

    // Returns once the loop has run every task posted before.
    void sync() {
        std::promise<void> done;
        loop_->post([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(kGuard), std::future_status::ready);
    }

  private:
    RunLoop* loop_ = nullptr;
    std::thread thread_;
    std::thread::id threadId_;
};

// Counts calls and lets the test wait for a number of them.
class Counter {
  public:
    // Notifies under the lock: the waiter may destroy this object as soon as
    // it sees the count.
    void hit() {
        std::lock_guard guard(mutex_);
        ++count_;
        cv_.notify_all();
    }
    int count() {
        std::lock_guard guard(mutex_);
        return count_;
    }
    bool waitFor(int atLeast) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kGuard, [&] { return count_ >= atLeast; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (fds[0] >= 0) {
            ::close(fds[0]);
            fds[0] = -1;
        }
    }
    void closeWrite() {
        if (fds[1] >= 0) {
            ::close(fds[1]);
            fds[1] = -1;
        }
    }
    int readEnd() const { return fds[0]; }
    int writeEnd() const { return fds[1]; }
    int fds[2] = {-1, -1};
};

}  // namespace

// --- Tasks ---------------------------------------------------------------------

TEST(RunLoopTest, PostedTasksRunInOrderAndNeverOnThePostersStack) {
    OwnedLoop loop(std::make_shared<FakeClock>());
    std::vector<std::string> order;
    loop->post([&] {
        order.push_back("a");
        loop->post([&] { order.push_back("c"); });
        order.push_back("a-end");
    });
    loop->post([&] { order.push_back("b"); });
    EXPECT_TRUE(order.empty());
    // A pass runs the tasks that were queued when it began.
    EXPECT_EQ(loop->runDue(), 2u);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a-end", "b"}));
    EXPECT_EQ(loop->runDue(), 1u);
    EXPECT_EQ(order.back(), "c");
    EXPECT_EQ(loop->runDue(), 0u);
}

TEST(RunLoopTest, PostsFromManyThreadsAllRunInTheirThreadsOrder) {
    LoopThread loopThread(std::make_shared<FakeClock>());
    constexpr int kThreads = 8;
    constexpr int kPosts = 500;
    std::vector<std::vector<int>> seen(kThreads);  // touched only on the loop thread
    std::atomic<bool> offThread{false};
    Counter done;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                loopThread.loop().post([&, t, i] {
                    if (std::this_thread::get_id() != loopThread.threadId()) {
                        offThread = true;
                    }
                    seen[t].push_back(i);
                    done.hit();
                });
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    ASSERT_TRUE(done.waitFor(kThreads * kPosts));
    loopThread.sync();
    EXPECT_FALSE(offThread.load());
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPosts));
        for (int i = 0; i < kPosts; ++i) {
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
        }
    }
}

TEST(RunLoopTest, ATaskMayRunTheLoopAgainAndFindsTheLaterTasks) {
    OwnedLoop loop(std::make_shared<FakeClock>());
    std::vector<int> order;
    bool nestedResult = false;
    loop->post([&] {
        order.push_back(1);
        // Waits for task 3, which is queued behind this one.
        nestedResult = loop->runUntil([&] { return order.back() == 3; }, kGuard);
        order.push_back(4);
    });
    loop->post([&] { order.push_back(2); });
    loop->post([&] { order.push_back(3); });
    loop->post([&] { order.push_back(5); });
    EXPECT_TRUE(loop->runUntil([&] { return order.size() == 5; }, kGuard));
    EXPECT_TRUE(nestedResult);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(RunLoopTest, RunUntilStopsAsSoonAsThePredicateHoldsOrAtTheRealTimeout) {
    OwnedLoop loop(std::make_shared<FakeClock>());
    int ran = 0;
    for (int i = 0; i < 3; ++i) {
        loop->post([&] { ++ran; });
    }
    EXPECT_TRUE(loop->runUntil([&] { return ran == 1; }, kGuard));
    EXPECT_EQ(ran, 1);  // checked after every task: the rest stay queued
    EXPECT_FALSE(loop->runUntil([] { return false; }, 30ms));
    EXPECT_EQ(ran, 3);
}

TEST(RunLoopTest, StopEndsRunFromATaskOrFromAnotherThread) {
    OwnedLoop loop(std::make_shared<FakeClock>());
    int after = 0;
    loop->post([&] { loop->stop(); });
    loop->post([&] { ++after; });
    loop->run();
    EXPECT_EQ(after, 0);  // stop() ends the run after the task that called it

    std::thread stopper([&] { loop->post([&] { std::thread([&] { loop->stop(); }).join(); }); });
    loop->run();
    stopper.join();
    EXPECT_EQ(after, 1);
}

// --- Timers --------------------------------------------------------------------

TEST(RunLoopTest, OneShotTimerFiresOnceOnTheFakeScheduleAndOnlyWhileTheLoopRuns) {
    auto clock = std::make_shared<FakeClock>();
    OwnedLoop loop(clock);
    const auto start = clock->steadyNow();
    std::vector<Clock::Duration> fired;
    auto timer =
        loop->scheduleTimer(10s, false, [&] { fired.push_back(clock->steadyNow() - start); });
    Clock::SteadyTime deadline;
    ASSERT_TRUE(loop->nextDeadline(deadline));
    EXPECT_EQ(deadline, start + 10s);

    clock->advance(10s - 1ns);
    loop->runDue();
    EXPECT_TRUE(fired.empty());
    clock->advance(1ns);
    clock->advance(5s);  // due, but the loop is not running: nothing fires
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(loop->runDue(), 1u);
    EXPECT_EQ(fired, (std::vector<Clock::Duration>{15s}));
    EXPECT_FALSE(timer->isValid());
    clock->advance(1h);
    loop->runDue();
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_FALSE(loop->nextDeadline(deadline));
}

TEST(RunLoopTest, RepeatingTimerKeepsItsMarksAndCollapsesMissedOnes) {
    auto clock = std::make_shared<FakeClock>();
    OwnedLoop loop(clock);
    const auto start = clock->steadyNow();
    std::vector<Clock::Duration> fired;
    auto timer =
        loop->scheduleTimer(100ms, true, [&] { fired.push_back(clock->steadyNow() - start); });
    auto step = [&](Clock::Duration d) {
        clock->advance(d);
        loop->runDue();
    };
    step(99ms);
    step(1ms);    // mark 100
    step(130ms);  // mark 200, seen at 230
    step(320ms);  // marks 300..500 missed: one fire at 550
    step(49ms);   // 599: nothing
    step(1ms);    // mark 600
    EXPECT_EQ(fired, (std::vector<Clock::Duration>{100ms, 230ms, 550ms, 600ms}));
    EXPECT_TRUE(timer->isValid());
    timer->invalidate();
    step(1s);
    EXPECT_EQ(fired.size(), 4u);
}

TEST(RunLoopTest, RepeatingTimerMayInvalidateItselfWhileFiring) {
    auto clock = std::make_shared<FakeClock>();
    OwnedLoop loop(clock);
    int fires = 0;
    std::shared_ptr<RunLoop::Timer> timer;
    timer = loop->scheduleTimer(1s, true, [&] {
        if (++fires == 2) {
            timer->invalidate();
        }
    });
    for (int i = 0; i < 5; ++i) {
        clock->advance(1s);
        loop->runDue();
    }
    EXPECT_EQ(fires, 2);
    EXPECT_FALSE(timer->isValid());
}

TEST(RunLoopTest, RunningLoopWakesWhenTheFakeClockAdvances) {
    auto clock = std::make_shared<FakeClock>();
    LoopThread loopThread(clock);
    Counter fired;
    std::atomic<bool> onLoopThread{false};
    auto timer = loopThread.loop().scheduleTimer(10s, false, [&] {
        onLoopThread = std::this_thread::get_id() == loopThread.threadId();
        fired.hit();
    });
    loopThread.sync();
    EXPECT_EQ(fired.count(), 0);
    clock->advance(10s);
    ASSERT_TRUE(fired.waitFor(1));
    EXPECT_TRUE(onLoopThread.load());
}

TEST(RunLoopTest, LoopFollowsTheSharedClockWhenGivenNone) {
    auto clock = std::make_shared<FakeClock>();
    Clock::setShared(clock);
    {
        OwnedLoop loop(nullptr);
        EXPECT_EQ(loop->clock(), clock);
        int fires = 0;
        auto timer = loop->scheduleTimer(10s, false, [&] { ++fires; });
        clock->advance(10s);
        loop->runDue();
        EXPECT_EQ(fires, 1);
    }
    Clock::setShared(nullptr);
}

// The loop thread decides to fire while another thread invalidates: once
// invalidate() has returned and the loop has passed once more, the timer never
// fires again, and a timer invalidated before its deadline never fires.
TEST(RunLoopTest, TimerInvalidatedFromAnotherThreadNeverFiresAfterwards) {
    auto clock = std::make_shared<FakeClock>();
    LoopThread loopThread(clock);
    auto& loop = loopThread.loop();

    // Moves fake time on in 1 ms steps while `running`, so that timers are
    // due over and over while the test invalidates them.
    std::mutex mutex;
    std::condition_variable cv;
    bool running = false;
    bool quit = false;
    std::thread ticker([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return running || quit; });
            if (quit) {
                return;
            }
            lock.unlock();
            clock->advance(1ms);
            std::this_thread::yield();
            lock.lock();
        }
    });
    auto setTicking = [&](bool on) {
        {
            std::lock_guard guard(mutex);
            running = on;
        }
        cv.notify_all();
    };

    constexpr int kRounds = 150;
    setTicking(true);
    for (int round = 0; round < kRounds; ++round) {
        // A repeating timer, invalidated while it keeps firing.
        Counter repeating;
        auto timer = loop.scheduleTimer(1ms, true, [&] { repeating.hit(); });
        ASSERT_TRUE(repeating.waitFor(2));
        timer->invalidate();
        EXPECT_FALSE(timer->isValid());
        loopThread.sync();  // a fire decided before invalidate() has ended by now
        const int settled = repeating.count();

        // A one-shot timer due at any moment, invalidated at once.
        Counter oneShot;
        auto shortTimer = loop.scheduleTimer(1ms, false, [&] { oneShot.hit(); });
        shortTimer->invalidate();
        loopThread.sync();
        const int oneShotSettled = oneShot.count();
        EXPECT_LE(oneShotSettled, 1);

        // A one-shot timer invalidated well before its deadline (far beyond
        // what the ticker can reach meanwhile).
        Counter early;
        auto longTimer = loop.scheduleTimer(1h, false, [&] { early.hit(); });
        longTimer->invalidate();

        // Let fake time run far past every deadline, then look again.
        clock->advance(2h);
        loopThread.sync();
        clock->advance(2h);
        loopThread.sync();
        ASSERT_EQ(repeating.count(), settled) << "round " << round;
        ASSERT_EQ(oneShot.count(), oneShotSettled) << "round " << round;
        ASSERT_EQ(early.count(), 0) << "round " << round;
    }
    setTicking(false);
    {
        std::lock_guard guard(mutex);
        quit = true;
    }
    cv.notify_all();
    ticker.join();
}

// --- Descriptor watches --------------------------------------------------------

TEST(RunLoopTest, WatchReportsReadableWhileDataWaitsAndStopsAfterCancel) {
    OwnedLoop loop(std::make_shared<FakeClock>());
    Pipe pipe;
    std::vector<unsigned> events;
    auto watch =
        loop->watch(pipe.readEnd(), RunLoop::Readable, [&](unsigned e) { events.push_back(e); });
    EXPECT_EQ(loop->runDue(), 0u);
    ASSERT_EQ(::write(pipe.writeEnd(), "ab", 2), 2);
    EXPECT_EQ(loop->runDue(), 1u);
    EXPECT_EQ(loop->runDue(), 1u);  // level-triggered: still unread
    EXPECT_EQ(events, (std::vector<unsigned>{RunLoop::Readable, RunLoop::Readable}));

    watch->setEvents(0);
    EXPECT_EQ(loop->runDue(), 0u);
    watch->setEvents(RunLoop::Readable);
    EXPECT_EQ(loop->runDue(), 1u);

    watch->cancel();
    EXPECT_EQ(loop->runDue(), 0u);
    EXPECT_EQ(events.size(), 3u);
}

// A host that pumps the loop from its own waits for wakeFd() alone: a
// watched descriptor's input must make it readable, and once the callback
// has read it, no longer.
TEST(RunLoopTest, WakeDescriptorIsReadableWhileAWatchedDescriptorHasInput) {
    OwnedLoop loop(std::make_shared<FakeClock>());
    Pipe pipe;
    auto watch = loop->watch(pipe.readEnd(), RunLoop::Readable, [&](unsigned) {
        char bytes[8];
        EXPECT_GT(::read(pipe.readEnd(), bytes, sizeof bytes), 0);
    });
    loop->runDue();
    struct pollfd wake {
        loop->wakeFd(), POLLIN, 0
    };
    EXPECT_EQ(::poll(&wake, 1, 0), 0);
    ASSERT_EQ(::write(pipe.writeEnd(), "ab", 2), 2);
    EXPECT_EQ(::poll(&wake, 1, 0), 1);
    EXPECT_EQ(loop->runDue(), 1u);
    EXPECT_EQ(::poll(&wake, 1, 0), 0);

    watch->setEvents(0);  // watched for nothing: input no longer counts
    loop->runDue();
    ASSERT_EQ(::write(pipe.writeEnd(), "c", 1), 1);
    EXPECT_EQ(::poll(&wake, 1, 0), 0);
    watch->cancel();
}

// A callback that runs the loop nested (a modal dialog for typed card data
// shown from a message handler, say) waits there while nothing is due: its
// own descriptor, still readable, neither keeps wakeFd() readable for a pump
// of the host's own nor makes a nested pass return at once, so that the
// thread's CPU time stays near zero over the wait. Once the callback has
// returned, the watch is level-triggered again.
TEST(RunLoopTest, ALoopNestedInAWatchsCallbackWaitsWhileItsDescriptorStaysReadable) {
    constexpr auto kNestedWait = 200ms;  // a real wait, which must run out
    struct Waited {
        bool ranOut = false;  // the wait ended by its timeout, not by work
        int passes = 0;
        std::chrono::nanoseconds cpu{};
    };
    const auto hostPump = [&](RunLoop& loop) {
        const auto report = morvane::testing::pumpLikeAHost(loop, kNestedWait);
        return Waited{report.lastPoll == 0, report.runDueCalls, report.cpu};
    };
    // When the host takes wakeFd(): as it starts to pump the loop, or only
    // in the callback, or never (no host pumps on it).
    enum class Takes { AtStart, InTheCallback, Never };
    struct Nested {
        const char* name;
        Takes takes;
        std::function<Waited(RunLoop&)> wait;
    };
    const Nested cases[] = {
        {"a pump of the host's own on wakeFd()", Takes::AtStart, hostPump},
        {"a pump that takes wakeFd() in the callback", Takes::InTheCallback, hostPump},
        {"runUntil", Takes::Never,
         [&](RunLoop& loop) {
             int checks = 0;
             const auto cpuAtStart = morvane::testing::threadCpuTime();
             const bool held = loop.runUntil([&] { return ++checks < 0; }, kNestedWait);
             return Waited{!held, checks - 1, morvane::testing::threadCpuTime() - cpuAtStart};
         }},
    };
    for (const auto& nested : cases) {
        SCOPED_TRACE(nested.name);
        OwnedLoop loop(std::make_shared<FakeClock>());
        Pipe pipe;
        ASSERT_EQ(::write(pipe.writeEnd(), "x", 1), 1);  // never read: stays readable
        int calls = 0;
        std::optional<bool> readableAtStart;
        std::optional<Waited> waited;
        auto watch = loop->watch(pipe.readEnd(), RunLoop::Readable, [&](unsigned) {
            if (++calls == 1) {
                if (nested.takes != Takes::Never) {
                    struct pollfd wake {
                        loop->wakeFd(), POLLIN, 0
                    };
                    readableAtStart = ::poll(&wake, 1, 0) != 0;
                }
                waited = nested.wait(*loop);
            }
        });
        if (nested.takes == Takes::AtStart) {
            (void)loop->wakeFd();
        }
        EXPECT_EQ(loop->runDue(), 1u);
        ASSERT_TRUE(waited);
        if (nested.takes != Takes::Never) {
            EXPECT_EQ(readableAtStart, false);
        }
        EXPECT_TRUE(waited->ranOut);
        EXPECT_LE(waited->passes, 2);
        EXPECT_LT(waited->cpu, kNestedWait / 4);
        EXPECT_EQ(calls, 1);  // not re-entered

        struct pollfd wake {
            loop->wakeFd(), POLLIN, 0
        };
        EXPECT_EQ(::poll(&wake, 1, 0), 1);
        EXPECT_EQ(loop->runDue(), 1u);
        EXPECT_EQ(calls, 2);
        watch->cancel();
    }
}

// What a pass's poll found holds for that pass alone, on its thread, until
// forgotten: a reader takes it for "nothing waits" only then.
TEST(RunLoopTest, AWatchIsQuietOnlyInThePassWhosePollFoundNoInput) {
    OwnedLoop loop(std::make_shared<FakeClock>());
    Pipe pipe;
    Pipe other;  // readable, so that its callback runs in the same pass
    auto quiet = loop->watch(pipe.readEnd(), RunLoop::Readable, [](unsigned) {});
    std::vector<bool> seen;
    auto probe = loop->watch(other.readEnd(), RunLoop::Readable, [&](unsigned) {
        char byte;
        EXPECT_EQ(::read(other.readEnd(), &byte, 1), 1);
        seen.push_back(quiet->quietInThisPass());
        std::thread([&] { seen.push_back(quiet->quietInThisPass()); }).join();
        quiet->forgetQuiet();
        seen.push_back(quiet->quietInThisPass());
    });
    ASSERT_EQ(::write(other.writeEnd(), "x", 1), 1);
    loop->runDue();
    EXPECT_EQ(seen, (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(quiet->quietInThisPass());  // outside the pass

    // Input found by the poll: not quiet.
    seen.clear();
    ASSERT_EQ(::write(pipe.writeEnd(), "y", 1), 1);
    ASSERT_EQ(::write(other.writeEnd(), "x", 1), 1);
    loop->runDue();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0]);
    quiet->cancel();
    probe->cancel();
}

TEST(RunLoopTest, WatchReportsWritableAndAHangUpAsReadable) {
    OwnedLoop loop(std::make_shared<FakeClock>());
    Pipe pipe;
    std::vector<unsigned> writeEvents;
    auto writer = loop->watch(pipe.writeEnd(), RunLoop::Writable,
                              [&](unsigned e) { writeEvents.push_back(e); });
    std::vector<unsigned> readEvents;
    auto reader = loop->watch(pipe.readEnd(), RunLoop::Readable,
                              [&](unsigned e) { readEvents.push_back(e); });
    EXPECT_EQ(loop->runDue(), 1u);
    EXPECT_EQ(writeEvents, (std::vector<unsigned>{RunLoop::Writable}));
    EXPECT_TRUE(readEvents.empty());

    writer->cancel();
    pipe.closeWrite();
    EXPECT_EQ(loop->runDue(), 1u);
    EXPECT_EQ(readEvents, (std::vector<unsigned>{RunLoop::Readable}));
    EXPECT_EQ(writeEvents.size(), 1u);
    reader->cancel();
}

TEST(RunLoopTest, WatchCancelledFromAnotherThreadStopsOnTheRunningLoop) {
    LoopThread loopThread(std::make_shared<FakeClock>());
    Pipe pipe;
    Counter calls;
    auto watch = loopThread.loop().watch(pipe.readEnd(), RunLoop::Readable, [&](unsigned) {
        char byte;
        ASSERT_EQ(::read(pipe.readEnd(), &byte, 1), 1);
        calls.hit();
    });
    ASSERT_EQ(::write(pipe.writeEnd(), "x", 1), 1);
    ASSERT_TRUE(calls.waitFor(1));
    watch->cancel();
    ASSERT_EQ(::write(pipe.writeEnd(), "y", 1), 1);
    loopThread.sync();
    loopThread.sync();
    EXPECT_EQ(calls.count(), 1);
}

// --- The main loop -------------------------------------------------------------

TEST(RunLoopMainTest, TheThreadPumpingTheMainLoopIsTheMainThread) {
    auto& main = RunLoop::main();
    main.setClock(std::make_shared<FakeClock>());
    std::atomic<bool> mainOnOtherThread{true};
    std::atomic<bool> currentIsMainOnOtherThread{true};
    std::thread([&] {
        mainOnOtherThread = RunLoop::isMainThread();
        currentIsMainOnOtherThread = &RunLoop::current() == &RunLoop::main();
    }).join();
    EXPECT_FALSE(mainOnOtherThread.load());
    EXPECT_FALSE(currentIsMainOnOtherThread.load());

    bool insideIsMain = false;
    bool insideCurrent = false;
    main.post([&] {
        insideIsMain = RunLoop::isMainThread();
        insideCurrent = &RunLoop::current() == &RunLoop::main();
    });
    EXPECT_TRUE(main.runUntil([&] { return insideIsMain; }, kGuard));
    EXPECT_TRUE(insideCurrent);
    main.setClock(nullptr);
}

TEST(RunLoopMainTest, WakeDescriptorIsReadableWhileTasksWait) {
    auto& main = RunLoop::main();
    main.setClock(std::make_shared<FakeClock>());
    main.runDue();
    struct pollfd fd {
        main.wakeFd(), POLLIN, 0
    };
    EXPECT_EQ(::poll(&fd, 1, 0), 0);
    int ran = 0;
    std::thread([&] { main.post([&] { ++ran; }); }).join();
    EXPECT_EQ(::poll(&fd, 1, 0), 1);
    EXPECT_EQ(main.runDue(), 1u);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(::poll(&fd, 1, 0), 0);
    main.setClock(nullptr);
}
