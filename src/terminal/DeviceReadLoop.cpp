/*
 * Computes when a device's wait ends and collects an answer frame byte by byte through the
 * transport's callbacks. The frame loop takes bytes while there are some and waits when there are
 * none, until the two bytes after ETB are in or an early end is reached.
 */
#include "morvane/terminal/DeviceReadLoop.h"

#include <chrono>

#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {

platform::Clock::WallTime DeviceReadLoop::waitEnd(platform::Clock::WallTime start,
                                                  std::int64_t limitMs) {
    const auto startSecond = std::chrono::floor<std::chrono::seconds>(start);
    // A wait of 1000 ms begun at 10.3 s ends at 10 + 1 + 1 = 12 s.
    return platform::Clock::WallTime(startSecond + std::chrono::seconds(limitMs / 1000 + 1));
}

Bytes DeviceReadLoop::readCRCData(const Transport& transport, int maxSilentWaits) {
    Bytes frame;
    bool endMark = false;
    int count = 0;
    int silentWaits = 0;
    // Waits until a byte waits: false once the link has gone, or when the
    // frame has stayed silent through maxSilentWaits waits in a row.
    const auto waitForByte = [&]() {
        for (;;) {
            if (!transport.linked()) {
                return false;
            }
            if (transport.waitForData()) {
                return true;
            }
            // The count carries over from one call to the next; only a taken byte, even a dropped
            // zero, resets it.
            if (++silentWaits >= maxSilentWaits) {
                return false;
            }
        }
    };
    if (!waitForByte()) {
        return frame;
    }
    // ETB brings count to 1 and the two bytes after it to 2 and 3, which ends the loop.
    while (count <= 2) {
        if (!transport.linked()) {
            break;
        }
        const auto byte = transport.takeByte();
        if (!byte) {
            if (!waitForByte()) {
                break;
            }
            continue;
        }
        silentWaits = 0;
        // After ETB a zero is kept, since it may be one of the two CRC bytes.
        if (*byte == 0x00 && !endMark) {
            continue;
        }
        if (*byte == TerminalProtocolChannel::ETB) {
            endMark = true;
        }
        if (endMark) {
            ++count;
        }
        frame.push_back(*byte);
        if (!endMark && frame.size() >= TerminalProtocolChannel::MAX_FRAME_BYTES) {
            break;
        }
    }
    return frame;
}

}  // namespace morvane
