#pragma once

#include <chrono>
#include <functional>

#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/FakeClock.h"

namespace morvane::tools {

// A FakeClock for tests of the Bluetooth LE transport, so that its waits for
// a silent pinpad pass at once instead of in real seconds. A condition-
// variable wait (waitUntil) whose condition does not hold gives what is
// under way a short real grace; if the condition still does not hold and
// `settled` (when given) says that nothing more is coming, fake time jumps
// to the wait's deadline. Everything else is a plain FakeClock: every
// waitUntil on it settles this way, so use it where only the transport waits.
class SettlingFakeClock : public platform::FakeClock {
  public:
    using Settled = std::function<bool()>;

    explicit SettlingFakeClock(Settled settled = {},
                               std::chrono::milliseconds grace = DEFAULT_GRACE);

    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   SteadyTime deadline, const std::function<bool()>& pred) override;

    // Real time that bytes already on their way get to arrive.
    static constexpr std::chrono::milliseconds DEFAULT_GRACE{100};

    // The settling wait on any FakeClock, for clocks that also settle other
    // waits (a PinpadFakeClock settles the accessory transport's polls).
    static bool settle(platform::FakeClock& clock, std::unique_lock<std::mutex>& lock,
                       std::condition_variable& cv, SteadyTime deadline,
                       const std::function<bool()>& pred, const Settled& settled,
                       std::chrono::milliseconds grace);

  private:
    const Settled settled_;
    const std::chrono::milliseconds grace_;
};

}  // namespace morvane::tools
