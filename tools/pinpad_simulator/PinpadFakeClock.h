#pragma once

#include <chrono>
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
class PinpadFakeClock : public platform::FakeClock {
  public:
    explicit PinpadFakeClock(PinpadSimulator& pinpad);
    // Paces no Trickle answer: its bytes never come.
    explicit PinpadFakeClock(const PinpadSimulator& pinpad);

    int pollUntil(struct pollfd* fds, nfds_t count, SteadyTime deadline) override;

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

    const PinpadSimulator& pinpad_;
    PinpadSimulator* const pacer_;
    std::mutex mutex_;
    std::optional<SteadyTime> nextTrickle_;
};

}  // namespace morvane::tools
