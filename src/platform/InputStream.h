#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Clock.h"

namespace morvane::platform {

class AccessoryLink;

// The input side of an accessory session. Reads never block: with nothing
// waiting they return 0 at once. Bytes are taken from the descriptor in
// chunks and kept here until read, so "waiting" counts both.
class InputStream {
  public:
    explicit InputStream(std::shared_ptr<AccessoryLink> link);

    // True when at least one byte can be read now; false at end of file, at
    // hang-up and once the session is closed.
    bool hasBytesAvailable();
    // Up to `maxLength` waiting bytes into `buffer`: the number read, 0 when
    // nothing waits (or at the end), -1 on an error of the descriptor.
    long read(std::uint8_t* buffer, std::size_t maxLength);
    // Blocks in poll (through `clock`, so a FakeClock drives the deadline)
    // until bytes wait, the session closes, or `deadline` passes. True when
    // bytes wait. After a hang-up it waits out the deadline without
    // watching the dead descriptor.
    bool waitForBytes(Clock& clock, Clock::SteadyTime deadline);

  private:
    // Moves what the descriptor holds into pending_. Needs mutex_.
    long fillLocked(std::size_t atLeast);
    std::size_t bufferedLocked() const { return pending_.size() - position_; }

    std::shared_ptr<AccessoryLink> link_;
    std::mutex mutex_;
    std::vector<std::uint8_t> pending_;
    std::size_t position_ = 0;
    bool hungUp_ = false;
};

}  // namespace morvane::platform
