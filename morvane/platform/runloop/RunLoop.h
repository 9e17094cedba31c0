#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "morvane/Export.h"
#include "morvane/platform/runloop/Clock.h"

namespace morvane::platform {

// A run loop: a queue of posted tasks, timers and file-descriptor watches,
// served by whichever thread runs the loop. Each thread has its own loop,
// created on first use (`current()`). The main loop (`main()`) is the one the
// host application drives: from its main thread with `run()`, or by calling
// `runDue()` from its own event loop whenever `wakeFd()` becomes readable or
// `nextDeadline()` passes.
//
// Timers fire only while their loop runs, on the loop's thread. Timers read
// the loop's clock (Clock::shared() unless setClock was called), so a test
// with a FakeClock fires a 10 s timer by advancing the clock.
//
// A thread's own loop ends with its thread: post nothing to it afterwards
// (its Timer and Watch objects stay safe to use and do nothing). The main
// loop is never destroyed.
//
// Threads: post, stop, wakeFd, nextDeadline and the Timer and Watch
// handles may be used from any thread; scheduleTimer and watch too (the
// callbacks then run on the loop's thread). Run a loop (run, runUntil,
// runDue) on one thread at a time, always the same one for the main loop:
// the kit's main thread is the one that last ran it (isMainThread); a task,
// timer or watch callback may run the loop again, nested (also with a pump
// of the host's own on wakeFd(), a modal dialog's, say). Tasks, timers
// and watch callbacks run one at a time, with no lock of the loop held, so
// they may post, schedule and stop.
//
// Ownership: the loop keeps a posted task until it has run, a timer until
// it is invalidated (a one-shot one: until it fires; an invalidated one's
// callback may stay until its next mark), a watch until it is cancelled,
// and their callbacks with them: releasing the returned handle stops
// nothing. A watched descriptor stays the caller's to close.
class MORVANE_EXPORT RunLoop {
  public:
    using Task = std::function<void()>;
    using Duration = Clock::Duration;

    class Timer {
      public:
        virtual ~Timer() = default;
        // Stops the timer for good. Callable from any thread: once it
        // returns, the timer does not start firing again (a fire already
        // running on the loop thread completes).
        virtual void invalidate() = 0;
        virtual bool isValid() const = 0;
    };

    enum Events : unsigned { Readable = 1u, Writable = 2u };

    class Watch {
      public:
        virtual ~Watch() = default;
        // Changes the events watched for (0 watches nothing for now). Any thread.
        virtual void setEvents(unsigned events) = 0;
        // Stops watching for good. Any thread; once it returns the callback
        // does not start again.
        virtual void cancel() = 0;
        // True on the loop's thread while the pass runs whose poll found the
        // descriptor not readable (Readable watched), for 2 ms of real time
        // at most and until forgetQuiet(): what a reader may take for "no
        // input waits" without asking the descriptor again. False anywhere
        // else, in a nested pass too.
        virtual bool quietInThisPass() const = 0;
        // Ends quietInThisPass() for this pass (any thread): after I/O on
        // the descriptor, which may bring input.
        virtual void forgetQuiet() = 0;
    };

    virtual ~RunLoop() = default;

    // The loop the host drives. Created on first use.
    static RunLoop& main();
    // The calling thread's loop: main() on the main thread (see
    // isMainThread), else this thread's own loop, created on first use.
    static RunLoop& current();
    // True on the thread that runs or pumps the main loop: the thread that
    // last entered run(), runUntil() or runDue() of main(); before any did,
    // the process's initial thread.
    static bool isMainThread();

    // Queues `task` to run on this loop, after the tasks posted before it.
    // Callable from any thread.
    virtual void post(Task task) = 0;

    // A timer that first fires `interval` after now and then, when
    // `repeats`, every `interval` (counted from the previous mark; marks
    // missed while the loop did not run collapse into one fire). The loop
    // keeps the timer until it is invalidated (a one-shot timer invalidates
    // itself before it fires).
    virtual std::shared_ptr<Timer> scheduleTimer(Duration interval, bool repeats,
                                                 std::function<void()> fire) = 0;

    // Watches `fd` for the given Events; `callback` receives the events that
    // occurred (Readable, Writable, or both; a hang-up or error reads as
    // Readable so that the reader finds the end, or as Writable when only
    // Writable is watched). Level-triggered: while a watched condition holds
    // the callback runs on every pass of the loop, so watch for Writable only
    // while there is something to write. A descriptor closed while watched is
    // reported once, then watched for nothing. The callback is not re-entered
    // by a nested run of the loop: while it runs, its watch counts neither in
    // a nested pass nor for wakeFd(); once it returns, it is level-triggered
    // again (a condition that still holds makes wakeFd() readable, and the
    // callback runs in the next pass).
    virtual std::shared_ptr<Watch> watch(int fd, unsigned events,
                                         std::function<void(unsigned events)> callback) = 0;

    // Runs until stop() is called (from any thread, also from a task). A
    // stop() ends the innermost run(); one made while no run() is active
    // makes the next run() return at once. runUntil() and runDue() do not
    // heed it.
    virtual void run() = 0;
    virtual void stop() = 0;
    // Runs until `pred` holds (checked after every task, timer and event) or
    // until `realTimeout` of real time has passed. The timeout is real time
    // even under a FakeClock: it is a guard for tests, not a kit delay.
    // Returns pred().
    virtual bool runUntil(const std::function<bool()>& pred,
                          std::chrono::milliseconds realTimeout) = 0;
    // Runs what is due now: posted tasks, expired timers, ready descriptors;
    // never blocks. Tasks posted meanwhile wait for the next call. Returns the
    // number of callbacks run.
    virtual std::size_t runDue() = 0;

    // A descriptor that is readable while the loop has posted work or a
    // watched condition holds (as of the loop's last pass: a watch added or
    // changed since makes it readable too; a watch whose callback runs now
    // does not count until the callback returns), and after a timer was
    // added or stop() was called; for hosts that pump the main loop from a
    // loop of their own (on readability: runDue(), then nextDeadline()
    // again), also nested inside a task or callback of the loop, where a
    // callback's own watch then does not keep it readable. The loop reads
    // it itself; never close it.
    virtual int wakeFd() const = 0;
    // When the next timer is due (steady time of the loop's clock), if any.
    virtual bool nextDeadline(Clock::SteadyTime& deadline) const = 0;

    virtual std::shared_ptr<Clock> clock() const = 0;
    // Tests only: the clock that this loop's timers read from now on
    // (nullptr: Clock::shared() again).
    virtual void setClock(std::shared_ptr<Clock> clock) = 0;
};

}  // namespace morvane::platform
