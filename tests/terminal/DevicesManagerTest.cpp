/*
 * Drives the process-wide DevicesManager through plugging, selecting, searching and unplugging,
 * and checks what reaches the listener and the logs. The fixture starts with an accessory plugged
 * in. A selected device comes back as the same object until a disconnect clears it; with none
 * selected, the first accessory is wrapped in a new object per request. The manager outlives a
 * single test, so tests that select a device of their own also drop it. Timed steps advance a fake
 * clock and then run the loop.
 */
#include "morvane/terminal/DevicesManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "PinpadTestSupport.h"
#include "ScriptedDevice.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/log/ConsoleOutput.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/terminal/BtAccessoryDeviceFinder.h"
#include "morvane/terminal/BtLeDeviceFinder.h"
#include "platform/log/StdoutCapture.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::AccessoryPinpadTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DevicesManagerTest : public AccessoryPinpadTest {
  protected:
    DevicesManager& manager() { return DevicesManager::shared(); }
    // Keeps only the callback names, in order, from the fixture's current listener. A listener
    // installed directly on the manager is not seen here.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& c : listener->calls()) {
            out.push_back(c.what);
        }
        return out;
    }
};

TEST_F(DevicesManagerTest, AnAccessoryIsFoundListedSelectedAndLost) {
    // The accessory is already present, so it is removed before the new listener is installed.
    // Otherwise the disconnect would be recorded ahead of the connect under test.
    unplug();
    listener = std::make_shared<testing::RecordingDeviceListener>();
    manager().setDeviceListener(listener);
    logs->clear();
    stdoutLines->clear();
    plugIn();
    EXPECT_THAT(stdoutLines->texts(),
                ElementsAre("FW terminal connected", "Adicionando acessorio: ACME-123"));
    EXPECT_THAT(logs->texts(),
                ElementsAre("Init BtAccessoryDevice -> Name: ACME-123 - SerialNumber123 - "
                            "manufacturer: ACME",
                            "Bluetooth accessory did find device: Morvane.BtAccessoryDevice"));
    EXPECT_THAT(calls(), ElementsAre("devicesListDidUpdate"));

    const auto list = manager().getConnectedDevicesList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->getName(), "ACME-123");
    EXPECT_NE(manager().getConnectedDevicesList()[0], list[0]);  // a new object each time

    logs->clear();
    systemLog->clear();
    manager().selectDevice(list[0]);
    // Index 0 still holds devicesListDidUpdate from the plug-in, so the selection's own callback
    // is at index 1. It has arrived by the time selectDevice returns, on the caller's thread.
    const auto selected = listener->calls();
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[1].what, "deviceDidConnect");
    EXPECT_EQ(selected[1].device, list[0]);
    EXPECT_EQ(selected[1].thread, std::this_thread::get_id());
    // Selecting a device also stops the search, and the stop lines are logged even though no
    // search was started here.
    EXPECT_THAT(logs->texts(), ElementsAre("Select device: Morvane.BtAccessoryDevice",
                                           "Stop search device", "Scan Stopped"));
    EXPECT_THAT(systemLog->texts(),
                ElementsAre("setupControllerForAccessory entered protocolString is "
                            "com.acme.pinpad"));

    logs->clear();
    EXPECT_EQ(manager().getSelectedDevice(), list[0]);
    EXPECT_THAT(logs->texts(), ElementsAre("get device: Optional(Morvane.BtAccessoryDevice)"));

    logs->clear();
    stdoutLines->clear();
    unplug();
    EXPECT_THAT(stdoutLines->texts(),
                ElementsAre("FW terminal disconnected", "Removendo acessorio: ACME-123"));
    EXPECT_TRUE(logs->contains("Bluetooth accessory did disconnect: Morvane.BtAccessoryDevice"));
    const auto lost = listener->calls().back();
    EXPECT_EQ(lost.what, "deviceDidDisconnect");
    EXPECT_EQ(lost.device->getName(), "ACME-123");
    // The disconnect is reported with a newly made object for the same accessory, so a listener
    // has to match by name and not by pointer.
    EXPECT_NE(lost.device, list[0]);
    logs->clear();
    // The selection is gone and there is no accessory to fall back on, so the result is null.
    EXPECT_EQ(manager().getSelectedDevice(), nullptr);
    EXPECT_THAT(logs->texts(), IsEmpty());
}

TEST_F(DevicesManagerTest, WithoutSelectionEachUseSetsUpAFreshFirstDevice) {
    const auto first = manager().getSelectedDevice();
    const auto second = manager().getSelectedDevice();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both pointers are still held, so the addresses must differ if the objects do. Had the first
    // been released, its address could have been reused.
    EXPECT_NE(first, second);
    EXPECT_EQ(second->getName(), "ACME-123");
    EXPECT_EQ(logs->count("get device first of the list: Morvane.BtAccessoryDevice"), 2u);
    EXPECT_EQ(systemLog->count("setupControllerForAccessory entered protocolString is "
                               "com.acme.pinpad"),
              2u);
    // Falling back to the first accessory sets the device up but is not a selection, so the
    // listener hears nothing.
    EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(DevicesManagerTest, WithNoPinpadThereIsNoDeviceAndNoLogLine) {
    unplug();
    logs->clear();
    EXPECT_EQ(manager().getSelectedDevice(), nullptr);
    EXPECT_THAT(manager().getConnectedDevicesList(), IsEmpty());
    EXPECT_THAT(logs->texts(), IsEmpty());
}

// The selected device here has nothing to do with the accessory. Unplugging still clears the
// selection, while the listener is told of the accessory and not of the selected device.
TEST_F(DevicesManagerTest, AnUnpluggedAccessoryClearsWhateverIsSelected) {
    const auto own = std::make_shared<testing::ScriptedDevice>();
    manager().selectDevice(own);
    EXPECT_TRUE(logs->contains("Select device: morvane::testing::ScriptedDevice"));
    EXPECT_THAT(own->calls(), ElementsAre("setup"));
    EXPECT_EQ(manager().getSelectedDevice(), own);
    unplug();
    EXPECT_EQ(manager().getSelectedDevice(), nullptr);
    EXPECT_EQ(listener->calls().back().device->getName(), "ACME-123");
}

// The connect callback leads to two setups but one deviceDidConnect, so a device's setup must
// tolerate being run again.
TEST_F(DevicesManagerTest, AConnectCallbackSelectsAndSetsUpTwice) {
    const auto own = std::make_shared<testing::ScriptedDevice>();
    manager().btAccessoryDidConnect(own);
    EXPECT_THAT(own->calls(), ElementsAre("setup", "setup"));
    EXPECT_THAT(calls(), ElementsAre("deviceDidConnect"));
    EXPECT_EQ(manager().getSelectedDevice(), own);
    // Drops the selection, which would otherwise stay in the shared manager after this test.
    manager().btAccessoryDidDisconnect(own);
}

TEST_F(DevicesManagerTest, ASecondListenerReplacesTheFirst) {
    const auto second = std::make_shared<testing::RecordingDeviceListener>();
    manager().setDeviceListener(second);
    unplug();
    // The fixture's listener was the first one; the manager holds a single listener, so it gets
    // nothing after the replacement.
    EXPECT_THAT(calls(), IsEmpty());
    ASSERT_EQ(second->calls().size(), 1u);
    EXPECT_EQ(second->calls()[0].what, "deviceDidDisconnect");
}

TEST_F(DevicesManagerTest, TheBluetoothSearchScansEveryFiveSecondsUntilStopped) {
    auto& loop = platform::RunLoop::current();
    // The central's first state report (Bluetooth unsupported) comes on the
    // main queue and stops any search; let it come first.
    platform::RunLoop::main().runDue();
    logs->clear();
    manager().searchDevice();
    // A repeated search logs its request again but starts no second scan, hence two "Searching
    // device" lines and one "Start Scan".
    manager().searchDevice();
    EXPECT_EQ(logs->count("Searching device"), 2u);
    EXPECT_EQ(logs->count("Start Scan"), 1u);

    // 4.9 s is just short of the interval, so running the due work must not scan; the next 100 ms
    // reach exactly 5 s.
    clock->advance(4900ms);
    loop.runDue();
    EXPECT_FALSE(logs->contains("scanning 1"));
    clock->advance(100ms);
    EXPECT_TRUE(loop.runUntil([&] { return logs->contains("scanning 1"); }, 5s));
    clock->advance(5s);
    EXPECT_TRUE(loop.runUntil([&] { return logs->contains("scanning 2"); }, 5s));

    manager().stopSearching();
    EXPECT_TRUE(logs->contains("Stop search device"));
    EXPECT_TRUE(logs->contains("Scan Stopped"));
    // Ten seconds would cover two more intervals, so a timer that survived the stop would show up
    // as "scanning 3".
    clock->advance(10s);
    loop.runDue();
    EXPECT_FALSE(logs->contains("scanning 3"));
    EXPECT_THAT(BtLeDeviceFinder::shared().getDevicesList(), IsEmpty());
}

TEST_F(DevicesManagerTest, AHostSinkTakesTheConsoleLinesAndStandardOutputStaysEmpty) {
    auto& loop = platform::RunLoop::current();
    platform::RunLoop::main().runDue();
    // Unplugged before the sink is set, so that the sink's first lines come from the plug-in
    // below. The disconnect lines still reach stdoutLines, which is why it is cleared afterwards.
    unplug();
    platform::Mutex mutex;
    std::vector<std::string> sink;
    platform::ConsoleOutput::setSink([&](const std::string& line) {
        const platform::MutexLock lock(mutex);
        sink.push_back(line);
    });
    stdoutLines->clear();

    testing::StdoutCapture out;
    plugIn();
    manager().searchDevice();
    clock->advance(5s);
    // The result is kept and checked only after the capture ends, because a failure message from
    // the test framework would itself go to standard output and be captured.
    const bool scanned = loop.runUntil([&] { return logs->contains("scanning 1"); }, 5s);
    manager().stopSearching();
    unplug();
    const std::string written = out.finish();
    // The sink refers to the local mutex and vector, so it must be removed before they go out of
    // scope.
    platform::ConsoleOutput::setSink({});

    EXPECT_TRUE(scanned);
    const std::vector<std::string> expected{"FW terminal connected",
                                            "Adicionando acessorio: ACME-123",
                                            "Now Scanning...",
                                            "scanning... 1",
                                            "Scan Stopped",
                                            "FW terminal disconnected",
                                            "Removendo acessorio: ACME-123"};
    EXPECT_EQ(sink, expected);
    EXPECT_EQ(written, "");
    // The fixture's own record of console lines is filled as well, with the same lines in the same
    // order, although the sink has taken them.
    EXPECT_EQ(stdoutLines->texts(), expected);
}

TEST_F(DevicesManagerTest, BluetoothOffStopsTheSearchAndTellsTheHostNothing) {
    // The finder is given the states directly, without a real adapter. Powered on logs nothing;
    // the other two states both log the warning and the stop, even with no search running.
    BtLeDeviceFinder::shared().centralManagerDidUpdateState(CentralManagerState::PoweredOn);
    EXPECT_THAT(logs->texts(), IsEmpty());
    for (const auto state : {CentralManagerState::Unsupported, CentralManagerState::PoweredOff}) {
        logs->clear();
        BtLeDeviceFinder::shared().centralManagerDidUpdateState(state);
        EXPECT_THAT(logs->texts(),
                    ElementsAre("Bluetooth DisaBtLed- Make sure your Bluetooth is turned on",
                                "Scan Stopped"));
    }
    EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(DevicesManagerTest, SelectionAndListenerMayChangeOnAnyThread) {
    std::vector<std::shared_ptr<testing::ScriptedDevice>> devices;
    for (int i = 0; i < 4; ++i) {
        devices.push_back(std::make_shared<testing::ScriptedDevice>());
    }
    PLog::setInterceptor(nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it; the devices are
        // shared by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The offset by thread number spreads the work: at i = 0 the four threads select,
                // read, replace the listener and disconnect. Over 200 rounds a thread does each of
                // these 50 times.
                switch ((t + i) % 4) {
                    case 0:
                        // In this case i % 4 is fixed per thread: thread 0 selects device 0,
                        // thread 1 device 3, thread 2 device 2 and thread 3 device 1, so the
                        // threads compete with different devices.
                        manager().selectDevice(devices[static_cast<std::size_t>(i) % 4]);
                        break;
                    case 1:
                        // The pointer held here keeps the device alive while another thread clears
                        // or replaces the selection.
                        if (const auto d = manager().getSelectedDevice()) {
                            EXPECT_FALSE(d->getName().empty());
                        }
                        break;
                    case 2:
                        manager().setDeviceListener(
                            std::make_shared<testing::RecordingDeviceListener>());
                        break;
                    default:
                        manager().btAccessoryDidDisconnect(devices[0]);
                        break;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The last operation to run may have been a selection, so it is cleared once more after the
    // threads have ended.
    manager().btAccessoryDidDisconnect(devices[0]);
}

}  // namespace
}  // namespace morvane
