/*
 * Drives CentralManager and its peripherals against a simulated Bluetooth and checks what reaches
 * the delegate, on which thread and in what order. A test sets up simulated peripherals, calls
 * open() and then makes requests, whose answers land in the recorder. Reports on the main thread
 * are awaited by running its loop with pumpUntil() or drainMain(), while values are awaited with
 * waitForCount(), which works with the loop at rest. The recorder keeps its events for the whole
 * test, so counts add up over successive requests.
 */
#include "morvane/platform/bluetooth/CentralManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CentralTestSupport.h"
#include "ble_simulator/SimulatedBluetooth.h"
#include "ble_simulator/SimulatedPeripheral.h"
#include "morvane/platform/bluetooth/BluezBackend.h"
#include "morvane/platform/runloop/RunLoop.h"

namespace morvane::platform {
namespace {

using namespace std::chrono_literals;
using tools::SimulatedBluetooth;
using tools::SimulatedPeripheral;

using central_test::CentralTest;
using central_test::kGuard;

// Each test gets a fresh simulator, which can be given peripherals and a state before open()
// creates the central on it.
class CentralManagerTest : public CentralTest {
  protected:
    void open() { CentralTest::open(bluetooth); }

    // The name is used twice, as the peripheral's own and in its advertisement. The true marks it
    // as connectable, which the scan test reads back.
    std::shared_ptr<SimulatedPeripheral> add(const std::string& id, const std::string& name) {
        return bluetooth->addPeripheral(id, name, SimulatedBluetooth::advertising(true, name));
    }

    // A peripheral with the service FFE0: FFE1 notifies, FFE2 is written
    // both ways, FFE3 is readable.
    std::shared_ptr<SimulatedPeripheral> addSerial(const std::string& id) {
        auto p = add(id, "SERIAL-" + id);
        const auto s = p->addService(BluetoothUUID("FFE0"));
        // The order of these additions is relied on: discovery lists the characteristics in it, so
        // front() and index 0 mean FFE1 in the tests below.
        p->addCharacteristic(s, BluetoothUUID("FFE1"), CharacteristicProperty::Notify);
        p->addCharacteristic(
            s, BluetoothUUID("FFE2"),
            CharacteristicProperty::Write | CharacteristicProperty::WriteWithoutResponse);
        p->addCharacteristic(s, BluetoothUUID("FFE3"), CharacteristicProperty::Read);
        return p;
    }

    std::shared_ptr<SimulatedBluetooth> bluetooth = std::make_shared<SimulatedBluetooth>();
};

TEST_F(CentralManagerTest, DefaultBackendReportsUnsupportedOnceAndFindsNothing) {
    std::string why;
    if (BluezBackend::isAvailable("", why)) {
        GTEST_SKIP() << "BlueZ is on this machine's system bus: it is the default";
    }
    // Clears the installed backend so that create(), which is given none here, falls back to the
    // default one.
    BluetoothBackend::install(nullptr);
    central = CentralManager::create(recorder);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("state") == 1; }));
    const auto state = recorder->events("state").front();
    EXPECT_EQ(state.state, CentralManagerState::Unsupported);
    EXPECT_TRUE(state.onMain);
    central->scanForPeripherals(std::nullopt);
    EXPECT_FALSE(central->isScanning());
    // Lets whatever is still queued run first; without this the two counts below could miss a
    // repeated state or a stray find.
    drainMain();
    EXPECT_EQ(recorder->count("state"), 1u);
    EXPECT_EQ(recorder->count("discover"), 0u);
}

TEST_F(CentralManagerTest, StateChangesComeInOrderAndPowerOffEndsScanAndConnections) {
    // Pins the number as well as the name, so that a reordered enumeration is noticed here.
    EXPECT_EQ(static_cast<int>(CentralManagerState::PoweredOn), 5);
    // Set before open(), so PoweredOff is the first report and takes index 0 in the list below.
    bluetooth->setState(CentralManagerState::PoweredOff);
    addSerial("A");
    open();
    EXPECT_EQ(central->state(), CentralManagerState::PoweredOff);
    // Off: the scan request is ignored.
    central->scanForPeripherals(std::nullopt);
    EXPECT_FALSE(central->isScanning());

    // Two changes in a row with no main loop run between them. Both must be reported, in order and
    // not merged into the latest, which makes three reports with the first one.
    bluetooth->setState(CentralManagerState::Unauthorized);
    bluetooth->setState(CentralManagerState::PoweredOn);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("state") == 3; }));
    const auto states = recorder->events("state");
    EXPECT_EQ(states[1].state, CentralManagerState::Unauthorized);
    EXPECT_EQ(states[2].state, CentralManagerState::PoweredOn);
    for (const auto& e : states) {
        EXPECT_TRUE(e.onMain);
    }

    const auto p = connect("A");
    ASSERT_TRUE(p);
    // connect() of the fixture scans to find the peripheral and leaves the scan running. That
    // gives the power-off below both a scan and a link to end.
    EXPECT_TRUE(central->isScanning());
    EXPECT_EQ(p->state(), PeripheralState::Connected);
    bluetooth->setState(CentralManagerState::PoweredOff);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("state") == 4; }));
    EXPECT_FALSE(central->isScanning());
    EXPECT_EQ(p->state(), PeripheralState::Disconnected);
}

TEST_F(CentralManagerTest, ScanReportsAdvertisersWithTheirDataAndOneObjectPerPeripheral) {
    add("A", "ABC-1");
    auto quiet = add("B", "QUIET");
    // Silenced before the scan, so that B is missing at first and can appear in the middle of the
    // second scan.
    quiet->setAdvertising(false);
    // Neither a name nor connectable: such a peripheral must still be reported, with an empty name
    // and not an empty string.
    bluetooth->addPeripheral("C", std::nullopt, SimulatedBluetooth::advertising(false, {}));
    open();
    const auto a = discover("A");
    ASSERT_TRUE(a);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("discover") == 2; }));
    const auto first = recorder->events("discover");
    EXPECT_EQ(first[0].advertisementData[AdvertisementDataKey::IsConnectable], true);
    EXPECT_EQ(first[0].advertisementData[AdvertisementDataKey::LocalName], "ABC-1");
    EXPECT_EQ(a->name(), "ABC-1");
    EXPECT_EQ(first[1].peripheral->identifier(), "C");
    EXPECT_EQ(first[1].peripheral->name(), std::nullopt);
    EXPECT_TRUE(first[0].onMain);

    // A second scan request reports the same object; a peripheral that
    // starts advertising during the scan is reported at once.
    central->scanForPeripherals(std::nullopt);
    quiet->setAdvertising(true);
    // Two reports came from the first scan (A, C) and two more come from the second (A, C), at
    // indexes 2 and 3. B's start adds the fifth, at index 4.
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("discover") == 5; }));
    const auto all = recorder->events("discover");
    // Compares pointers: a peripheral found again is the same object, so callers may keep it and
    // compare by identity.
    EXPECT_EQ(all[2].peripheral, a);
    EXPECT_EQ(all[4].peripheral->identifier(), "B");

    central->stopScan();
    EXPECT_FALSE(central->isScanning());
    // Asks the simulator too, since the central could clear its own flag without stopping the
    // backend's scan.
    EXPECT_FALSE(bluetooth->isScanning());
}

TEST_F(CentralManagerTest, ConnectSucceedsFailsOrNeverCompletes) {
    struct Case {
        SimulatedPeripheral::Connect behaviour;
        std::string report;  // empty: none
        PeripheralState after;
    };
    const Case cases[] = {
        {SimulatedPeripheral::Connect::Succeed, "connect", PeripheralState::Connected},
        {SimulatedPeripheral::Connect::Fail, "failToConnect", PeripheralState::Disconnected},
        {SimulatedPeripheral::Connect::NeverComplete, "", PeripheralState::Connecting},
    };
    open();
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "P" + std::to_string(n++);
        add(id, id)->setConnectBehaviour(c.behaviour);
        const auto p = discover(id);
        ASSERT_TRUE(p);
        // The recorder still holds events of the earlier cases, so each case is judged by the
        // difference from these counts.
        const auto connects = recorder->count("connect");
        const auto failures = recorder->count("failToConnect");
        central->connect(p);
        // NeverComplete has no event to wait for, so the main queue is drained instead of pumping
        // until a report comes.
        drainMain();
        EXPECT_EQ(recorder->count("connect") - connects, c.report == "connect" ? 1u : 0u) << id;
        EXPECT_EQ(recorder->count("failToConnect") - failures,
                  c.report == "failToConnect" ? 1u : 0u)
            << id;
        EXPECT_EQ(p->state(), c.after) << id;
    }
    EXPECT_EQ(recorder->events("failToConnect").front().error->domain(), "CBErrorDomain");
    // All three requests reached the simulator, so the missing report for P2 is a pending
    // connection and not a request that was dropped on the way.
    EXPECT_EQ(bluetooth->connectRequests(), (std::vector<std::string>{"P0", "P1", "P2"}));
}

TEST_F(CentralManagerTest, DiscoveryFindsAttributesAndShortIdentifiersMatchLongOnes) {
    auto sim = addSerial("A");
    // A second service that the first, filtered discovery has to leave out and the later,
    // unfiltered one has to add.
    const auto other = sim->addService(BluetoothUUID("180A"));
    sim->addCharacteristic(other, BluetoothUUID("2A29"), CharacteristicProperty::Read);
    open();
    const auto p = connect("A");
    ASSERT_TRUE(p);

    // No value means not discovered yet, which is different from an empty list, a search that
    // found nothing.
    EXPECT_EQ(p->services(), std::nullopt);
    // Asks with the long form for a service that was added as FFE0; the match goes by value and
    // the result prints in the short form.
    p->discoverServices(std::vector{BluetoothUUID("0000FFE0-0000-1000-8000-00805F9B34FB")});
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("services") == 1; }));
    auto services = p->services();
    ASSERT_TRUE(services);
    ASSERT_EQ(services->size(), 1u);
    const auto service = services->front();
    EXPECT_EQ(service->uuid(), BluetoothUUID("FFE0"));
    EXPECT_EQ(service->uuid().uuidString(), "FFE0");
    EXPECT_EQ(service->peripheral(), p);
    EXPECT_TRUE(recorder->events("services").front().onMain);

    EXPECT_EQ(service->characteristics(), std::nullopt);
    p->discoverCharacteristics(std::nullopt, service);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("characteristics") == 1; }));
    EXPECT_EQ(recorder->events("characteristics").front().service, service);
    const auto characteristics = service->characteristics();
    ASSERT_TRUE(characteristics);
    ASSERT_EQ(characteristics->size(), 3u);
    EXPECT_EQ((*characteristics)[0]->uuid(), BluetoothUUID("0000FFE1-0000-1000-8000-00805F9B34FB"));
    EXPECT_EQ((*characteristics)[0]->properties(), CharacteristicProperty::Notify);
    EXPECT_EQ((*characteristics)[1]->service(), service);

    p->discoverDescriptors((*characteristics)[0]);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("descriptors") == 1; }));
    const auto descriptors = (*characteristics)[0]->descriptors();
    ASSERT_TRUE(descriptors);
    ASSERT_EQ(descriptors->size(), 1u);
    // addSerial() adds no descriptors; the simulator gives this notifying characteristic its 2902
    // by itself.
    EXPECT_EQ(descriptors->front()->uuid(), BluetoothUUID("2902"));

    // Discovering everything later adds the other service and keeps the
    // objects found before.
    p->discoverServices(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("services") == 2; }));
    services = p->services();
    ASSERT_EQ(services->size(), 2u);
    // The same pointer as before, not an equal copy, so objects that a caller holds from an
    // earlier discovery stay in use, here with their place in the list.
    EXPECT_EQ(services->front(), service);
    EXPECT_EQ((*services)[1]->uuid(), BluetoothUUID("180A"));
}

TEST_F(CentralManagerTest, InjectedDiscoveryErrorsReachTheDelegateAndFindNothing) {
    using Discovery = SimulatedPeripheral::Discovery;
    auto sim = addSerial("A");
    open();
    const auto p = connect("A");
    ASSERT_TRUE(p);
    const Error error(BluetoothErrorDomain::Attribute, 14,
                      {{"NSLocalizedDescription", "Unlikely"}});

    // An injected error is used up by one request. Each of the stages below therefore fails once,
    // and the services and characteristics are asked for again to get the objects that the next
    // stage needs.
    sim->failNextDiscovery(Discovery::Services, error);
    p->discoverServices(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("services") == 1; }));
    EXPECT_EQ(recorder->events("services")[0].error, error);
    // A failed discovery leaves the list unset instead of empty, so a caller can still tell that
    // it has not succeeded yet.
    EXPECT_EQ(p->services(), std::nullopt);
    p->discoverServices(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("services") == 2; }));
    EXPECT_EQ(recorder->events("services")[1].error, std::nullopt);
    const auto service = p->services()->front();

    sim->failNextDiscovery(Discovery::Characteristics, error);
    p->discoverCharacteristics(std::nullopt, service);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("characteristics") == 1; }));
    EXPECT_EQ(recorder->events("characteristics")[0].error, error);
    EXPECT_EQ(service->characteristics(), std::nullopt);
    p->discoverCharacteristics(std::nullopt, service);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("characteristics") == 2; }));
    const auto notifying = service->characteristics()->front();

    sim->failNextDiscovery(Discovery::Descriptors, error);
    p->discoverDescriptors(notifying);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("descriptors") == 1; }));
    EXPECT_EQ(recorder->events("descriptors")[0].error, error);
    EXPECT_EQ(notifying->descriptors(), std::nullopt);
    // The failed request counts as well: it reached the peripheral and was answered with the error
    // there.
    EXPECT_EQ(sim->discoveryRequests(Discovery::Services), 2);
}

TEST_F(CentralManagerTest, ValuesArriveOffTheMainThreadInOrderWhileItIsBlocked) {
    auto sim = addSerial("A");
    open();
    const auto p = connectAndDiscover("A");
    ASSERT_TRUE(p);
    const auto notifying = find(p, "FFE1");
    ASSERT_TRUE(notifying);
    const auto handle = sim->characteristic(BluetoothUUID("FFE1"));
    EXPECT_FALSE(sim->notify(handle, {1}));  // nobody subscribed yet

    p->setNotifyValue(true, notifying);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("notifying") == 1; }));
    EXPECT_TRUE(notifying->isNotifying());
    EXPECT_TRUE(sim->isSubscribed(handle));

    // This thread runs the main loop; it now blocks without running it.
    constexpr int kValues = 300;
    // Notifications come from a thread of their own because this one is about to block in
    // waitForCount(). If delivery needed the main loop, the wait would not be met.
    std::thread peer([&] {
        for (int i = 0; i < kValues; ++i) {
            sim->notify(handle, {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
        }
    });
    ASSERT_TRUE(recorder->waitForCount("value", kValues));
    peer.join();
    const auto values = recorder->events("value");
    for (int i = 0; i < kValues; ++i) {
        EXPECT_EQ(values[i].value,
                  (Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}))
            << i;
        EXPECT_FALSE(values[i].onMain);
        // Each event carries the same objects that discovery returned, so a delegate can compare
        // pointers to see where a value came from.
        EXPECT_EQ(values[i].characteristic, notifying);
        EXPECT_EQ(values[i].peripheral, p);
    }
}

TEST_F(CentralManagerTest, ReadRequestsAnswerWithTheValueOrAnError) {
    auto sim = addSerial("A");
    // Set on the simulator before the central exists; the read below must fetch it from there.
    sim->setReadValue(sim->characteristic(BluetoothUUID("FFE3")), toBytes("v1"));
    open();
    const auto p = connectAndDiscover("A");
    ASSERT_TRUE(p);
    p->readValue(find(p, "FFE3"));
    p->readValue(find(p, "FFE1"));  // not readable
    // Answers to reads arrive like notifications, off the main loop, and in the order of the
    // requests, which is why index 0 is FFE3's value.
    ASSERT_TRUE(recorder->waitForCount("value", 2));
    const auto values = recorder->events("value");
    EXPECT_EQ(values[0].value, toBytes("v1"));
    EXPECT_EQ(values[0].error, std::nullopt);
    EXPECT_EQ(values[1].characteristic, find(p, "FFE1"));
    ASSERT_TRUE(values[1].error);
    EXPECT_EQ(values[1].error->domain(), "CBATTErrorDomain");
    EXPECT_EQ(values[1].value, std::nullopt);
    // The refused read is counted too, so the error came back from the peripheral and was not made
    // up before the request was sent.
    EXPECT_EQ(sim->readRequests().size(), 2u);
}

TEST_F(CentralManagerTest, WritesGoWholeWithTheirTypeAndStrayRequestsAreIgnored) {
    auto sim = addSerial("A");
    auto otherSim = addSerial("B");
    // Far below the 300 bytes written next. The write still reaches the backend in one piece: the
    // limit is only reported here, and cutting a value to fit is left to a backend, as the BlueZ
    // one does.
    sim->setMaximumWriteLength(20);
    open();
    const auto p = connectAndDiscover("A");
    ASSERT_TRUE(p);
    const auto writable = find(p, "FFE2");
    const Bytes frame(300, 0x41);
    p->writeValue(frame, writable, WriteType::WithoutResponse);
    p->writeValue({1, 2}, writable, WriteType::WithResponse);
    // The count stays at one for two writes, because only the write with response is answered.
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("written") == 1; }));
    const auto writes = sim->writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].data, frame);
    EXPECT_EQ(writes[0].type, WriteType::WithoutResponse);
    EXPECT_EQ(writes[1].type, WriteType::WithResponse);
    EXPECT_EQ(recorder->events("written")[0].error, std::nullopt);
    EXPECT_EQ(p->maximumWriteValueLength(WriteType::WithoutResponse), 20u);

    // A characteristic of another peripheral, through this one: ignored.
    const auto b = connectAndDiscover("B");
    ASSERT_TRUE(b);
    p->writeValue({9}, find(b, "FFE2"), WriteType::WithoutResponse);
    // The count is still the two writes from before, and B has none either: the request was
    // dropped, not redirected to the characteristic's owner.
    EXPECT_EQ(sim->writes().size(), 2u);
    EXPECT_TRUE(otherSim->writes().empty());

    // Disconnected: requests are ignored.
    sim->disconnect();
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("disconnect") == 1; }));
    EXPECT_EQ(p->state(), PeripheralState::Disconnected);
    p->writeValue({3}, writable, WriteType::WithoutResponse);
    p->readValue(find(p, "FFE3"));
    p->discoverServices(std::nullopt);
    EXPECT_EQ(sim->writes().size(), 2u);
    // No read was made while connected, so an empty list shows that the one after the disconnect
    // was not sent.
    EXPECT_TRUE(sim->readRequests().empty());
}

TEST_F(CentralManagerTest, ClosingTheCentralDropsQueuedReports) {
    add("A", "ABC-1");
    open();
    EXPECT_EQ(bluetooth->openCentrals(), 1);
    central->scanForPeripherals(std::nullopt);  // its report waits on the main queue
    central.reset();
    // The backend's side is released at once when the last reference goes, without waiting for the
    // main loop.
    EXPECT_EQ(bluetooth->openCentrals(), 0);
    // The queue has to run here: without it the report would still be waiting and the zero below
    // would prove nothing.
    drainMain();
    EXPECT_EQ(recorder->count("discover"), 0u);
}

}  // namespace
}  // namespace morvane::platform
