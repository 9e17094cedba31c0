#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/runloop/Clock.h"

namespace morvane {

// The read logic that the accessory and Bluetooth LE devices share: the
// whole-second wait deadline and the byte loop that collects the rest of an
// answer frame. Each device supplies its own transport. Internal to the
// devices.
class DeviceReadLoop {
  public:
    // A device's transport as the frame loop sees it.
    struct Transport {
        // Whether the link is still there; called before every take.
        std::function<bool()> linked;
        // One wait of the device: true once a byte waits.
        std::function<bool()> waitForData;
        // The next waiting byte, none when nothing waits.
        std::function<std::optional<std::uint8_t>()> takeByte;
    };

    // The end of a wait of `limitMs` begun at `start`: the wall time at
    // which the whole seconds have moved more than limitMs / 1000 past those
    // of `start` (so 1000 ms ends 1 to 2 s after the start).
    static platform::Clock::WallTime waitEnd(platform::Clock::WallTime start, std::int64_t limitMs);

    // The rest of an answer frame: the body without its zero bytes, ETB and
    // the two bytes after it. Ends early, with what it has, after
    // `maxSilentWaits` silent waits in a row, when the link goes, or when a
    // body reaches the link's frame cap (handed over without its end, so
    // that the link counts it as a wrong CRC).
    static Bytes readCRCData(const Transport& transport, int maxSilentWaits);
};

}  // namespace morvane
