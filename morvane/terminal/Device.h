#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "morvane/Export.h"
#include "morvane/platform/core/Bytes.h"

namespace morvane {

// One pinpad transport: a byte pipe to one pinpad, with its name and its
// set-up, open and close steps. The pinpad link writes frames and reads
// answers through it; DevicesManager sets devices up and hands them out. A
// host may implement it for a transport of its own and select that.
//
// Every call runs on the caller's thread and returns when its work is done.
// A completion is called at most once, and only before the call that received
// it returns; it is never kept for later.
//
// Threads: the kit calls a device from several threads: the host's
// (selectDevice, a charge or void that opens the device), an operation's
// background queue (the pinpad session's opening commands), the main run
// loop (the relay of the server's pinpad commands) and the WebSocket worker
// (the reconnect text). The link's calls (isAvailable, write, read,
// readCRCData, clearBuffer) come one exchange at a time, under the pinpad
// link's lock; setup, open, close, isOpen and the names may come at any
// time, also while an exchange runs on another thread. An implementation
// guards its own state accordingly.
//
// Ownership: DevicesManager holds the selected device strongly until
// another is selected or the selection is cleared; the rest of the kit
// holds a device only for one step. Several device objects may stand for
// the same pinpad (without a selection every use builds a fresh one), so a
// transport keeps the state of its link outside the individual objects.
class MORVANE_EXPORT Device {
  public:
    using ReadCompletion = std::function<void(const Bytes& data)>;
    using FrameCompletion = std::function<void(const Bytes& frame)>;

    virtual ~Device() = default;

    // The pinpad's name: how the kit identifies the pinpad to the server
    // (the session URL and the opening messages carry it).
    virtual std::string getName() const = 0;
    virtual std::string getSerialNumber() const = 0;
    virtual std::string getManufacturer() const = 0;

    // Prepares the transport for open(); may be called any number of times,
    // also on fresh objects for the same pinpad, without disturbing an open
    // link.
    virtual void setup() = 0;
    // Makes the pinpad ready for write, read, readCRCData and clearBuffer; a
    // second call while open changes nothing.
    virtual void open() = 0;
    // Ends what open() began; nothing when nothing is open.
    virtual void close() = 0;
    // This object's own open flag.
    virtual bool isOpen() = 0;

    // True when input from the pinpad is waiting; may first wait a bounded
    // time for input to arrive. False when there is no open link.
    virtual bool isAvailable() = 0;
    // Queues all of `data` for the pinpad, after the bytes of earlier calls.
    // Does not wait for the pinpad.
    virtual void write(const Bytes& data) = 0;
    // May first wait a bounded time for input; then hands over the bytes
    // read, at most `len` (empty when nothing arrived or nothing is open).
    virtual void read(std::int64_t len, const ReadCompletion& onComplete) = 0;
    // Called after the SYN of an answer frame: hands over the rest of the
    // frame as one list: the body without its zero bytes, ETB (0x17), then
    // exactly the two CRC bytes that follow ETB. With no open link, the bytes
    // gathered so far.
    virtual void readCRCData(const FrameCompletion& onComplete) = 0;
    // Discards input already waiting, without waiting for more.
    virtual void clearBuffer() = 0;

    // The device in log texts. The kit's devices read "Morvane.<Class>";
    // by default, the object's type name.
    virtual std::string description() const;
};

}  // namespace morvane
