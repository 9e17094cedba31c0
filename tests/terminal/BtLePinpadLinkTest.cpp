// The pinpad link end to end over Bluetooth LE, beside the accessory
// transport: the same pinpad simulator answers over both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "BtLeTestSupport.h"
#include "PinpadTestSupport.h"
#include "ble_simulator/SettlingFakeClock.h"
#include "ble_simulator/SimulatedBlePinpad.h"
#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/terminal/BtAccessoryDeviceFinder.h"
#include "morvane/terminal/EADSessionController.h"
#include "morvane/terminal/TerminalProtocolChannel.h"
#include "pinpad_simulator/PinpadFakeClock.h"
#include "pinpad_simulator/PinpadSimulator.h"
#include "platform/TempDirectory.h"

namespace morvane {
namespace {

using tools::PinpadSimulator;
using tools::SimulatedBlePinpad;

// Settles the accessory transport's polls on the accessory pinpad and the
// Bluetooth LE transport's waits on the Bluetooth LE pinpad.
class LinkClock : public tools::PinpadFakeClock {
  public:
    LinkClock(const PinpadSimulator& accessoryPinpad, std::function<bool()> bleQuiet)
        : PinpadFakeClock(accessoryPinpad), bleQuiet_(std::move(bleQuiet)) {}
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   SteadyTime deadline, const std::function<bool()>& pred) override {
        return tools::SettlingFakeClock::settle(*this, lock, cv, deadline, pred, bleQuiet_,
                                                tools::SettlingFakeClock::DEFAULT_GRACE);
    }

  private:
    const std::function<bool()> bleQuiet_;
};

// One outcome of the link, as its caller sees it.
struct Outcome {
    std::string step;
    int code = -1;
    Bytes output;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << o.step << " -> " << o.code << " \"" << toString(o.output) << "\"";
}

// The pinpad ABC-1234 twice: over Bluetooth LE (with a second pinpad,
// XYZ-9, connected beside it) and as the accessory ACME / 123, both
// answering from the same table. With the parameter true, ABC-1234's read
// characteristic can be read as well as notify.
class BtLePinpadLinkTest : public testing::ble::BtLeTest,
                           public ::testing::WithParamInterface<bool> {
  protected:
    BtLePinpadLinkTest() {
        // Quiet once both pinpads are, and the finder has handed on every
        // value that they sent.
        clock = std::make_shared<LinkClock>(*accessoryPinpad, [this] {
            return blePinpad.isQuiet() && otherPinpad.isQuiet() &&
                   counter->handled() ==
                       static_cast<std::size_t>(blePinpad.peripheral().notificationsSent() +
                                                otherPinpad.peripheral().notificationsSent());
        });
    }

    void SetUp() override {
        BtLeTest::SetUp();
        for (auto* p : {accessoryPinpad.get(), &blePinpad.pinpad(), &otherPinpad.pinpad()}) {
            p->answer("GIN", "GIN000011ACME PINPAD");
        }
        testing::writeFile(resources.file("Info.plist"), testing::infoPlist({testing::kProtocol}));
        platform::HostApplication::setResourceDirectory(resources.path());
        platform::Accessory::Configuration c;
        c.manufacturer = "ACME";
        c.serialNumber = "123";
        c.protocolStrings = {testing::kProtocol};
        c.streamPath = accessoryPinpad->devicePath();
        accessory = platform::AccessoryManager::shared().registerAccessory(c);
    }

    void TearDown() override {
        EADSessionController::sharedController().closeSession();
        platform::AccessoryManager::shared().unregisterAccessory(accessory);
        platform::HostApplication::setResourceDirectory("");
        BtLeTest::TearDown();
    }

    // Selects the accessory and opens it, as a payment operation does.
    void useAccessory() {
        const auto device = BtAccessoryDeviceFinder::shared().createDevice(*accessory);
        manager().selectDevice(device);
        device->open();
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

    // The exchanges of a session, each on this thread (the main loop's,
    // which does not run meanwhile): open, texts, a command with an
    // answer, a wrong CRC, a refused command, the close.
    std::vector<Outcome> runSession(PinpadSimulator& pinpad) {
        auto& link = TerminalProtocolChannel::shared();
        std::vector<Outcome> outcomes;
        const auto code = [&](const std::string& step) {
            outcomes.push_back({step, -1, {}});
            return [&outcomes](int c) { outcomes.back().code = c; };
        };
        const auto command = [&](const std::string& step) {
            outcomes.push_back({step, -1, {}});
            return [&outcomes](const Bytes& output, std::uint8_t c) {
                outcomes.back().code = c;
                outcomes.back().output = output;
            };
        };
        link.terminalOpen(code("OPN"));
        link.terminalDisplay("Processando...", code("DSP"));
        link.sendACommand("GIN00200", false, command("GIN"));
        pinpad.failNext(PinpadSimulator::Fault::WrongCrc);
        link.terminalDisplay("Aguarde", code("DSP after a wrong CRC"));
        pinpad.failNext(PinpadSimulator::Fault::Nak);
        link.sendACommand("GCR0001", false, command("GCR refused"));
        link.terminalClose("", code("CLO"));
        EXPECT_TRUE(pinpad.waitUntilQuiet());
        return outcomes;
    }

    std::unique_ptr<PinpadSimulator> accessoryPinpad = PinpadSimulator::onPseudoTerminal();
    SimulatedBlePinpad blePinpad{*bluetooth, "A", "ABC-1234", 20, GetParam()};
    SimulatedBlePinpad otherPinpad{*bluetooth, "B", "XYZ-9"};
    testing::TempDirectory resources;
    std::shared_ptr<platform::Accessory> accessory;
    std::shared_ptr<testing::ble::ValueCounter> counter =
        std::make_shared<testing::ble::ValueCounter>();
};

TEST_P(BtLePinpadLinkTest, ASessionGivesTheSameResultsAsOverTheAccessoryTransport) {
    useAccessory();
    const auto overAccessory = runSession(*accessoryPinpad);

    const auto device = useBluetoothLe();
    ASSERT_TRUE(device);
    const auto overBluetoothLe = runSession(blePinpad.pinpad());

    EXPECT_EQ(overBluetoothLe, overAccessory);
    EXPECT_EQ(overBluetoothLe, (std::vector<Outcome>{{"OPN", 0, {}},
                                                     {"DSP", 0, {}},
                                                     {"GIN", 0, toBytes("ACME PINPAD")},
                                                     {"DSP after a wrong CRC", 0, {}},
                                                     {"GCR refused", 40, {}},
                                                     {"CLO", 0, {}}}));
    const auto records = blePinpad.pinpad().records();
    EXPECT_EQ(records.commands, accessoryPinpad->records().commands);
    EXPECT_THAT(records.commands, ::testing::ElementsAre("OPN", "DSP014Processando...", "GIN00200",
                                                         "DSP007Aguarde", "GCR0001", "CLO000"));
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
