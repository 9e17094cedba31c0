#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/runloop/Clock.h"

namespace morvane {

// The read logic that the accessory and Bluetooth LE devices share: the
// whole-second wait deadline, the bytes received and not yet handed on, and
// the loop that collects the rest of an answer frame. Each device supplies
// its own transport. Internal to the devices.
class DeviceReadLoop {
  public:
    // Takes from the front of the bytes that wait: returns how many of them
    // it used; the rest stay for the next reader.
    using Consumer = std::function<std::size_t(std::span<const std::uint8_t> waiting)>;

    // A device's transport as the frame loop sees it.
    struct Transport {
        // Whether the link is still there; called before every take.
        std::function<bool()> linked;
        // One wait of the device, ended by `cap` at the latest: true once
        // bytes wait.
        std::function<bool(platform::Clock::SteadyTime cap)> waitForData;
        // Hands the bytes that wait now to the consumer (none when nothing
        // has come).
        std::function<void(const Consumer& consumer)> consume;
    };

    // Bytes received and not yet taken, oldest first. Not locked: its owner
    // guards it.
    class Pending {
      public:
        bool empty() const { return head_ == bytes_.size(); }
        std::size_t size() const { return bytes_.size() - head_; }
        std::span<const std::uint8_t> bytes() const {
            return std::span<const std::uint8_t>(bytes_).subspan(head_);
        }
        void append(const std::uint8_t* data, std::size_t length);
        // Room for `length` more bytes at the end, for one read into it;
        // commit() then keeps the `length` bytes that the read brought.
        std::uint8_t* reserve(std::size_t length);
        void commit(std::size_t length);
        // Up to `most` bytes from the front.
        Bytes take(std::size_t most);
        // Drops up to `count` bytes from the front.
        void drop(std::size_t count);
        void clear();

      private:
        Bytes bytes_;
        std::size_t head_ = 0;
        std::size_t reserved_ = 0;
    };

    // The steady time at which a wait of `limitMs` begun now ends: when the
    // whole seconds of the wall time would have moved more than limitMs /
    // 1000 past those of the start (so 1000 ms ends 1 to 2 s later),
    // measured on the monotonic clock, so that a step of the wall clock
    // during the wait neither stretches nor cuts it.
    static platform::Clock::SteadyTime waitDeadline(const platform::Clock& clock,
                                                    std::int64_t limitMs);

    // The rest of an answer frame: the body without its zero bytes, ETB and
    // the two bytes after it. Ends early, with what it has, after
    // `maxSilentWaits` silent waits in a row, when the link goes, when the
    // frame has taken the link's frame cap in bytes (its zero bytes
    // counted), or when the link's frame time has passed since the start
    // (within a pinpad exchange also at the exchange's deadline and once it
    // is interrupted); what it hands over then lacks its end, so that the
    // link counts it as a wrong CRC. Bytes after the frame stay with the
    // transport.
    static Bytes readCRCData(const Transport& transport, int maxSilentWaits,
                             const platform::Clock& clock);
};

}  // namespace morvane
