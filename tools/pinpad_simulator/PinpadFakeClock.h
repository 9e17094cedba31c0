#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/FakeClock.h"

namespace morvane::tools {

class PinpadSimulator;

// A FakeClock for tests against the pinpad simulator, so that the kit's
// waits for a silent pinpad pass at once instead of in real seconds. A wait
// (pollUntil) that finds nothing to read lets the simulator finish what it
// is doing; if the pinpad then has nothing to say, fake time jumps to the
// wait's deadline, or, while a Trickle answer is under way, to the time of
// its next byte, which the pinpad then sends. Anything else (timers,
// advance()) is a plain FakeClock.
//
// A test may hold the time at a point (holdAt): waits then run the time up
// to it at most, and a wait that would go further blocks in real time
// until its descriptors report or the hold moves, so that the test can act
// at that moment of fake time.
class PinpadFakeClock : public platform::FakeClock {
  public:
    explicit PinpadFakeClock(PinpadSimulator& pinpad);
    // Paces no Trickle answer: its bytes never come.
    explicit PinpadFakeClock(const PinpadSimulator& pinpad);
    ~PinpadFakeClock() override;

    int pollUntil(struct pollfd* fds, nfds_t count, SteadyTime deadline) override;

    // Waits run the time no further than `at` (none: no hold). Any thread.
    void holdAt(std::optional<SteadyTime> at);
    // Waits (real time: a guard) until a wait is blocked at the hold.
    bool waitUntilHeld(std::chrono::milliseconds timeout);

    // Real time allowed for bytes the pinpad has just written to reach the
    // kit's side of the line before the pinpad counts as silent.
    static constexpr std::chrono::milliseconds LINE_GRACE{50};
    // While the pinpad is busy, how often a wait looks again whether it
    // has become silent.
    static constexpr std::chrono::milliseconds BUSY_CHECK{5};

  private:
    // While the pinpad trickles: lets the time run to its next byte and has
    // it sent, unless `deadline` comes first. False when the wait runs out.
    bool trickleUntil(SteadyTime deadline);
    // `deadline`, or the hold when that comes first.
    SteadyTime heldDeadline(SteadyTime deadline);
    // Blocks until `fds` report or the hold moves: what poll returned.
    int blockAtHold(struct pollfd* fds, nfds_t count);

    const PinpadSimulator& pinpad_;
    PinpadSimulator* const pacer_;
    const int holdWake_;
    std::mutex mutex_;
    std::condition_variable held_;
    std::optional<SteadyTime> nextTrickle_;
    std::optional<SteadyTime> hold_;
    int waitsAtHold_ = 0;
};

}  // namespace morvane::tools
