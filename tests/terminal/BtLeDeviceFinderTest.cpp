/*
 * Runs the pinpad search and connection logic against a simulated Bluetooth stack. A test
 * registers simulated peripherals, starts a search through the manager, then moves time with
 * advance and lets pending callbacks run with pump; what happened is read back from request
 * counters, captured logs and output, delegate events and the calls the host's listener received.
 * Discovery puts an entry in the finder's list, and a completed connection produces a second
 * device object over the same peripheral, which is the one able to write. Many checks therefore
 * compare pointers and not just names. Order matters throughout: connection results arrive at the
 * next pump, so state read before it still shows the situation before the link.
 */
#include "morvane/terminal/BtLeDeviceFinder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "BtLeTestSupport.h"
#include "morvane/platform/bluetooth/CentralManager.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using platform::BluetoothUUID;
using platform::CharacteristicProperty;
using ::testing::ElementsAre;
using testing::ble::BtLeTest;
using testing::ble::HostDevice;
using tools::SimulatedBluetooth;
using tools::SimulatedPeripheral;

using BtLeDeviceFinderTest = BtLeTest;

TEST_F(BtLeDeviceFinderTest, ScansFiveSecondsAfterTheSearchStartsThenEveryFiveSeconds) {
    manager().searchDevice();
    advance(2s);
    manager().searchDevice();  // a search is under way: no second timer
    advance(2999ms);
    // 4.999 s have passed since the first call and 2.999 s since the second. The next millisecond
    // brings the first scan, so the timer counts from the first call; had the second restarted it,
    // the scan would come at 7 s.
    EXPECT_EQ(bluetooth->scanRequests(), 0);
    advance(1ms);
    EXPECT_EQ(bluetooth->scanRequests(), 1);
    EXPECT_EQ(logs->info("scanning 1"), 1u);
    advance(5s);
    advance(5s);
    // Scans at 5, 10 and 15 s. Both calls logged "Searching device", but "Start Scan" appears once
    // because the second call started nothing.
    EXPECT_EQ(bluetooth->scanRequests(), 3);
    EXPECT_EQ(logs->info("scanning 3"), 1u);
    EXPECT_EQ(logs->info("Searching device"), 2u);
    EXPECT_EQ(logs->info("Start Scan"), 1u);
    EXPECT_EQ(output->count("Now Scanning..."), 1u);
    EXPECT_TRUE(output->contains("scanning... 3"));

    manager().stopSearching();
    EXPECT_FALSE(bluetooth->isScanning());
    // Long enough for six more scans if the timer had survived the stop.
    advance(30s);
    EXPECT_EQ(bluetooth->scanRequests(), 3);
    EXPECT_EQ(logs->info("Scan Stopped"), 1u);

    // A new search counts from 1 again.
    manager().searchDevice();
    advance(5s);
    // The log was not cleared, so the total of 2 is one "scanning 1" from each search.
    EXPECT_EQ(logs->info("scanning 1"), 2u);
}

TEST_F(BtLeDeviceFinderTest, SelectingADeviceOrConnectingStopsTheSearch) {
    addPinpad("A", "ABC-1234");
    scanOnce();
    manager().selectDevice(std::make_shared<HostDevice>("HOST-1"));
    // Four scan periods pass without a scan, so selecting a device that does not come from the
    // finder ends the search too.
    advance(20s);
    EXPECT_EQ(bluetooth->scanRequests(), 1);

    // A connection completing stops a search that runs again.
    manager().searchDevice();
    advance(5s);
    EXPECT_EQ(bluetooth->scanRequests(), 2);
    // Setup is called on the list entry directly, because selectDevice would stop the search by
    // itself and hide whether the completed connection does.
    listed("ABC-1234")->setup();
    logs->clear();
    pump();
    EXPECT_EQ(logs->info("connected to Optional(\"ABC-1234\")"), 1u);
    // The stop is a consequence of the connection, so its log line has to come after the
    // connection's.
    EXPECT_LT(logs->indexOfInfo("connected to Optional(\"ABC-1234\")"),
              logs->indexOfInfo("Scan Stopped"));
    advance(20s);
    EXPECT_EQ(bluetooth->scanRequests(), 2);
}

TEST_F(BtLeDeviceFinderTest, ListsConnectablePeripheralsWhoseNameHoldsAHyphenOncePerName) {
    struct Case {
        std::string id;
        std::optional<std::string> name;
        platform::AdvertisementData advertisement;
        bool listed;
    };
    // Puts an arbitrary JSON value under the connectable key, so the cases can hold a number or a
    // string where a boolean is expected.
    auto flag = [](const nlohmann::json& value) {
        return platform::AdvertisementData{{platform::AdvertisementDataKey::IsConnectable, value}};
    };
    // A peripheral needs both a boolean true flag and a hyphen in its name. The number 1, the
    // string "true" and an absent key all count as not connectable, while a lone "-" is enough of
    // a name.
    const Case cases[] = {
        {"A", "ABC-1234", SimulatedBluetooth::advertising(true, "ABC-1234"), true},
        {"B", "ABC1234", SimulatedBluetooth::advertising(true, "ABC1234"), false},
        {"C", std::nullopt, SimulatedBluetooth::advertising(true, std::nullopt), false},
        {"D", "DEF-5", SimulatedBluetooth::advertising(false, "DEF-5"), false},
        {"E", "GHI-6", platform::AdvertisementData::object(), false},
        {"F", "JKL-7", flag(1), false},
        {"G", "MNO-8", flag("true"), false},
        // Another peripheral under a listed name: the first one stays.
        {"H", "ABC-1234", SimulatedBluetooth::advertising(true, "ABC-1234"), false},
        {"I", "-", SimulatedBluetooth::advertising(true, "-"), true},
    };
    for (const auto& c : cases) {
        bluetooth->addPeripheral(c.id, c.name, c.advertisement);
    }
    scanOnce();
    advance(5s);  // everything is reported a second time

    std::vector<std::string> names;
    for (const auto& d : finder().getDevicesList()) {
        names.push_back(d->getName());
    }
    // The exact order is checked too: the list keeps the order in which the peripherals were
    // found.
    EXPECT_THAT(names, ElementsAre("ABC-1234", "-"));
    const auto first = std::dynamic_pointer_cast<BtLeDevice>(finder().getDevicesList().front());
    ASSERT_TRUE(first);
    // A and H share a name, so only the identifier can show which of them was kept.
    EXPECT_EQ(first->peripheral()->identifier(), "A");
    // Two scans reported the peripherals, yet there is one event for each listed device: a
    // repeated report of a known name is not announced again.
    EXPECT_EQ(events->count("btLeDidFindDevice"), 2u);
    EXPECT_EQ(events->devices("btLeDidFindDevice").front(), first);
    EXPECT_EQ(listener->calls().size(), 2u);
    EXPECT_EQ(logs->info("Bluetooth did find device: Morvane.BtLeDevice"), 2u);
    // Nothing has been connected in this test; the manager's list counts devices that have merely
    // been found.
    EXPECT_EQ(manager().getConnectedDevicesList().size(), 2u);

    // Stopping the search keeps the list.
    manager().stopSearching();
    EXPECT_EQ(finder().getDevicesList().size(), 2u);
}

// Collects the peripherals that a central of the test's own reports.
class Collector : public platform::CentralManagerDelegate {
  public:
    // State changes need no reaction here, since the test pumps once before it starts scanning.
    void centralManagerDidUpdateState(platform::CentralManager&) override {}
    void centralManagerDidDiscover(platform::CentralManager&,
                                   const std::shared_ptr<platform::Peripheral>& p,
                                   const platform::AdvertisementData&, int) override {
        // Keeps reports unfiltered and in arrival order; the test matches them to its cases by
        // index.
        found.push_back(p);
    }
    std::vector<std::shared_ptr<platform::Peripheral>> found;  // main loop only
};

TEST_F(BtLeDeviceFinderTest, NameSplitsIntoManufacturerAndSerialNumber) {
    struct Case {
        std::optional<std::string> name;
        std::string manufacturer;
        std::string serialNumber;
    };
    // The name is cut at hyphens: the first piece is the manufacturer, the second the serial
    // number, and later pieces are dropped. "A--B" has an empty second piece, so its serial number
    // is empty, and a name without a hyphen is all manufacturer.
    const Case cases[] = {
        {"ABC-1234-Z", "ABC", "1234"}, {"ABC-1234", "ABC", "1234"}, {"ABC-", "ABC", ""},
        {"-1234", "", "1234"},         {"A--B", "A", ""},           {"ABC1234", "ABC1234", ""},
        {std::nullopt, "", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Identifiers run from P0 to P6, so the peripherals stay distinct whatever their names
        // are.
        bluetooth->addPeripheral("P" + std::to_string(n++), c.name,
                                 SimulatedBluetooth::advertising(true, c.name));
    }
    auto collector = std::make_shared<Collector>();
    // A separate central is used because the finder would not list the unnamed peripheral or
    // "ABC1234", and their parsing has to be checked as well.
    auto central = platform::CentralManager::create(collector, nullptr, bluetooth);
    pump();
    central->scanForPeripherals(std::nullopt);
    pump();
    // Fatal on mismatch, since the loop below uses one index for both the found peripherals and
    // the cases.
    ASSERT_EQ(collector->found.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto device = finder().createDevice(collector->found[i], std::nullopt);
        SCOPED_TRACE(cases[i].name.value_or("(none)"));
        EXPECT_EQ(device->getName(), cases[i].name.value_or(""));
        EXPECT_EQ(device->getManufacturer(), cases[i].manufacturer);
        EXPECT_EQ(device->getSerialNumber(), cases[i].serialNumber);
        EXPECT_EQ(device->description(), "Morvane.BtLeDevice");
    }
}

TEST_F(BtLeDeviceFinderTest, BluetoothOffTellsTheDelegateAndStopsTheSearch) {
    addPinpad("A", "ABC-1234");
    manager().searchDevice();
    advance(5s);
    ASSERT_EQ(bluetooth->scanRequests(), 1);
    // Logs and output from the running search are dropped, so the checks below see just what the
    // power-off causes.
    logs->clear();
    output->clear();
    // Taken after the device was listed, which had already called the listener; the power-off must
    // not add to it.
    const auto heard = listener->calls().size();

    bluetooth->setState(State::PoweredOff);
    pump();
    EXPECT_EQ(events->count("btLeBluetoothDisabled"), 1u);
    EXPECT_EQ(logs->info("Bluetooth DisaBtLed- Make sure your Bluetooth is turned on"), 1u);
    EXPECT_LT(logs->indexOfInfo("Bluetooth DisaBtLed- Make sure your Bluetooth is turned on"),
              logs->indexOfInfo("Scan Stopped"));
    EXPECT_TRUE(output->contains("Scan Stopped"));
    EXPECT_EQ(listener->calls().size(), heard);  // the host is not told
    advance(20s);
    EXPECT_EQ(bluetooth->scanRequests(), 1);

    // Back on: nothing restarts by itself.
    bluetooth->setState(State::PoweredOn);
    pump();
    advance(20s);
    EXPECT_EQ(bluetooth->scanRequests(), 1);
    // Still 1: switching Bluetooth back on does not raise the disabled event again.
    EXPECT_EQ(events->count("btLeBluetoothDisabled"), 1u);
}

TEST_F(BtLeDeviceFinderTest, BluetoothOffOrUnsupportedAtStartStopsAScanThatNeverRan) {
    for (const auto state : {State::PoweredOff, State::Unsupported, State::Unauthorized}) {
        SCOPED_TRACE(static_cast<int>(state));
        // The whole log is compared in each round, so lines from the previous state have to go
        // first.
        logs->clear();
        bluetooth->setState(state);
        // The reset comes after the state change, so the finder meets the state as its starting
        // condition and not as a change during a search.
        finder().resetForTesting();
        pump();
        EXPECT_EQ(logs->all(), (std::vector<std::string>{
                                   "1|Bluetooth DisaBtLed- Make sure your Bluetooth is turned on",
                                   "1|Scan Stopped"}));
    }
    // Events are not cleared between rounds: one for each of the three states.
    EXPECT_EQ(events->count("btLeBluetoothDisabled"), 3u);
    // Scans made while Bluetooth is off find nothing.
    addPinpad("A", "ABC-1234");
    // The state left by the loop is Unauthorized, and it stays in force for this scan.
    scanOnce();
    EXPECT_TRUE(finder().getDevicesList().empty());
}

TEST_F(BtLeDeviceFinderTest, ConnectionDiscoveryLeadsToADeviceThatWritesEachFrameOnce) {
    auto pinpad = addPinpad("A", "ABC-1234");
    scanOnce();
    const auto entry = listed("ABC-1234");
    ASSERT_TRUE(entry);
    output->clear();
    ASSERT_EQ(listener->calls().size(), 1u);  // devicesListDidUpdate
    manager().selectDevice(entry);
    // The host hears of its selection at once, before any link exists.
    ASSERT_EQ(listener->calls().size(), 2u);
    EXPECT_EQ(listener->calls()[1].first, "deviceDidConnect");
    EXPECT_EQ(listener->calls()[1].second, entry);
    EXPECT_EQ(manager().getSelectedDevice(), entry);
    // Until the connection has found the characteristics, writes go nowhere.
    entry->write({1, 2, 3});
    EXPECT_TRUE(pinpad->writes().empty());

    // Runs the connection and the discovery steps that selectDevice set going.
    pump();
    ASSERT_EQ(events->count("btLeDidConnect"), 1u);
    const auto device = std::dynamic_pointer_cast<BtLeDevice>(events->devices("btLeDidConnect")[0]);
    ASSERT_TRUE(device);
    // The connected device is a new object sharing the entry's peripheral. It takes over as the
    // selection, while the entry stays in the list without characteristics.
    EXPECT_NE(device, entry);
    EXPECT_EQ(manager().getSelectedDevice(), device);
    EXPECT_EQ(device->getName(), "ABC-1234");
    EXPECT_EQ(device->peripheral(), entry->peripheral());
    EXPECT_EQ(logs->info("Bluetooth did connect: Morvane.BtLeDevice"), 1u);
    EXPECT_EQ(listener->calls().size(), 2u);  // the new selection is not told
    EXPECT_TRUE(pinpad->isSubscribed(readHandle(*pinpad)));
    EXPECT_EQ(pinpad->discoveryRequests(SimulatedPeripheral::Discovery::Descriptors), 2);
    const std::string rule(60, '=');
    // A superset match, so other printed lines and the order of these four do not matter.
    EXPECT_THAT(output->all(),
                ::testing::IsSupersetOf({rule, std::string("Scan Stopped"),
                                         std::string(BtleDevicesUUID::writeCharacteristicUUID),
                                         std::string(BtleDevicesUUID::readCharacteristicUUID)}));
    EXPECT_EQ(output->count(""), 2u);  // one line per descriptor report

    // Any frame, whatever its length: one write without response.
    const Bytes frame(700, 0x41);
    device->write(frame);
    device->write({0x18});
    const auto writes = pinpad->writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].characteristic, writeHandle(*pinpad));
    EXPECT_EQ(writes[0].data, frame);
    EXPECT_EQ(writes[0].type, platform::WriteType::WithoutResponse);
    EXPECT_EQ(writes[1].data, Bytes{0x18});
    // The listed object still writes nothing.
    entry->write({4});
    EXPECT_EQ(pinpad->writes().size(), 2u);
}

TEST_F(BtLeDeviceFinderTest, ServiceVariantsAndDiscoveryErrors) {
    const BluetoothUUID service(BtleDevicesUUID::serviceUUID);
    // No pinpad service: no device.
    auto other =
        bluetooth->addPeripheral("B", "OTH-1", SimulatedBluetooth::advertising(true, "OTH-1"));
    other->addCharacteristic(other->addService(BluetoothUUID("180A")), BluetoothUUID("2A29"),
                             CharacteristicProperty::Read);
    // The service without either characteristic: a device that neither
    // writes nor reads.
    auto bare =
        bluetooth->addPeripheral("C", "BAR-2", SimulatedBluetooth::advertising(true, "BAR-2"));
    // The service matches but the characteristic does not, so discovery runs to its end and yields
    // a device with both characteristics unset.
    bare->addCharacteristic(
        bare->addService(service), BluetoothUUID("FFE1"),
        CharacteristicProperty::WriteWithoutResponse | CharacteristicProperty::Notify);
    // A characteristics report with an error.
    auto failing = addPinpad("D", "ERR-3");
    const platform::Error error(platform::BluetoothErrorDomain::Attribute, 15,
                                {{"NSLocalizedDescription", "Encryption is insufficient."}});
    failing->failNextDiscovery(SimulatedPeripheral::Discovery::Characteristics, error);
    scanOnce();

    listed("OTH-1")->setup();
    pump();
    EXPECT_EQ(other->discoveryRequests(SimulatedPeripheral::Discovery::Services), 1);
    // Without a matching service the sequence ends after the service report, so characteristics
    // are never requested and no connection is announced.
    EXPECT_EQ(other->discoveryRequests(SimulatedPeripheral::Discovery::Characteristics), 0);
    EXPECT_EQ(events->count("btLeDidConnect"), 0u);

    listed("BAR-2")->setup();
    pump();
    ASSERT_EQ(events->count("btLeDidConnect"), 1u);
    const auto device = std::dynamic_pointer_cast<BtLeDevice>(events->devices("btLeDidConnect")[0]);
    EXPECT_FALSE(device->writeCharacteristic());
    EXPECT_FALSE(device->readCharacteristic());
    device->write({1});
    EXPECT_TRUE(bare->writes().empty());
    EXPECT_FALSE(device->isAvailable());

    // This is the BAR-2 device, selected when its connection completed. The failed discovery below
    // must leave it in place.
    const auto selected = manager().getSelectedDevice();
    logs->clear();
    listed("ERR-3")->setup();
    pump();
    // The one event is still BAR-2's; a discovery error produces no device.
    EXPECT_EQ(events->count("btLeDidConnect"), 1u);
    EXPECT_EQ(manager().getSelectedDevice(), selected);
    // The log carries the error's full description, while the printed line carries just its
    // localized text.
    EXPECT_EQ(logs->count("4|peripheral erro - " + error.description()), 1u);
    EXPECT_TRUE(output->contains(
        "ERROR DISCOVERING CHARACTERISTICS: Optional(\"Encryption is insufficient.\")"));
}

TEST_F(BtLeDeviceFinderTest, WithoutASelectionEachUseConnectsTheFirstListedPinpad) {
    auto pinpad = addPinpad("A", "ABC-1234");
    // With the connection left hanging, no selection is ever stored, so each getter call falls
    // back to the first list entry.
    pinpad->setConnectBehaviour(SimulatedPeripheral::Connect::NeverComplete);
    scanOnce();
    EXPECT_EQ(manager().getSelectedDevice(), listed("ABC-1234"));
    EXPECT_EQ(manager().getSelectedDevice(), listed("ABC-1234"));
    // The getter has a side effect: two calls made two connection requests to the same peripheral.
    EXPECT_EQ(bluetooth->connectRequests(), (std::vector<std::string>{"A", "A"}));
    EXPECT_EQ(logs->info("get device first of the list: Morvane.BtLeDevice"), 2u);

    // Once a connection completes, its device becomes the selection.
    pinpad->setConnectBehaviour(SimulatedPeripheral::Connect::Succeed);
    // Called for that side effect alone; this request can complete, and the pump delivers the
    // result.
    manager().getSelectedDevice();
    pump();
    const auto selected = manager().getSelectedDevice();
    EXPECT_NE(selected, listed("ABC-1234"));
    EXPECT_EQ(selected->getName(), "ABC-1234");
    // Unlike selectDevice, which reports deviceDidConnect to the host at once, this automatic
    // choice stays silent.
    for (const auto& call : listener->calls()) {
        EXPECT_NE(call.first, "deviceDidConnect");  // the host hears nothing of it
    }
}

TEST_F(BtLeDeviceFinderTest, ALateConnectionReplacesOnlyNoneOrTheSamePinpad) {
    addPinpad("A", "ABC-1234");
    addPinpad("B", "XYZ-9");
    scanOnce();
    const auto a = listed("ABC-1234");
    const auto b = listed("XYZ-9");
    // Stands for an earlier connection to the same pinpad: same peripheral as the list entry, but
    // a different object.
    const auto aConnected = finder().createDevice(a->peripheral(), std::nullopt);
    struct Case {
        std::shared_ptr<Device> selected;  // none: no selection
        bool replaced;
    };
    // The arriving device belongs to peripheral A. It may replace an empty selection or another
    // object for that pinpad, but not pinpad B or a host device. The host device named "ABC-1234"
    // shows that an equal name is not enough.
    const Case cases[] = {
        {nullptr, true},
        {a, true},
        {aConnected, true},
        {b, false},
        {std::make_shared<HostDevice>("ABC-1234"), false},
        {std::make_shared<HostDevice>("OTHER"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected ? c.selected->getName() : "none");
        clearSelection();
        if (c.selected) {
            manager().selectDevice(c.selected);
        }
        // A fresh object in each round, so pointer comparison can tell a replaced selection from a
        // kept one even when both stand for A.
        const auto arrived = finder().createDevice(a->peripheral(), std::nullopt);
        manager().btLeDidConnect(arrived);
        // Without a selection the getter would set up the first device:
        // look at what btLeDidConnect left.
        const auto now = manager().getSelectedDevice();
        // In the first case a dropped arrival would still be noticed: the getter would return the
        // list entry for A, which is not the arrived object.
        EXPECT_EQ(now, c.replaced ? arrived : c.selected);
    }
    // Selecting a and b in the loop requested connections that have not been delivered yet. They
    // are run now so that they do not fall into the count taken below.
    pump();

    // The real sequence: the host picks a pinpad over Bluetooth LE, then its
    // own device before the connection completes.
    clearSelection();
    const auto connections = events->count("btLeDidConnect");
    manager().selectDevice(a);
    const auto host = std::make_shared<HostDevice>("HOST-1");
    // No pump since A was selected, so its connection is still pending when the host device takes
    // over.
    manager().selectDevice(host);
    pump();
    // The late connection still completes and is announced once; it just does not displace the
    // host's choice.
    EXPECT_EQ(events->count("btLeDidConnect"), connections + 1);
    EXPECT_EQ(manager().getSelectedDevice(), host);
}

}  // namespace
}  // namespace morvane
