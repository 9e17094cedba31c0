// The pinpad link end to end over BlueZ: the kit's finder and device on the
// BlueZ backend, against a mocked BlueZ (python3-dbusmock's bluez5 template
// with the pinpad's GATT objects) on a private bus that each test starts,
// beside the accessory transport.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BtLeTestSupport.h"
#include "PinpadSessionSupport.h"
#include "bluez_mock/BluezBlePinpad.h"
#include "bluez_mock/MockBluez.h"
#include "bluez_mock/RecordingBackend.h"
#include "morvane/platform/bluetooth/BluezBackend.h"
#include "morvane/terminal/PP.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::session::runSession;
using tools::BluezBlePinpad;
using tools::MockBluez;
using tools::PinpadSimulator;

constexpr auto kGuard = 10s;  // real-time guard against a hang

// The pinpad ABC-1234 over BlueZ and as the accessory ACME / 123, both
// answering from the same table.
class BluezPinpadLinkTest : public testing::session::AccessoryBesideBluetoothTest {
  protected:
    BluezPinpadLinkTest()
        : AccessoryBesideBluetoothTest([this] {
              // Quiet once every byte the kit wrote reached the pinpad, the
              // pinpad has answered, and the finder has handed on every value
              // that it sent; or once the link is gone, after which nothing
              // comes.
              return linkDropped || (recording->bytesWritten() == blePinpad.bytesWritten() &&
                                     blePinpad.isQuiet() &&
                                     counter->handled() ==
                                         static_cast<std::size_t>(blePinpad.notificationsSent()));
          }) {}

    std::shared_ptr<platform::BluetoothBackend> backend() override { return recording; }

    void SetUp() override {
        AccessoryBesideBluetoothTest::SetUp();
        blePinpad.pinpad().answer("GIN", "GIN000011ACME PINPAD");
        // The central reports its state once BlueZ has answered.
        ASSERT_TRUE(pumpUntil(
            [&] { return recording->state() == platform::CentralManagerState::PoweredOn; }));
        pump();
    }

    static bool pumpUntil(const std::function<bool()>& pred) {
        return platform::RunLoop::main().runUntil(pred, kGuard);
    }

    // Finds ABC-1234, selects it as the host does, and waits until the
    // finder's device with the characteristics is the selection and gets
    // the pinpad's values; that device, opened.
    std::shared_ptr<BtLeDevice> connectOverBluez() {
        scanOnce();
        if (!pumpUntil([&] { return listed("ABC-1234") != nullptr; })) {
            ADD_FAILURE() << "ABC-1234 not listed";
            return nullptr;
        }
        manager().selectDevice(listed("ABC-1234"));
        std::shared_ptr<BtLeDevice> device;
        pumpUntil([&] {
            const auto connected = events->devices("btLeDidConnect");
            device = connected.empty() ? nullptr
                                       : std::dynamic_pointer_cast<BtLeDevice>(connected.back());
            return device && device->readCharacteristic() &&
                   device->readCharacteristic()->isNotifying();
        });
        if (!device || !device->readCharacteristic() ||
            !device->readCharacteristic()->isNotifying()) {
            ADD_FAILURE() << "ABC-1234 did not connect";
            return nullptr;
        }
        EXPECT_EQ(manager().getSelectedDevice(), device);
        EXPECT_EQ(device->peripheral()->identifier(), blePinpad.device());
        device->peripheral()->setDelegate(counter);
        device->open();
        return device;
    }

    MockBluez bluez;
    BluezBlePinpad blePinpad{bluez, "AA:BB:CC:DD:EE:01", "ABC-1234"};
    std::shared_ptr<tools::RecordingBackend> recording =
        std::make_shared<tools::RecordingBackend>(std::make_shared<platform::BluezBackend>(
            platform::BluezBackend::Options{bluez.address(), {}}));
    std::atomic<bool> linkDropped{false};
};

TEST_F(BluezPinpadLinkTest, ASessionGivesTheSameResultsAsOverTheAccessoryTransport) {
    useAccessory();
    const auto overAccessory = runSession(*accessoryPinpad);

    const auto device = connectOverBluez();
    ASSERT_TRUE(device);
    const auto overBluez = runSession(blePinpad.pinpad());

    EXPECT_EQ(overBluez, overAccessory);
    EXPECT_EQ(overBluez, testing::session::expectedOutcomes());
    const auto records = blePinpad.pinpad().records();
    EXPECT_EQ(records.commands, testing::session::expectedCommands());
    // Byte for byte what the accessory pinpad received, NAK and CAN included.
    EXPECT_EQ(records.received, accessoryPinpad->records().received);
    EXPECT_EQ(records.naks, 1);
    EXPECT_EQ(records.cancels, 1);

    // Each frame the link wrote went to BlueZ as writes without response of
    // at most the link's write length (MTU 23 less 3), in order: a longer one
    // ("DSP014Processando...", 24 bytes) in two.
    EXPECT_EQ(device->peripheral()->maximumWriteValueLength(platform::WriteType::WithoutResponse),
              20u);
    const auto frames = recording->writes();
    std::size_t values = 0;
    for (const auto& frame : frames) {
        values += (frame.size() + 19) / 20;
    }
    // The pinpad has the last of them (the close's) before it is counted.
    EXPECT_TRUE(blePinpad.waitForWrites(values));
    const auto writes = blePinpad.writes();
    std::size_t next = 0;
    int split = 0;
    for (const auto& frame : frames) {
        Bytes joined;
        for (std::size_t at = 0; at < frame.size(); at += 20) {
            ASSERT_LT(next, writes.size());
            const auto& w = writes[next++];
            EXPECT_EQ(w.type, "command");
            EXPECT_EQ(w.data.size(), std::min<std::size_t>(20, frame.size() - at));
            joined.insert(joined.end(), w.data.begin(), w.data.end());
        }
        EXPECT_EQ(joined, frame);
        split += frame.size() > 20 ? 1 : 0;
    }
    EXPECT_EQ(next, writes.size());
    EXPECT_EQ(frames.front(), (Bytes{0x16, 0x4F, 0x50, 0x4E, 0x17, 0xA8, 0xA9}));
    EXPECT_GE(split, 1);
}

TEST_F(BluezPinpadLinkTest, APinpadThatDropsTheLinkMidExchangeEndsTheCommandAndTheLink) {
    const auto device = connectOverBluez();
    ASSERT_TRUE(device);
    auto& link = TerminalProtocolChannel::shared();
    int code = -1;
    link.terminalOpen([&](int c) { code = c; });
    EXPECT_EQ(code, 0);

    // The pinpad takes the command in and ends the link before it answers.
    blePinpad.pinpad().answer("GIN", [&](const std::string&) {
        linkDropped = true;
        bluez.drop(blePinpad.device());
        return PinpadSimulator::Answer{{}, "GIN000011ACME PINPAD"};
    });
    Bytes output;
    code = -1;
    link.sendACommand("GIN00200", false, [&](const Bytes& o, std::uint8_t c) {
        output = o;
        code = c;
    });
    // No answer: the link's internal error, as for a silent pinpad.
    EXPECT_EQ(code, rawValue(PP::PP_INTERR));
    EXPECT_TRUE(output.empty());
    EXPECT_TRUE(pumpUntil(
        [&] { return device->peripheral()->state() == platform::PeripheralState::Disconnected; }));

    // The link is gone: the next command ends at once, and nothing more
    // reaches BlueZ.
    const auto written = recording->bytesWritten();
    code = -1;
    link.terminalDisplay("Aguarde", [&](int c) { code = c; });
    EXPECT_EQ(code, rawValue(PP::PP_INTERR));
    EXPECT_FALSE(device->isAvailable());
    EXPECT_EQ(recording->bytesWritten(), written);
}

TEST_F(BluezPinpadLinkTest, AnAdapterPoweredOffTellsTheDelegateThatBluetoothIsOff) {
    const auto device = connectOverBluez();
    ASSERT_TRUE(device);
    bluez.setPowered(false);
    ASSERT_TRUE(pumpUntil([&] { return events->count("btLeBluetoothDisabled") == 1; }));
    EXPECT_EQ(logs->info("Bluetooth DisaBtLed- Make sure your Bluetooth is turned on"), 1u);
    EXPECT_EQ(device->peripheral()->state(), platform::PeripheralState::Disconnected);
    EXPECT_FALSE(device->isAvailable());
}

}  // namespace
}  // namespace morvane
