// The pinpad's answer to a synchronous command, as the pinpad link reads it
// through the devices' shared read loop: the fuzz input is every byte the
// pinpad sends after the command's frame (control bytes, frames, NAK-round
// retransmissions, garbage). What the command leaves unread is then polled
// as a long-running command's answer is. Waits for more input pass on a fake
// clock, as a silent pinpad's waits would, so a run never sleeps.
//
// Checked: each read completes exactly once, with one of the codes the link
// promises, and the kit writes no more than the command, its NAK rounds and
// one CAN.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "FuzzSupport.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/terminal/BtAccessoryDevice.h"
#include "morvane/terminal/Device.h"
#include "morvane/terminal/DeviceReadLoop.h"
#include "morvane/terminal/DevicesManager.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane::fuzz {
namespace {

// A pinpad whose answer is the fuzz input: queued when the command's frame
// is written (after the link has cleared stale input), kept and read as the
// accessory and Bluetooth LE devices keep and read theirs, through
// DeviceReadLoop.
class AnswerDevice : public Device {
  public:
    explicit AnswerDevice(std::shared_ptr<platform::FakeClock> clock) : clock_(std::move(clock)) {}

    void start(const std::uint8_t* data, std::size_t size) {
        answer_.assign(data, data + size);
        input_.clear();
        writes_ = 0;
    }
    int writes() const { return writes_; }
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
        if (writes_++ == 0) {
            input_.append(answer_.data(), answer_.size());
        }
        (void)data;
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

    // One 1 s wait of the transport, ended by `cap` at the latest: at once
    // when bytes wait, else the pinpad stays silent until the deadline.
    bool waitForData(platform::Clock::SteadyTime cap) {
        if (!input_.empty()) {
            return true;
        }
        const auto end = std::min(DeviceReadLoop::waitDeadline(*clock_, 1000), cap);
        clock_->advance(std::max(end - clock_->steadyNow(), platform::Clock::Duration::zero()));
        return false;
    }

    std::shared_ptr<platform::FakeClock> clock_;
    Bytes answer_;
    DeviceReadLoop::Pending input_;
    int writes_ = 0;
};

struct Harness {
    Harness() : clock(std::make_shared<platform::FakeClock>()) {
        quietKit();
        platform::Clock::setShared(clock);
        device = std::make_shared<AnswerDevice>(clock);
        DevicesManager::shared().selectDevice(device);
    }
    std::shared_ptr<platform::FakeClock> clock;
    std::shared_ptr<AnswerDevice> device;
};

}  // namespace
}  // namespace morvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace morvane;
    static fuzz::Harness harness;
    harness.device->start(data, size);

    int calls = 0;
    std::uint8_t code = 0xFF;
    TerminalProtocolChannel::shared().sendACommand("OPN", false, [&](const Bytes&, std::uint8_t c) {
        ++calls;
        code = c;
    });
    fuzz::expect(calls == 1, "a synchronous command completes exactly once");
    fuzz::expect(code == 0 || code == 2 || code == 40 || code == 42,
                 "the command's code is 0, 2, 40 or 42");
    // The command, at most one NAK per wrong-CRC round, and one CAN.
    fuzz::expect(harness.device->writes() <= 2 + TerminalProtocolChannel::MAX_NAK_ROUNDS,
                 "the kit writes only the command, its NAK rounds and a CAN");

    // The polls of a long-running command.
    for (int poll = 0; poll < 8 && harness.device->hasInput(); ++poll) {
        calls = 0;
        TerminalProtocolChannel::shared().tryRead(true, 1, 0,
                                                  [&](const std::optional<Bytes>&, std::uint8_t c) {
                                                      ++calls;
                                                      code = c;
                                                  });
        fuzz::expect(calls == 1, "a poll completes exactly once");
        fuzz::expect(code == 0 || code == 1 || code == TerminalProtocolChannel::NAK,
                     "a poll's code is 0, 1 or 21");
    }
    return 0;
}
