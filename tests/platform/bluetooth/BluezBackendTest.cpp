// The BlueZ backend against a mocked BlueZ (python3-dbusmock's bluez5
// template with a pinpad's GATT objects) on a private bus that each test
// starts.
#include "morvane/platform/bluetooth/BluezBackend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "CentralTestSupport.h"
#include "bluez_mock/BluezBlePinpad.h"
#include "bluez_mock/MockBluez.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/log/SystemLog.h"

namespace morvane::platform {
namespace {

using central_test::CentralTest;
using central_test::Recorder;
using tools::BluezBlePinpad;
using tools::MockBluez;

// The attributes of the mocked pinpad. kWrite takes both write types, while kRead only notifies,
// which the refused read further down depends on.
constexpr const char* kService = "49535343-FE7D-4AE5-8FA9-9FAFD205E455";
constexpr const char* kWrite = "49535343-8841-43F4-A8D4-ECBE34729BB3";
constexpr const char* kRead = "49535343-1E4D-4BD9-BA61-23C647249616";

// Gives each test its own mocked BlueZ with one pinpad already on it. The central does not exist
// until open(), so a test can add devices first.
class BluezBackendTest : public CentralTest {
  protected:
    // Hides the base class's open() and hands it a backend bound to the private bus, so the
    // machine's own BlueZ stays out of the test.
    void open() {
        CentralTest::open(
            std::make_shared<BluezBackend>(BluezBackend::Options{bluez.address(), {}}));
    }

    // Reads the last state the delegate was told, not the central's current one. Before the first
    // report it gives Unknown instead of calling back() on an empty list.
    CentralManagerState lastState() const {
        const auto states = recorder->events("state");
        return states.empty() ? CentralManagerState::Unknown : states.back().state;
    }
    // Returns as soon as the last report matches, so it proves a change only when the state before
    // it was a different one.
    bool waitForState(CentralManagerState state) {
        return pumpUntil([&] { return lastState() == state; });
    }

    // Connected, services and characteristics found.
    std::shared_ptr<Peripheral> connectPinpad(const BluezBlePinpad& p) {
        return connectAndDiscover(p.device());
    }

    // Must stay above pinpad: members are built in this order, and the pinpad's initialiser
    // already uses bluez.
    MockBluez bluez;
    BluezBlePinpad pinpad{bluez, "AA:BB:CC:DD:EE:01", "ABC-1234"};
};

TEST_F(BluezBackendTest, FindsThePinpadConnectsAndDiscoversItsService) {
    open();
    // front() is taken without a wait, so this relies on open() returning after the first state
    // report was recorded.
    EXPECT_EQ(recorder->events("state").front().state, CentralManagerState::PoweredOn);

    const auto p = discover(pinpad.device());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name(), "ABC-1234");
    const auto data = recorder->events("discover").front().advertisementData;
    EXPECT_EQ(data[AdvertisementDataKey::IsConnectable], true);
    EXPECT_EQ(data[AdvertisementDataKey::LocalName], "ABC-1234");
    // Advertised services are held as JSON text in the upper-case form, hence the comparison with
    // the string constant and not with a BluetoothUUID.
    EXPECT_EQ(data[AdvertisementDataKey::ServiceUUIDs], nlohmann::json::array({kService}));
    // An LE scan, asked of BlueZ's filter.
    const auto filters = bluez.discoveryFilters();
    ASSERT_FALSE(filters.empty());
    EXPECT_EQ(propertyText(filters.back(), "Transport"), "le");
    EXPECT_EQ(propertyBool(filters.back(), "DuplicateData"), false);
    EXPECT_EQ(bluez.calls(MockBluez::kAdapterPath, "StartDiscovery"), 1);

    ASSERT_TRUE(connectPinpad(pinpad));
    EXPECT_EQ(p->state(), PeripheralState::Connected);
    const auto services = p->services().value();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0]->uuid(), BluetoothUUID(kService));
    // Handles are BlueZ's D-Bus object paths, so a service's handle is the device path with its
    // own part added.
    EXPECT_EQ(services[0]->handle(), pinpad.device() + "/service0010");
    const auto write = find(p, kWrite);
    const auto read = find(p, kRead);
    ASSERT_TRUE(write && read);
    EXPECT_EQ(write->handle(), pinpad.writeCharacteristic());
    EXPECT_EQ(write->properties(),
              CharacteristicProperty::WriteWithoutResponse | CharacteristicProperty::Write);
    EXPECT_EQ(read->properties(), CharacteristicProperty::Notify);
    // A write command spends three bytes of the ATT MTU on its header, so 20 is what the default
    // MTU of 23 leaves.
    EXPECT_EQ(p->maximumWriteValueLength(WriteType::WithoutResponse), 20u);

    p->discoverDescriptors(read);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("descriptors") == 1; }));
    const auto descriptors = read->descriptors().value();
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(descriptors[0]->uuid(), BluetoothUUID("2902"));

    central->stopScan();
    drainMain();
    // The stop travels over D-Bus to another process, so the test has to wait for the call to
    // arrive there; running the main loop alone would not show it.
    EXPECT_TRUE(bluez.waitForCalls(MockBluez::kAdapterPath, "StopDiscovery", 1));
}

TEST_F(BluezBackendTest, AServiceScanAsksBlueZForItAndReportsOnlyDevicesThatOfferIt) {
    // Added before the scan starts, so that its absence from the reports comes from the service
    // filter and not from arriving late.
    const auto other = bluez.addDevice("AA:BB:CC:DD:EE:99", "HEADSET-1");
    open();
    central->scanForPeripherals(std::vector<BluetoothUUID>{BluetoothUUID(kService)});
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("discover") == 1; }));
    // Gives a wrong second report the chance to be recorded before the count is checked again.
    drainMain();
    const auto found = recorder->events("discover");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].peripheral->identifier(), pinpad.device());
    const auto filters = bluez.discoveryFilters();
    ASSERT_FALSE(filters.empty());
    // BlueZ is asked with the full 36 characters in lower case, unlike the upper-case text that
    // the layer reports.
    EXPECT_EQ(propertyTexts(filters.back(), "UUIDs"),
              (std::vector<std::string>{"49535343-fe7d-4ae5-8fa9-9fafd205e455"}));

    // Without a filter both are found.
    central->scanForPeripherals(std::nullopt);
    // The recorder still holds the report from the filtered scan, so the loop looks for the
    // headset's path instead of counting reports.
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& e : recorder->events("discover")) {
            if (e.peripheral->identifier() == other) {
                return true;
            }
        }
        return false;
    }));
}

TEST_F(BluezBackendTest, WritesAreSplitAtTheLinkWriteLengthAndSentInOrder) {
    // The last argument is the MTU: 50 less the three header bytes gives the 47-byte pieces
    // expected below.
    BluezBlePinpad wide{bluez, "AA:BB:CC:DD:EE:02", "WIDE-1", 50};
    open();
    Bytes value(100);
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The bytes run from 0 to 99 without a repeat, so a lost, doubled or swapped piece changes
        // the joined value.
        value[i] = static_cast<std::uint8_t>(i);
    }
    struct Case {
        BluezBlePinpad* pinpad;
        std::size_t length;
        std::vector<std::size_t> pieces;
    };
    // 100 bytes make five pieces of 20, or 47 + 47 + 6 on the wide link. The last piece is as
    // short as what remains and is not padded.
    for (const Case& c : {Case{&pinpad, 20, {20, 20, 20, 20, 20}}, Case{&wide, 47, {47, 47, 6}}}) {
        SCOPED_TRACE(c.pinpad->device());
        const auto p = connectPinpad(*c.pinpad);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->maximumWriteValueLength(WriteType::WithoutResponse), c.length);
        p->writeValue(value, find(p, kWrite), WriteType::WithoutResponse);
        // Writes without response bring no report to the delegate, so the test waits on the mock's
        // side for the pieces.
        ASSERT_TRUE(c.pinpad->waitForWrites(c.pieces.size()));
        Bytes joined;
        std::vector<std::size_t> sizes;
        for (const auto& w : c.pinpad->writes()) {
            EXPECT_EQ(w.type, "command");
            sizes.push_back(w.data.size());
            joined.insert(joined.end(), w.data.begin(), w.data.end());
        }
        EXPECT_EQ(sizes, c.pieces);
        EXPECT_EQ(joined, value);
    }

    // With response: BlueZ writes up to the longest attribute value at once,
    // and the write is answered once.
    const auto p = recorder->events("connect").front().peripheral;
    const Bytes longValue(600, 0x41);
    p->writeValue(longValue, find(p, kWrite), WriteType::WithResponse);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("written") == 1; }));
    EXPECT_FALSE(recorder->events("written").front().error);
    // Five pieces from the loop are already recorded for this pinpad. The 600 bytes add two
    // requests of 512 and 88, at indexes 5 and 6, yet the delegate hears of one write.
    ASSERT_TRUE(pinpad.waitForWrites(7));
    const auto writes = pinpad.writes();
    ASSERT_EQ(writes.size(), 7u);
    EXPECT_EQ(writes[5].type, "request");
    EXPECT_EQ(writes[5].data.size(), 512u);
    EXPECT_EQ(writes[6].data.size(), 88u);
}

TEST_F(BluezBackendTest, NotificationsArriveInOrderAndRefusedReadsCarryTheirError) {
    open();
    const auto p = connectPinpad(pinpad);
    ASSERT_TRUE(p);
    const auto read = find(p, kRead);
    p->setNotifyValue(true, read);
    // Sending starts after the subscription is confirmed; a value sent earlier could be missed and
    // upset the count.
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("notifying") == 1; }));
    EXPECT_FALSE(recorder->events("notifying").front().error);
    EXPECT_TRUE(read->isNotifying());

    constexpr int kValues = 30;
    for (int i = 0; i < kValues; ++i) {
        ASSERT_TRUE(bluez.send(pinpad.readCharacteristic(), Bytes{static_cast<std::uint8_t>(i)}));
    }
    // Values come on the layer's value thread, also while the main thread
    // does not run its loop.
    ASSERT_TRUE(recorder->waitForCount("value", kValues));
    const auto values = recorder->events("value");
    for (int i = 0; i < kValues; ++i) {
        EXPECT_EQ(values[i].value, Bytes{static_cast<std::uint8_t>(i)});
        EXPECT_FALSE(values[i].onMain);
    }

    // The read characteristic only notifies: BlueZ refuses the read.
    p->readValue(read);
    ASSERT_TRUE(recorder->waitForCount("value", kValues + 1));
    // A failed read is reported through the same "value" event as a notification, with its error
    // set. It was requested after the 30 values had arrived, so it is the last event.
    const auto refused = recorder->events("value").back();
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->domain(), BluetoothErrorDomain::Attribute);
    EXPECT_EQ(refused.error->code(), 2);  // read not permitted
    EXPECT_EQ(refused.error->userInfo()["DBusErrorName"], "org.bluez.Error.NotPermitted");
}

TEST_F(BluezBackendTest, PowerOffEndsTheLinkAndPowerOnAllowsANewOne) {
    open();
    const auto p = connectPinpad(pinpad);
    ASSERT_TRUE(p);
    bluez.setPowered(false);
    ASSERT_TRUE(waitForState(CentralManagerState::PoweredOff));
    // No separate wait here: once PoweredOff has been reported, the peripheral must already count
    // as disconnected.
    EXPECT_EQ(p->state(), PeripheralState::Disconnected);
    central->scanForPeripherals(std::nullopt);
    EXPECT_FALSE(central->isScanning());

    bluez.setPowered(true);
    ASSERT_TRUE(waitForState(CentralManagerState::PoweredOn));
    // The Peripheral object found before the power cut is used again without a new scan. The count
    // is 2 because connectPinpad() made the first connection.
    central->connect(p);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("connect") == 2; }));
    EXPECT_EQ(p->state(), PeripheralState::Connected);
}

TEST_F(BluezBackendTest, TheLinkEndsWithAnErrorWhenThePinpadDropsItAndWithoutOneWhenCancelled) {
    open();
    auto p = connectPinpad(pinpad);
    ASSERT_TRUE(p);
    // The other side ends the link here, which must give an error; the cancel below is the
    // caller's own wish and must give none.
    bluez.drop(pinpad.device());
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("disconnect") == 1; }));
    const auto dropped = recorder->events("disconnect").front();
    ASSERT_TRUE(dropped.error);
    EXPECT_EQ(dropped.error->domain(), BluetoothErrorDomain::Central);
    EXPECT_EQ(dropped.error->code(), 7);  // peripheral disconnected
    EXPECT_EQ(p->state(), PeripheralState::Disconnected);
    // Nothing more reaches the pinpad.
    p->writeValue(Bytes{1, 2, 3}, find(p, kWrite), WriteType::WithoutResponse);

    central->connect(p);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("connect") == 2; }));
    central->cancelPeripheralConnection(p);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("disconnect") == 2; }));
    EXPECT_FALSE(recorder->events("disconnect").back().error);
    EXPECT_TRUE(bluez.waitForCalls(pinpad.device(), "Disconnect", 1));
    // Checked last on purpose: by now another connect and disconnect have gone through, so the
    // write made on the dropped link has had time to show up if it was sent.
    EXPECT_TRUE(pinpad.writes().empty());
}

TEST_F(BluezBackendTest, AFailedConnectionCarriesBlueZsReason) {
    open();
    const auto p = discover(pinpad.device());
    ASSERT_TRUE(p);
    // Has to be set before connect(), as it applies to the next attempt on this device.
    bluez.failNextConnect(pinpad.device(), "le-connection-timeout");
    central->connect(p);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("failToConnect") == 1; }));
    const auto failed = recorder->events("failToConnect").front();
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->domain(), BluetoothErrorDomain::Central);
    EXPECT_EQ(failed.error->code(), 6);  // connection timeout
    // BlueZ's own text is passed on unchanged, next to the code that it was mapped to.
    EXPECT_EQ(failed.error->localizedDescription(), "le-connection-timeout");
    EXPECT_EQ(p->state(), PeripheralState::Disconnected);
}

TEST_F(BluezBackendTest, ABlueZRestartResetsTheCentralAndItComesBack) {
    open();
    const auto p = connectPinpad(pinpad);
    ASSERT_TRUE(p);
    bluez.stopBluez();
    // Losing BlueZ is told apart from a power-off: the central reports Resetting, ends its links
    // and waits. It then returns to PoweredOn without a new open().
    ASSERT_TRUE(waitForState(CentralManagerState::Resetting));
    EXPECT_EQ(p->state(), PeripheralState::Disconnected);
    bluez.startBluez();
    ASSERT_TRUE(waitForState(CentralManagerState::PoweredOn));
    // A new bluetoothd knows a new pinpad.
    BluezBlePinpad again{bluez, "AA:BB:CC:DD:EE:03", "ABC-5678"};
    EXPECT_TRUE(discover(again.device()));
}

TEST_F(BluezBackendTest, ClosingTheCentralEndsItsLinks) {
    open();
    ASSERT_TRUE(connectPinpad(pinpad));
    central.reset();
    // With the central gone there is nobody to report to, so the proof is the Disconnect call that
    // the mock receives.
    EXPECT_TRUE(bluez.waitForCalls(pinpad.device(), "Disconnect", 1));
}

// A signal that comes while the probe waits for the bus (a host's timer, a
// child process that ended) must not make Bluetooth unsupported for good.
TEST_F(BluezBackendTest, SignalsDuringTheProbeDoNotMakeBluetoothUnsupported) {
    // Despite its name this installs a handler that does nothing. SIG_IGN would discard the
    // signal, whereas a handler set without SA_RESTART makes a blocked system call return early
    // with EINTR, which is the case under test.
    struct sigaction ignore {};
    ignore.sa_handler = [](int) {};
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
    // SIGUSR1 to this thread every 50 us, from the kernel's timer.
    sigevent event{};
    // Aims the signal at this very thread, the one that runs the probe. A signal sent to the
    // process could be taken by another thread and leave the probe undisturbed.
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGUSR1;
    event._sigev_un._tid = ::gettid();
    timer_t timer{};
    ASSERT_EQ(::timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    // The first value is the repeat interval and the second the first expiry, both 50,000 ns; a
    // zero interval would fire just once.
    const itimerspec every50us{{0, 50'000}, {0, 50'000}};
    ASSERT_EQ(::timer_settime(timer, 0, &every50us, nullptr), 0);
    // Reasons are collected and compared after the timer is gone and the old handler is back, so a
    // failure lists them all. Twenty rounds raise the chance that a signal lands inside a wait.
    std::vector<std::string> refusals;
    for (int i = 0; i < 20; ++i) {
        std::string why;
        if (!BluezBackend::isAvailable(bluez.address(), why)) {
            refusals.push_back(why);
        }
    }
    ::timer_delete(timer);
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(refusals, std::vector<std::string>{});
}

TEST_F(BluezBackendTest, TheDefaultIsBlueZWhereItIsOnTheBusElseUnsupportedWithOneLine) {
    std::vector<std::string> lines;
    Mutex mutex;
    // The callback holds references to the locals above, so the capture has to be removed before
    // this test returns; that happens ahead of the first ASSERT.
    SystemLog::setCapture([&](const std::string& line) {
        MutexLock lock(mutex);
        lines.push_back(line);
    });
    // forBus() returns a base pointer, and the cast gives null for the unsupported backend. So
    // this checks which kind came back, not merely that something did.
    EXPECT_TRUE(std::dynamic_pointer_cast<BluezBackend>(BluezBackend::forBus(bluez.address())));
    EXPECT_TRUE(lines.empty());

    EXPECT_EQ(BluezBackend::forBus("unix:path=/nonexistent/morvane-bus"),
              BluetoothBackend::unsupported());
    // The bus itself keeps running, so this reaches the second kind of refusal: the address
    // answers, but org.bluez has no owner.
    bluez.stopBluez();
    EXPECT_EQ(BluezBackend::forBus(bluez.address()), BluetoothBackend::unsupported());
    SystemLog::setCapture({});
    // One line for each of the two refusals and none for the successful call before them.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Bluetooth LE is unsupported: no bus at unix:path=/nonexistent", 0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1], "Bluetooth LE is unsupported: BlueZ (org.bluez) is not on the bus");

    // A central of a BluezBackend on a bus without BlueZ says so too.
    open();
    EXPECT_EQ(lastState(), CentralManagerState::Unsupported);
}

}  // namespace
}  // namespace morvane::platform
