// The pinpad link end to end over Bluetooth LE, beside the accessory
// transport: the same pinpad simulator answers over both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BtLeTestSupport.h"
#include "PinpadSessionSupport.h"
#include "ble_simulator/SimulatedBlePinpad.h"
#include "morvane/terminal/TerminalProtocolChannel.h"
#include "pinpad_simulator/PinpadSimulator.h"

namespace morvane {
namespace {

using testing::session::runSession;
using tools::PinpadSimulator;
using tools::SimulatedBlePinpad;

// The pinpad ABC-1234 twice: over Bluetooth LE (with a second pinpad,
// XYZ-9, connected beside it) and as the accessory ACME / 123, both
// answering from the same table. With the parameter true, ABC-1234's read
// characteristic can be read as well as notify.
class BtLePinpadLinkTest : public testing::session::AccessoryBesideBluetoothTest,
                           public ::testing::WithParamInterface<bool> {
  protected:
    BtLePinpadLinkTest()
        : AccessoryBesideBluetoothTest([this] {
              // Quiet once both pinpads are, and the finder has handed on
              // every value that they sent.
              return blePinpad.isQuiet() && otherPinpad.isQuiet() &&
                     counter->handled() ==
                         static_cast<std::size_t>(blePinpad.peripheral().notificationsSent() +
                                                  otherPinpad.peripheral().notificationsSent());
          }) {}

    void SetUp() override {
        AccessoryBesideBluetoothTest::SetUp();
        for (auto* p : {&blePinpad.pinpad(), &otherPinpad.pinpad()}) {
            p->answer("GIN", "GIN000011ACME PINPAD");
        }
    }

    // Connects XYZ-9, then ABC-1234, which ends up selected and open.
    std::shared_ptr<BtLeDevice> useBluetoothLe() {
        const auto other = connect("XYZ-9");
        const auto device = connect("ABC-1234");
        if (!other || !device) {
            return nullptr;
        }
        EXPECT_TRUE(otherPinpad.peripheral().isSubscribed(otherPinpad.readCharacteristic()));
        // Nothing was sent yet: count from here.
        EXPECT_EQ(blePinpad.peripheral().notificationsSent() +
                      otherPinpad.peripheral().notificationsSent(),
                  0);
        device->peripheral()->setDelegate(counter);
        other->peripheral()->setDelegate(counter);
        device->open();
        return device;
    }

    SimulatedBlePinpad blePinpad{*bluetooth, "A", "ABC-1234", 20, GetParam()};
    SimulatedBlePinpad otherPinpad{*bluetooth, "B", "XYZ-9"};
};

TEST_P(BtLePinpadLinkTest, ASessionGivesTheSameResultsAsOverTheAccessoryTransport) {
    useAccessory();
    const auto overAccessory = runSession(*accessoryPinpad);

    const auto device = useBluetoothLe();
    ASSERT_TRUE(device);
    const auto overBluetoothLe = runSession(blePinpad.pinpad());

    EXPECT_EQ(overBluetoothLe, overAccessory);
    EXPECT_EQ(overBluetoothLe, testing::session::expectedOutcomes());
    const auto records = blePinpad.pinpad().records();
    EXPECT_EQ(records.commands, accessoryPinpad->records().commands);
    EXPECT_EQ(records.commands, testing::session::expectedCommands());
    // Byte for byte what the accessory pinpad received, NAK and CAN included.
    EXPECT_EQ(records.received, accessoryPinpad->records().received);
    EXPECT_EQ(records.naks, 1);
    EXPECT_EQ(records.cancels, 1);

    // Each frame and control sequence went out as one write without
    // response on the write characteristic; "OPN" first.
    const auto writes = blePinpad.peripheral().writes();
    ASSERT_EQ(writes.size(), 8u);
    EXPECT_EQ(writes[0].data, (Bytes{0x16, 0x4F, 0x50, 0x4E, 0x17, 0xA8, 0xA9}));
    EXPECT_EQ(writes[4].data, (Bytes{0x00, 0x15}));
    EXPECT_EQ(writes[6].data, (Bytes{0x18}));
    for (const auto& w : writes) {
        EXPECT_EQ(w.characteristic, blePinpad.writeCharacteristic());
        EXPECT_EQ(w.type, platform::WriteType::WithoutResponse);
    }
    EXPECT_TRUE(otherPinpad.peripheral().writes().empty());
    // Every answer byte came once, by notification: nothing was read back.
    EXPECT_TRUE(blePinpad.peripheral().readRequests().empty());
}

TEST_P(BtLePinpadLinkTest, BytesFromAnotherPeripheralNeverReachTheLink) {
    const auto device = useBluetoothLe();
    ASSERT_TRUE(device);
    // Whenever ABC-1234 is asked for a text, XYZ-9 speaks first: a NAK and a
    // well-formed answer frame. Either would change the outcome.
    Bytes noise{0x15};
    const Bytes frame = PinpadSimulator::frame("DSP999");
    noise.insert(noise.end(), frame.begin(), frame.end());
    auto& other = otherPinpad.peripheral();
    const auto otherRead = otherPinpad.readCharacteristic();
    blePinpad.pinpad().answer("DSP", [&other, otherRead, noise](const std::string&) {
        EXPECT_TRUE(other.notify(otherRead, noise));
        return PinpadSimulator::Answer{{}, "DSP000000"};
    });

    auto& link = TerminalProtocolChannel::shared();
    int code = -1;
    link.terminalOpen([&](int c) { code = c; });
    EXPECT_EQ(code, 0);
    for (const auto* text : {"Processando...", "Aguarde", "Retire o cartao"}) {
        code = -1;
        link.terminalDisplay(text, [&](int c) { code = c; });
        EXPECT_EQ(code, 0) << text;
    }
    Bytes output;
    link.sendACommand("GIN00200", false, [&](const Bytes& o, std::uint8_t c) {
        output = o;
        code = c;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(output, toBytes("ACME PINPAD"));
    EXPECT_EQ(blePinpad.pinpad().records().naks, 0);
    EXPECT_EQ(blePinpad.pinpad().records().cancels, 0);
}

INSTANTIATE_TEST_SUITE_P(ReadCharacteristic, BtLePinpadLinkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ReadableAndNotifying" : "NotifyingOnly";
                         });

}  // namespace
}  // namespace morvane
