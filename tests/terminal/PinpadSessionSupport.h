#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "BtLeTestSupport.h"
#include "PinpadTestSupport.h"
#include "ble_simulator/SettlingFakeClock.h"
#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/terminal/BtAccessoryDeviceFinder.h"
#include "morvane/terminal/EADSessionController.h"
#include "morvane/terminal/TerminalProtocolChannel.h"
#include "pinpad_simulator/PinpadFakeClock.h"
#include "pinpad_simulator/PinpadSimulator.h"
#include "platform/TempDirectory.h"

// One pinpad session run over the accessory transport and over a Bluetooth
// LE transport, for tests that compare the two.
namespace morvane::testing::session {

// Settles the accessory transport's polls on the accessory pinpad and the
// Bluetooth LE transport's waits once `bleQuiet` says that nothing more is
// on its way.
class LinkClock : public tools::PinpadFakeClock {
  public:
    LinkClock(const tools::PinpadSimulator& accessoryPinpad, std::function<bool()> bleQuiet)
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

inline void PrintTo(const Outcome& o, std::ostream* os) {
    *os << o.step << " -> " << o.code << " \"" << toString(o.output) << "\"";
}

// The exchanges of a session, each on this thread (the main loop's, which
// does not run meanwhile): open, texts, a command with an answer, a wrong
// CRC, a refused command, the close. The pinpad answers "GIN" with
// "GIN000011ACME PINPAD".
inline std::vector<Outcome> runSession(tools::PinpadSimulator& pinpad) {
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
    pinpad.failNext(tools::PinpadSimulator::Fault::WrongCrc);
    link.terminalDisplay("Aguarde", code("DSP after a wrong CRC"));
    pinpad.failNext(tools::PinpadSimulator::Fault::Nak);
    link.sendACommand("GCR0001", false, command("GCR refused"));
    link.terminalClose("", code("CLO"));
    // The close is asynchronous: it may end on the refused command's EOT,
    // before the pinpad has its frame.
    EXPECT_TRUE(pinpad.waitUntil([](const tools::PinpadSimulator::Records& records) {
        return !records.commands.empty() && records.commands.back().starts_with("CLO");
    }));
    EXPECT_TRUE(pinpad.waitUntilQuiet());
    return outcomes;
}

// What runSession gives on a working link.
inline std::vector<Outcome> expectedOutcomes() {
    return {{"OPN", 0, {}},
            {"DSP", 0, {}},
            {"GIN", 0, toBytes("ACME PINPAD")},
            {"DSP after a wrong CRC", 0, {}},
            {"GCR refused", 40, {}},
            {"CLO", 0, {}}};
}

// The commands the pinpad receives in a session.
inline std::vector<std::string> expectedCommands() {
    return {"OPN", "DSP014Processando...", "GIN00200", "DSP007Aguarde", "GCR0001", "CLO000"};
}

// The Bluetooth LE fixture with the pinpad also plugged in as the accessory
// ACME / 123 (on a pseudo-terminal), and a clock that settles both
// transports' waits.
class AccessoryBesideBluetoothTest : public ble::BtLeTest {
  protected:
    explicit AccessoryBesideBluetoothTest(std::function<bool()> bleQuiet) {
        clock = std::make_shared<LinkClock>(*accessoryPinpad, std::move(bleQuiet));
    }

    void SetUp() override {
        BtLeTest::SetUp();
        accessoryPinpad->answer("GIN", "GIN000011ACME PINPAD");
        writeFile(resources.file("Info.plist"), infoPlist({kProtocol}));
        platform::HostApplication::setResourceDirectory(resources.path());
        platform::Accessory::Configuration c;
        c.manufacturer = "ACME";
        c.serialNumber = "123";
        c.protocolStrings = {kProtocol};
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

    std::unique_ptr<tools::PinpadSimulator> accessoryPinpad =
        tools::PinpadSimulator::onPseudoTerminal();
    TempDirectory resources;
    std::shared_ptr<platform::Accessory> accessory;
    // Stands in as the Bluetooth LE peripherals' delegate, to count the
    // values the finder handled.
    std::shared_ptr<ble::ValueCounter> counter = std::make_shared<ble::ValueCounter>();
};

}  // namespace morvane::testing::session
