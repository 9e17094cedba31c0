/*
 * Tests a repeating timer that hands its handler to a queue, mostly on a fake clock. Marks lie at
 * whole intervals after creation, and the tests pin down what happens when marks pass while the
 * timer is suspended, busy, cancelled or released. Handlers record the fake time of their run. A
 * test advances the clock, waits for the expected record and only then advances again, since a
 * late handler would otherwise note a later time. To show that nothing fires, it leaves the fake
 * clock alone and waits a short real time. The last test uses the real clock and checks that one
 * thread serves successive timers.
 */
#include "morvane/platform/runloop/DispatchTimerSource.h"

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/platform/runloop/RunLoop.h"

using namespace std::chrono_literals;
using morvane::platform::Clock;
using morvane::platform::DispatchQueue;
using morvane::platform::DispatchTimerSource;
using morvane::platform::FakeClock;
using morvane::platform::Mutex;
using morvane::platform::MutexLock;
using morvane::platform::RunLoop;
using morvane::platform::UniqueLock;

namespace {

// Only reached when an expected fire fails to come. The wait then returns too few times and the
// comparison in the test fails.
constexpr auto kGuard = 10s;  // real-time guard against a hang, never reached when all is well
// Real time given to a wrong fire to show up before the test says there was
// none. Fake time does not move meanwhile.
constexpr auto kSettle = 30ms;

// Records the fake time (since the source's creation) of every handler run.
class Fires {
  public:
    Fires(std::shared_ptr<FakeClock> clock)
        : clock_(std::move(clock)), start_(clock_->steadyNow()) {}

    // Notes the time when the handler runs, not the mark it runs for. A run for the marks at 10,
    // 20 and 30 s that comes at 35 s is recorded as 35 s.
    void record() {
        MutexLock guard(mutex_);
        times_.push_back(clock_->steadyNow() - start_);
        cv_.notify_all();
    }
    // Waits for `count` fires in all and returns the times seen.
    std::vector<Clock::Duration> waitFor(std::size_t count) {
        // The count covers all fires since creation, so a test that has seen one asks for two to
        // get the next.
        UniqueLock lock(mutex_);
        cv_.wait_for(lock.native(), kGuard,
                     [&]() MORVANE_REQUIRES(mutex_) { return times_.size() >= count; });
        return times_;
    }
    // Gives a wrong fire a moment to come, then returns the times seen.
    std::vector<Clock::Duration> settle() {
        UniqueLock lock(mutex_);
        const auto seen = times_.size();
        // Returns as soon as one more fire shows up, or after the settle time. A fire that came
        // before the call is in the returned list as well, so comparing the whole list catches
        // both.
        cv_.wait_for(lock.native(), kSettle,
                     [&]() MORVANE_REQUIRES(mutex_) { return times_.size() > seen; });
        return times_;
    }

  private:
    std::shared_ptr<FakeClock> clock_;
    // Taken when this object is built. The tests create their source before the first advance, so
    // both count from the same moment.
    Clock::SteadyTime start_;
    Mutex mutex_;
    std::condition_variable cv_;
    std::vector<Clock::Duration> times_ MORVANE_GUARDED_BY(mutex_);
};

using Times = std::vector<Clock::Duration>;

class DispatchTimerSourceTest : public ::testing::Test {
  protected:
    // Handlers capture only shared state: a run that began before cancel()
    // may still be ending when the test is over.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Must stay below the clock: members are initialised in the order they are declared, and this
    // one reads the clock at once.
    std::shared_ptr<Fires> fires = std::make_shared<Fires>(clock);

    // The source is returned suspended, with its handler set, so each test chooses when to resume
    // it. The handler holds its own reference to the recorder instead of using the fixture.
    std::shared_ptr<DispatchTimerSource> makeSource(Clock::Duration interval = 10s) {
        auto source = DispatchTimerSource::create(DispatchQueue::global(), interval, clock);
        source->setEventHandler([fires = fires] { fires->record(); });
        return source;
    }
};

}  // namespace

TEST_F(DispatchTimerSourceTest, CreatedSuspendedItNeverFiresBeforeResume) {
    auto source = makeSource();
    // Passes the marks at 10, 20 and 30 s.
    clock->advance(35s);
    EXPECT_TRUE(fires->settle().empty());
    source->cancel();
}

TEST_F(DispatchTimerSourceTest, FirstFireComesOneIntervalAfterCreationNotAfterResume) {
    auto source = makeSource();
    clock->advance(4s);
    source->resume();
    EXPECT_TRUE(fires->settle().empty());
    // 4 s + 5.999 s = 9.999 s since creation, so one millisecond is still missing. Counted from
    // the resume, the first fire would come at 14 s instead.
    clock->advance(6s - 1ms);
    EXPECT_TRUE(fires->settle().empty());
    clock->advance(1ms);
    EXPECT_EQ(fires->waitFor(1), (Times{10s}));
    clock->advance(10s);
    EXPECT_EQ(fires->waitFor(2), (Times{10s, 20s}));
    source->cancel();
}

TEST_F(DispatchTimerSourceTest, FirstResumeAfterMarksPassedFiresOnceAtOnce) {
    auto source = makeSource();
    clock->advance(35s);
    source->resume();
    // The three missed marks give a single fire, at the time of the resume.
    EXPECT_EQ(fires->waitFor(1), (Times{35s}));
    EXPECT_EQ(fires->settle(), (Times{35s}));
    // 35 + 5 = 40 s, the next mark counted from creation. Counting from the late fire would give
    // 45 s.
    clock->advance(5s);
    EXPECT_EQ(fires->waitFor(2), (Times{35s, 40s}));
    source->cancel();
}

TEST_F(DispatchTimerSourceTest, ResumeAfterMissedMarksFiresOnceThenKeepsTheMarksFromCreation) {
    auto source = makeSource();
    source->resume();
    clock->advance(10s);
    EXPECT_EQ(fires->waitFor(1), (Times{10s}));
    clock->advance(2s);
    source->suspend();
    // 10 + 2 + 23 = 35 s, so the resume below has two missed marks to make up for with one fire.
    clock->advance(23s);  // marks 20 and 30 pass while suspended
    EXPECT_EQ(fires->settle(), (Times{10s}));
    source->resume();
    EXPECT_EQ(fires->waitFor(2), (Times{10s, 35s}));
    EXPECT_EQ(fires->settle(), (Times{10s, 35s}));
    // Stops at 39.999 s to show that the late fire at 35 s did not move the next mark.
    clock->advance(5s - 1ms);
    EXPECT_EQ(fires->settle(), (Times{10s, 35s}));
    clock->advance(1ms);
    EXPECT_EQ(fires->waitFor(3), (Times{10s, 35s, 40s}));
    source->cancel();
}

TEST_F(DispatchTimerSourceTest, ResumeBeforeTheNextMarkWaitsForThatMark) {
    auto source = makeSource();
    source->resume();
    clock->advance(10s);
    EXPECT_EQ(fires->waitFor(1), (Times{10s}));
    clock->advance(2s);
    source->suspend();
    clock->advance(3s);
    // Resumed at 15 s with no mark missed since the fire at 10 s, so there is nothing to make up
    // for.
    source->resume();
    EXPECT_EQ(fires->settle(), (Times{10s}));
    clock->advance(5s);
    EXPECT_EQ(fires->waitFor(2), (Times{10s, 20s}));
    source->cancel();
}

// The two suspends need two resumes, and the mark at 10 s passes in between. If the extra resume
// at the start had been saved up, one resume would already be enough and the fire would come too
// early.
TEST_F(DispatchTimerSourceTest, SuspensionsNestAndAResumeBelowZeroIsIgnored) {
    auto source = makeSource();
    source->resume();
    source->resume();  // ignored: already running
    source->suspend();
    source->suspend();
    clock->advance(10s);
    source->resume();  // still suspended once
    EXPECT_TRUE(fires->settle().empty());
    source->resume();
    EXPECT_EQ(fires->waitFor(1), (Times{10s}));
    source->suspend();  // the extra resume did not count: this suspends
    // Passes the mark at 20 s while suspended.
    clock->advance(10s);
    EXPECT_EQ(fires->settle(), (Times{10s}));
    source->cancel();
}

TEST_F(DispatchTimerSourceTest, HandlerNeverOverlapsAndAMarkPassedMeanwhileFollowsItsReturn) {
    auto source = DispatchTimerSource::create(DispatchQueue::global(), 10s, clock);
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool release = false;
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        std::atomic<int> calls{0};
    };
    // Shared with the handler instead of living on the test's stack, because a run may still be
    // finishing when the test returns.
    auto state = std::make_shared<State>();
    source->setEventHandler([state, fires = fires] {
        if (state->running.fetch_add(1) != 0) {
            state->overlapped = true;
        }
        fires->record();
        // Only the first run blocks. It records its fire before that, so the test knows that the
        // handler is busy when it moves the clock on.
        if (state->calls.fetch_add(1) == 0) {
            std::unique_lock lock(state->mutex);
            state->cv.wait_for(lock, kGuard, [&] { return state->release; });
        }
        state->running.fetch_sub(1);
    });
    source->resume();
    clock->advance(10s);
    EXPECT_EQ(fires->waitFor(1), (Times{10s}));
    clock->advance(10s);
    clock->advance(10s);  // marks 20 and 30 pass while the first run blocks
    // The handler is still blocked, so a second record here would mean two runs at once.
    EXPECT_EQ(fires->settle(), (Times{10s}));
    {
        std::lock_guard guard(state->mutex);
        state->release = true;
    }
    state->cv.notify_all();
    // The marks at 20 and 30 s are merged into one run, which starts after the first returns and
    // therefore reads 30 s.
    EXPECT_EQ(fires->waitFor(2), (Times{10s, 30s}));
    EXPECT_EQ(fires->settle(), (Times{10s, 30s}));
    clock->advance(10s);
    EXPECT_EQ(fires->waitFor(3), (Times{10s, 30s, 40s}));
    EXPECT_FALSE(state->overlapped.load());
    source->cancel();
}

// Marks come every fake millisecond from a ticker thread, often faster than the handler returns.
// Marks passed during a run are merged, so the number of runs can be far below the number of
// ticks, and the test waits for 200 runs instead of a given time.
TEST_F(DispatchTimerSourceTest, NeverTwoHandlerRunsAtOnceWhileMarksPassRapidly) {
    auto source = DispatchTimerSource::create(DispatchQueue::global(), 1ms, clock);
    struct State {
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        std::atomic<int> calls{0};
    };
    auto state = std::make_shared<State>();
    source->setEventHandler([state, fires = fires] {
        if (state->running.fetch_add(1) != 0) {
            state->overlapped = true;
        }
        // Stays inside the counted stretch a little longer so that an overlapping run would have a
        // chance to be seen.
        std::this_thread::yield();
        state->running.fetch_sub(1);
        // fetch_add() returns the old value, so this is true for run 200 alone and there is
        // exactly one record to wait for.
        if (state->calls.fetch_add(1) == 199) {
            fires->record();
        }
    });
    source->resume();
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop.load()) {
            clock->advance(1ms);
            std::this_thread::yield();
        }
    });
    fires->waitFor(1);
    // The ticker is stopped and joined before the cancel, so no thread moves the clock during the
    // final checks.
    stop = true;
    ticker.join();
    source->cancel();
    EXPECT_GE(state->calls.load(), 200);
    EXPECT_FALSE(state->overlapped.load());
}

TEST_F(DispatchTimerSourceTest, CancelFromInsideTheHandlerStopsIt) {
    std::shared_ptr<DispatchTimerSource> source =
        DispatchTimerSource::create(DispatchQueue::global(), 10s, clock);
    // Captures a raw pointer because a shared one, stored in the source's own handler, would keep
    // the source alive for ever. The test's reference keeps it valid during the run.
    source->setEventHandler([fires = fires, raw = source.get()] {
        fires->record();
        raw->cancel();
    });
    source->resume();
    clock->advance(10s);
    EXPECT_EQ(fires->waitFor(1), (Times{10s}));
    // Passes the marks from 20 to 60 s, none of which may fire.
    clock->advance(50s);
    EXPECT_EQ(fires->settle(), (Times{10s}));
    EXPECT_TRUE(source->isCancelled());
    source->resume();  // nothing revives a cancelled source
    clock->advance(10s);
    EXPECT_EQ(fires->settle(), (Times{10s}));
}

TEST_F(DispatchTimerSourceTest, ReleasingTheLastReferenceInsideTheHandlerCancelsIt) {
    // A pointer to a pointer, so that the handler can hold the source and still let go of it from
    // inside.
    auto holder = std::make_shared<std::shared_ptr<DispatchTimerSource>>(
        DispatchTimerSource::create(DispatchQueue::global(), 10s, clock));
    // The handler holds the only reference and drops it while running.
    (*holder)->setEventHandler([fires = fires, holder] {
        fires->record();
        holder->reset();
    });
    (*holder)->resume();
    // Taken before the test gives up its own hold. From then on the source is kept alive only
    // through its own handler, and it would never be freed if the handler did not reset the inner
    // pointer.
    std::weak_ptr<DispatchTimerSource> weak = *holder;
    holder.reset();
    clock->advance(10s);
    EXPECT_EQ(fires->waitFor(1), (Times{10s}));
    clock->advance(50s);
    EXPECT_EQ(fires->settle(), (Times{10s}));
    // The source is really gone, not just cancelled, although its release began inside its own
    // handler.
    EXPECT_TRUE(weak.expired());
}

TEST_F(DispatchTimerSourceTest, DestroyingTheLastReferenceCancelsIt) {
    auto source = makeSource();
    source->resume();
    // No cancel() is called here; dropping the reference alone has to stop the marks at 10, 20 and
    // 30 s.
    source.reset();
    clock->advance(30s);
    EXPECT_TRUE(fires->settle().empty());
}

TEST_F(DispatchTimerSourceTest, CancelFromAnotherThreadWhileItFiresEndsTheFires) {
    auto source = DispatchTimerSource::create(DispatchQueue::global(), 1ms, clock);
    auto calls = std::make_shared<std::atomic<int>>(0);
    source->setEventHandler([calls, fires = fires] {
        // Records on the 20th run only, which tells the test that the timer is firing steadily.
        // Later runs are counted but not recorded.
        if (++*calls == 20) {
            fires->record();
        }
    });
    source->resume();
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop.load()) {
            clock->advance(1ms);
            std::this_thread::yield();
        }
    });
    fires->waitFor(1);
    // The ticker is still running, so marks keep passing during and after the cancel.
    source->cancel();
    EXPECT_TRUE(source->isCancelled());
    // A run that had started before cancel() may still end; no other starts.
    fires->settle();
    // Read after one settle time, which lets a run already under way finish. The count must then
    // stay the same for another settle time while the clock goes on.
    const int settled = calls->load();
    fires->settle();
    EXPECT_EQ(calls->load(), settled);
    stop = true;
    ticker.join();
}

TEST_F(DispatchTimerSourceTest, HandlerRunsOnAPoolThreadOrOnTheMainLoopForTheMainQueue) {
    // Starts as true so that a handler that never ran cannot pass the check for false.
    auto poolWasMain = std::make_shared<std::atomic<bool>>(true);
    auto pooled = DispatchTimerSource::create(DispatchQueue::global(), 10s, clock);
    pooled->setEventHandler([poolWasMain, fires = fires] {
        *poolWasMain = RunLoop::isMainThread();
        // Comes after the flag is stored, so the flag is set once the test has seen the record.
        fires->record();
    });
    // Plain locals captured by reference are enough, as this handler only runs while the test
    // itself pumps the main loop below.
    bool mainWasMain = false;
    int mainFires = 0;
    auto onMain = DispatchTimerSource::create(DispatchQueue::main(), 10s, clock);
    onMain->setEventHandler([&] {
        mainWasMain = RunLoop::isMainThread();
        ++mainFires;
    });
    pooled->resume();
    onMain->resume();
    clock->advance(10s);
    EXPECT_EQ(fires->waitFor(1).size(), 1u);
    EXPECT_FALSE(poolWasMain->load());
    // Advancing the clock only queues the main fire. It needs the loop to be pumped on this thread
    // before it can run.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return mainFires == 1; }, kGuard));
    EXPECT_TRUE(mainWasMain);
    pooled->cancel();
    onMain->cancel();
}

namespace {

// A queue that notes which thread hands it each fire (by kernel thread id,
// which a new thread never shares with one that ended) and runs the fires on
// the pool.
class NotingQueue final : public DispatchQueue {
  public:
    // Called on the thread that hands over the fire, so the id must be taken here and not inside
    // the task, which runs on a pool thread. It is noted before the task is passed on.
    void async(Task task) override {
        {
            MutexLock guard(mutex_);
            senders_.push_back(::gettid());
        }
        changed_.notify_all();
        DispatchQueue::global()->async(std::move(task));
    }
    const std::string& label() const override { return label_; }

    // The thread that handed over fire number `index` (from 0).
    pid_t waitForSender(std::size_t index) {
        UniqueLock lock(mutex_);
        changed_.wait_for(lock.native(), kGuard,
                          [&]() MORVANE_REQUIRES(mutex_) { return senders_.size() > index; });
        // Returns 0 after a timeout, which is not a valid thread id, so a fire that never came can
        // be told apart.
        return senders_.size() > index ? senders_[index] : 0;
    }
    std::size_t count() {
        MutexLock guard(mutex_);
        return senders_.size();
    }

  private:
    // The label is a member because label() returns a reference, which must stay valid after the
    // call.
    const std::string label_ = "test.noting";
    Mutex mutex_;
    std::condition_variable changed_;
    std::vector<pid_t> senders_ MORVANE_GUARDED_BY(mutex_);
};

}  // namespace

// Every sale arms the confirmation timer anew on the real clock: the thread
// that waits for the marks is not started again each time.
TEST(DispatchTimerSourceRealClockTest, TheThreadThatServedATimerServesTheNextOne) {
    auto queue = std::make_shared<NotingQueue>();
    const auto fireOnce = [&] {
        // A source may fire again before its cancel, so the number of earlier fires is read afresh
        // instead of assumed. It is also the index of the next fire to come.
        const std::size_t before = queue->count();
        auto source = DispatchTimerSource::create(queue, 20ms, Clock::system());
        // The handler has nothing to do: the queue notes the sender before the handler runs.
        source->setEventHandler([] {});
        source->resume();
        const pid_t sender = queue->waitForSender(before);
        source->cancel();
        return sender;
    };
    const pid_t first = fireOnce();
    // Without this check, two fires that both failed to come would give 0 twice and look like the
    // same thread.
    ASSERT_NE(first, 0);
    // No timer is armed meanwhile; a thread that would end has ended.
    std::this_thread::sleep_for(50ms);
    // The same id means that the first thread stayed alive through the pause with no timer armed
    // and took on the new source.
    EXPECT_EQ(fireOnce(), first);
}
