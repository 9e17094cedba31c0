#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "morvane/platform/runloop/Clock.h"

namespace morvane::platform {

class AccessoryLink;

// The input side of an accessory session. Reads never block: with nothing
// waiting they return 0 at once. A read takes no more than it is asked for,
// so whatever else has come stays in the line for the next read.
class InputStream {
  public:
    explicit InputStream(std::shared_ptr<AccessoryLink> link);

    // True when at least one byte can be read now; false at end of file, at
    // hang-up and once the session is closed.
    bool hasBytesAvailable();
    // Up to `maxLength` waiting bytes into `buffer`: the number read, 0 when
    // nothing waits (or at the end), -1 on an error of the descriptor.
    long read(std::uint8_t* buffer, std::size_t maxLength);
    // True once a read or a wait found the stream's end: end of file, EIO
    // (a terminal whose other side hung up), or a hang-up or error reported
    // on the descriptor with nothing left to read. Nothing more will come:
    // the accessory is gone. Any thread.
    bool atEnd() const { return hungUp_; }
    // True when it is known without a system call that nothing waits: the
    // run loop's pass that runs on this thread now found the input empty,
    // and nothing was read or written since. False when unknown.
    bool knownEmpty() const;
    // Blocks in poll (through `clock`, so a FakeClock drives the deadline)
    // until bytes wait, the session closes, or `deadline` passes. True when
    // bytes wait. At the stream's end (atEnd, also when it comes during the
    // wait) it returns false at once, once what came before it has been
    // read. An `interrupt` descriptor (-1: none) that becomes readable ends
    // the wait at once, with false.
    bool waitForBytes(Clock& clock, Clock::SteadyTime deadline, int interrupt = -1);

  private:
    std::shared_ptr<AccessoryLink> link_;
    std::atomic<bool> hungUp_{false};
};

}  // namespace morvane::platform
