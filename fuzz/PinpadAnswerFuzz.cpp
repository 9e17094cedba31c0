// The pinpad's answer to a synchronous command, as the pinpad link reads it
// through the devices' shared read loop, while the relay polls a card read
// ("GCR"): the fuzz input is every byte the pinpad sends after the command's
// frame (control bytes, frames, NAK-round retransmissions, garbage); a CAN
// of the kit's gets EOT after them. What the command leaves unread (and a
// card read's answer that it held) is then polled as the card read's answer
// is. Waits for more input pass on a fake clock, as a silent pinpad's waits
// would, so a run never sleeps. Each run starts from the same state: a
// fresh clock, the device's input and count of writes, the link's poll of
// the card read with nothing held.
//
// Checked: each read completes exactly once, with one of the codes the link
// promises; an exchange writes no more than its command, MAX_NAK_ROUNDS NAKs
// and one CAN.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "FuzzSupport.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/terminal/BtAccessoryDevice.h"
#include "morvane/terminal/Device.h"
#include "morvane/terminal/DeviceReadLoop.h"
#include "morvane/terminal/DevicesManager.h"
#include "morvane/terminal/ExchangeLimit.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane::fuzz {
namespace {

// A pinpad whose answer is the fuzz input: queued when the command's frame
// is written (after the link has cleared stale input), kept and read as the
// accessory and Bluetooth LE devices keep and read theirs, through
// DeviceReadLoop. A CAN gets EOT (unless made with `answersCan` false).
class AnswerDevice : public Device {
  public:
    explicit AnswerDevice(bool answersCan = true) : answersCan_(answersCan) {}

    void start(const std::uint8_t* data, std::size_t size,
               std::shared_ptr<platform::FakeClock> clock) {
        clock_ = std::move(clock);
        answer_.assign(data, data + size);
        input_.clear();
        writes_ = 0;
        commandWritten_ = false;
    }
    // Writes since the last call.
    int takeWrites() { return std::exchange(writes_, 0); }
    bool hasInput() const { return !input_.empty(); }

    std::string getName() const override { return "FUZZ-1"; }
    std::string getSerialNumber() const override { return "1"; }
    std::string getManufacturer() const override { return "FUZZ"; }
    void setup() override {}
    void open() override {}
    void close() override {}
    bool isOpen() override { return true; }

    bool isAvailable() override { return waitForData(kNoCap); }
    void write(const Bytes& data) override {
        ++writes_;
        if (!std::exchange(commandWritten_, true)) {
            input_.append(answer_.data(), answer_.size());
        }
        if (answersCan_ && data == Bytes{TerminalProtocolChannel::CAN}) {
            const std::uint8_t eot = TerminalProtocolChannel::EOT;
            input_.append(&eot, 1);
        }
    }
    void read(std::int64_t len, const ReadCompletion& onComplete) override {
        Bytes out;
        if (len > 0 && waitForData(kNoCap)) {
            out = input_.take(static_cast<std::size_t>(len));
        }
        onComplete(out);
    }
    void readCRCData(const FrameCompletion& onComplete) override {
        DeviceReadLoop::Transport transport;
        transport.linked = [] { return true; };
        transport.waitForData = [this](platform::Clock::SteadyTime cap) {
            return waitForData(cap);
        };
        transport.consume = [this](const DeviceReadLoop::Consumer& consumer) {
            input_.drop(consumer(input_.bytes()));
        };
        onComplete(
            DeviceReadLoop::readCRCData(transport, BtAccessoryDevice::MAX_SILENT_WAITS, *clock_));
    }
    void clearBuffer() override { input_.clear(); }

  private:
    static constexpr platform::Clock::SteadyTime kNoCap = platform::Clock::SteadyTime::max();

    // One 1 s wait of the transport, ended by `cap` and by the exchange's
    // bounds at the latest: at once when bytes wait, else the pinpad stays
    // silent until the deadline.
    bool waitForData(platform::Clock::SteadyTime cap) {
        if (!input_.empty()) {
            return true;
        }
        auto end = std::min(DeviceReadLoop::waitDeadline(*clock_, 1000), cap);
        if (const ExchangeLimit* const limit = ExchangeLimit::current()) {
            if (limit->interrupted()) {
                return false;
            }
            end = std::min(end, limit->deadline());
        }
        clock_->advance(std::max(end - clock_->steadyNow(), platform::Clock::Duration::zero()));
        return false;
    }

    const bool answersCan_;
    std::shared_ptr<platform::FakeClock> clock_;
    Bytes answer_;
    DeviceReadLoop::Pending input_;
    int writes_ = 0;
    bool commandWritten_ = false;
};

// The card read the relay polls.
constexpr const char* kPolled = "GCR0001000";

struct Harness {
    Harness() : device(std::make_shared<AnswerDevice>()) {
        quietKit();
        DevicesManager::shared().selectDevice(device);
    }
    // The same state for every run: the waits' one-second steps follow the
    // wall clock's seconds, so a clock that an earlier run moved on would
    // change where this run's waits end.
    void start(const std::uint8_t* data, std::size_t size) {
        const auto clock = std::make_shared<platform::FakeClock>();
        platform::Clock::setShared(clock);
        device->start(data, size, clock);
        TerminalProtocolChannel::shared().pollStarted(kPolled);
    }
    void end() { TerminalProtocolChannel::shared().pollEnded(kPolled); }

    std::shared_ptr<AnswerDevice> device;
};

}  // namespace
}  // namespace morvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace morvane;
    static fuzz::Harness harness;
    harness.start(data, size);

    int calls = 0;
    std::uint8_t code = 0xFF;
    TerminalProtocolChannel::shared().sendACommand("OPN", false, [&](const Bytes&, std::uint8_t c) {
        ++calls;
        code = c;
    });
    fuzz::expect(calls == 1, "a synchronous command completes exactly once");
    fuzz::expect(code == 0 || code == 2 || code == 40 || code == 42,
                 "the command's code is 0, 2, 40 or 42");
    // The command, the exchange's NAK rounds, and one CAN.
    fuzz::expect(harness.device->takeWrites() <= 2 + TerminalProtocolChannel::MAX_NAK_ROUNDS,
                 "an exchange writes only its command, MAX_NAK_ROUNDS NAKs and a CAN");

    // The polls of the long-running command (the first hands over what the
    // command held for it, if anything).
    for (int poll = 0; poll < 8 && (poll == 0 || harness.device->hasInput()); ++poll) {
        calls = 0;
        TerminalProtocolChannel::shared().tryRead(true, 1, 0,
                                                  [&](const std::optional<Bytes>&, std::uint8_t c) {
                                                      ++calls;
                                                      code = c;
                                                  });
        fuzz::expect(calls == 1, "a poll completes exactly once");
        fuzz::expect(code == 0 || code == 1 || code == TerminalProtocolChannel::NAK,
                     "a poll's code is 0, 1 or 21");
        fuzz::expect(harness.device->takeWrites() <= TerminalProtocolChannel::MAX_NAK_ROUNDS,
                     "a poll writes only MAX_NAK_ROUNDS NAKs");
    }
    harness.end();
    return 0;
}
