#include "morvane/terminal/DeviceReadLoop.h"

#include <algorithm>
#include <chrono>

#include "morvane/terminal/ExchangeLimit.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {

using platform::Clock;

// --- Pending -----------------------------------------------------------------

void DeviceReadLoop::Pending::append(const std::uint8_t* data, std::size_t length) {
    std::copy(data, data + length, reserve(length));
    commit(length);
}

std::uint8_t* DeviceReadLoop::Pending::reserve(std::size_t length) {
    if (head_ > 0 && head_ == bytes_.size()) {
        clear();
    } else if (head_ >= 4096 && head_ * 2 >= bytes_.size()) {
        // Most of it taken: move what is left to the front.
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    const std::size_t end = bytes_.size();
    bytes_.resize(end + length);
    reserved_ = length;
    return bytes_.data() + end;
}

void DeviceReadLoop::Pending::commit(std::size_t length) {
    bytes_.resize(bytes_.size() - reserved_ + std::min(length, reserved_));
    reserved_ = 0;
}

Bytes DeviceReadLoop::Pending::take(std::size_t most) {
    const auto waiting = bytes();
    const auto n = std::min(most, waiting.size());
    Bytes out(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    drop(n);
    return out;
}

void DeviceReadLoop::Pending::drop(std::size_t count) {
    head_ += std::min(count, size());
    if (head_ == bytes_.size()) {
        clear();
    }
}

void DeviceReadLoop::Pending::clear() {
    bytes_.clear();
    head_ = 0;
    reserved_ = 0;
}

// --- Waits and frames --------------------------------------------------------

Clock::SteadyTime DeviceReadLoop::waitDeadline(const Clock& clock, std::int64_t limitMs) {
    const auto startWall = clock.wallNow();
    const auto startSteady = clock.steadyNow();
    const auto startSecond = std::chrono::floor<std::chrono::seconds>(startWall);
    const auto endWall = startSecond + std::chrono::seconds(limitMs / 1000 + 1);
    return startSteady + std::chrono::duration_cast<Clock::Duration>(endWall - startWall);
}

namespace {

// The frame as its bytes come: the body without zero bytes, ETB, and the
// two bytes after ETB.
class FrameCollector {
  public:
    // Takes bytes up to the end of the frame (or its cap): how many.
    std::size_t take(std::span<const std::uint8_t> waiting) {
        std::size_t used = 0;
        while (used < waiting.size() && !done_) {
            const std::uint8_t byte = waiting[used++];
            ++taken_;
            if (byte == 0x00 && !endMark_) {
                // Dropped, but counted: a line of zeros must end too.
                capReached();
                continue;
            }
            if (byte == TerminalProtocolChannel::ETB) {
                endMark_ = true;
            }
            if (endMark_ && ++count_ > 2) {
                done_ = true;
            }
            frame_.push_back(byte);
            capReached();
        }
        return used;
    }
    bool done() const { return done_; }
    Bytes frame() && { return std::move(frame_); }

  private:
    void capReached() {
        if (!endMark_ && taken_ >= TerminalProtocolChannel::MAX_FRAME_BYTES) {
            // Handed over without its end.
            done_ = true;
        }
    }

    Bytes frame_;
    std::size_t taken_ = 0;
    bool endMark_ = false;
    int count_ = 0;
    bool done_ = false;
};

}  // namespace

Bytes DeviceReadLoop::readCRCData(const Transport& transport, int maxSilentWaits,
                                  const Clock& clock) {
    // The frame's SYN has just been read: the rest must come within the
    // frame time, and within the exchange's own time.
    auto deadline = clock.steadyNow() + TerminalProtocolChannel::MAX_FRAME_TIME;
    const ExchangeLimit* const limit = ExchangeLimit::current();
    if (limit) {
        deadline = std::min(deadline, limit->deadline());
    }
    // The link has gone, the time is up, or the exchange was interrupted.
    const auto over = [&] {
        return !transport.linked() || clock.steadyNow() >= deadline ||
               (limit && limit->interrupted());
    };
    FrameCollector collector;
    int silentWaits = 0;
    // Waits until bytes wait: false once it is over, or the frame has stayed
    // silent through maxSilentWaits waits in a row.
    const auto waitForBytes = [&]() {
        for (;;) {
            if (over()) {
                return false;
            }
            if (transport.waitForData(deadline)) {
                return true;
            }
            if (++silentWaits >= maxSilentWaits) {
                return false;
            }
        }
    };
    if (!waitForBytes()) {
        return std::move(collector).frame();
    }
    while (!collector.done()) {
        if (over()) {
            break;
        }
        std::size_t offered = 0;
        transport.consume([&](std::span<const std::uint8_t> waiting) {
            offered = waiting.size();
            return collector.take(waiting);
        });
        if (offered == 0) {
            if (!waitForBytes()) {
                break;
            }
            continue;
        }
        silentWaits = 0;
    }
    return std::move(collector).frame();
}

}  // namespace morvane
