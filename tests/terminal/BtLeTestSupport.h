#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble_simulator/SettlingFakeClock.h"
#include "ble_simulator/SimulatedBluetooth.h"
#include "ble_simulator/SimulatedPeripheral.h"
#include "morvane/platform/bluetooth/BluetoothBackend.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/log/StandardOutput.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/support/LogInterceptorProtocolo.h"
#include "morvane/support/PLog.h"
#include "morvane/terminal/BtLeDevice.h"
#include "morvane/terminal/BtLeDeviceFinder.h"
#include "morvane/terminal/BtleDevicesUUID.h"
#include "morvane/terminal/DeviceProtocol.h"
#include "morvane/terminal/DevicesManager.h"

namespace morvane::testing::ble {

// Lines from any thread.
class Lines {
  public:
    void add(std::string line) {
        const platform::MutexLock lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> all() const {
        const platform::MutexLock lock(mutex_);
        return lines_;
    }
    std::size_t count(const std::string& line) const {
        const auto a = all();
        return static_cast<std::size_t>(std::count(a.begin(), a.end(), line));
    }
    bool contains(const std::string& line) const { return count(line) > 0; }
    long indexOf(const std::string& line) const {
        const auto a = all();
        const auto it = std::find(a.begin(), a.end(), line);
        return it == a.end() ? -1 : static_cast<long>(it - a.begin());
    }
    void clear() {
        const platform::MutexLock lock(mutex_);
        lines_.clear();
    }

  private:
    mutable platform::Mutex mutex_;
    std::vector<std::string> lines_ MORVANE_GUARDED_BY(mutex_);
};

// Keeps "<LogType>|<Message>" of every log line.
class LogLines : public LogInterceptorProtocolo, public Lines {
  public:
    void dump(const std::string& line) override {
        const std::string type = ", LogType: ";
        const std::string message = ", Message: ";
        const std::string number = ", Number: ";
        const auto t = line.find(type);
        const auto m = line.find(message);
        const auto n = line.rfind(number);
        if (t == std::string::npos || m == std::string::npos || n == std::string::npos || n < m) {
            return;
        }
        add(line.substr(t + type.size(), m - t - type.size()) + "|" +
            line.substr(m + message.size(), n - m - message.size()));
    }
    // The messages of information lines.
    std::size_t info(const std::string& message) const { return count("1|" + message); }
    long indexOfInfo(const std::string& message) const { return indexOf("1|" + message); }
};

class Listener : public DeviceProtocol {
  public:
    void devicesListDidUpdate() override { add("devicesListDidUpdate", nullptr); }
    void deviceDidConnect(const std::shared_ptr<Device>& d) override { add("deviceDidConnect", d); }
    void deviceDidDisconnect(const std::shared_ptr<Device>& d) override {
        add("deviceDidDisconnect", d);
    }
    std::vector<std::pair<std::string, std::shared_ptr<Device>>> calls() const {
        const platform::MutexLock lock(mutex_);
        return calls_;
    }

  private:
    void add(std::string what, std::shared_ptr<Device> d) {
        const platform::MutexLock lock(mutex_);
        calls_.emplace_back(std::move(what), std::move(d));
    }
    mutable platform::Mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<Device>>> calls_ MORVANE_GUARDED_BY(mutex_);
};

// A finder delegate that hands every report to the device manager, as the
// kit's own does.
class ManagerReports : public BtLeDeviceFinderProtocol {
  public:
    void btLeBluetoothDisabled() override { DevicesManager::shared().btLeBluetoothDisabled(); }
    void btLeDidConnect(const std::shared_ptr<Device>& d) override {
        DevicesManager::shared().btLeDidConnect(d);
    }
    void btLeDidFindDevice(const std::shared_ptr<Device>& d) override {
        DevicesManager::shared().btLeDidFindDevice(d);
    }
};

// The finder's delegate in these tests: records each call and passes it on
// to the device manager, as the kit wires it.
class FinderEvents : public BtLeDeviceFinderProtocol {
  public:
    void btLeBluetoothDisabled() override {
        add("btLeBluetoothDisabled", nullptr);
        DevicesManager::shared().btLeBluetoothDisabled();
    }
    void btLeDidConnect(const std::shared_ptr<Device>& d) override {
        add("btLeDidConnect", d);
        DevicesManager::shared().btLeDidConnect(d);
    }
    void btLeDidFindDevice(const std::shared_ptr<Device>& d) override {
        add("btLeDidFindDevice", d);
        DevicesManager::shared().btLeDidFindDevice(d);
    }
    std::vector<std::shared_ptr<Device>> devices(const std::string& what) const {
        const platform::MutexLock lock(mutex_);
        std::vector<std::shared_ptr<Device>> out;
        for (const auto& c : calls_) {
            if (c.first == what) {
                out.push_back(c.second);
            }
        }
        return out;
    }
    std::size_t count(const std::string& what) const { return devices(what).size(); }

  private:
    void add(std::string what, std::shared_ptr<Device> d) {
        const platform::MutexLock lock(mutex_);
        calls_.emplace_back(std::move(what), std::move(d));
    }
    mutable platform::Mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<Device>>> calls_ MORVANE_GUARDED_BY(mutex_);
};

// Stands in as a peripheral's delegate, passes every report on to the
// finder and counts the value updates without error that the finder has
// handled, so that a test knows when sent bytes are in the device's receive
// queue.
class ValueCounter : public platform::PeripheralDelegate {
  public:
    void peripheralDidDiscoverServices(const std::shared_ptr<platform::Peripheral>& p,
                                       const std::optional<platform::Error>& e) override {
        BtLeDeviceFinder::shared().peripheralDidDiscoverServices(p, e);
    }
    void peripheralDidDiscoverCharacteristics(const std::shared_ptr<platform::Peripheral>& p,
                                              const std::shared_ptr<platform::GattService>& s,
                                              const std::optional<platform::Error>& e) override {
        BtLeDeviceFinder::shared().peripheralDidDiscoverCharacteristics(p, s, e);
    }
    void peripheralDidDiscoverDescriptors(const std::shared_ptr<platform::Peripheral>& p,
                                          const std::shared_ptr<platform::GattCharacteristic>& c,
                                          const std::optional<platform::Error>& e) override {
        BtLeDeviceFinder::shared().peripheralDidDiscoverDescriptors(p, c, e);
    }
    void peripheralDidUpdateValue(const std::shared_ptr<platform::Peripheral>& p,
                                  const std::shared_ptr<platform::GattCharacteristic>& c,
                                  const std::optional<platform::Error>& e) override {
        BtLeDeviceFinder::shared().peripheralDidUpdateValue(p, c, e);
        if (e) {
            return;  // a refused read request, not a value sent
        }
        {
            const platform::MutexLock lock(mutex_);
            ++handled_;
        }
        changed_.notify_all();
    }
    std::size_t handled() const {
        const platform::MutexLock lock(mutex_);
        return handled_;
    }
    // Waits (real time: a guard) until `n` updates have been handled.
    bool waitFor(std::size_t n) const {
        platform::UniqueLock lock(mutex_);
        return changed_.wait_for(lock.native(), std::chrono::seconds(10),
                                 [&]() MORVANE_REQUIRES(mutex_) { return handled_ >= n; });
    }

  private:
    mutable platform::Mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t handled_ MORVANE_GUARDED_BY(mutex_) = 0;
};

// A device of the host's own.
class HostDevice : public Device {
  public:
    explicit HostDevice(std::string name) : name_(std::move(name)) {}
    std::string getName() const override { return name_; }
    std::string getSerialNumber() const override { return ""; }
    std::string getManufacturer() const override { return ""; }
    void setup() override {}
    void open() override {}
    void close() override {}
    bool isOpen() override { return false; }
    bool isAvailable() override { return false; }
    void write(const Bytes&) override {}
    void read(std::int64_t, const ReadCompletion& onComplete) override { onComplete({}); }
    void readCRCData(const FrameCompletion& onComplete) override { onComplete({}); }
    void clearBuffer() override {}
    std::string description() const override { return "Host.HostDevice"; }

  private:
    std::string name_;
};

// The kit's Bluetooth LE finder on a fresh SimulatedBluetooth (powered on),
// with the device manager as its delegate (through FinderEvents), a
// listener, and a settling fake clock as the kit's clock: timers fire when
// the test advances it, and waits for a silent pinpad run out at once. Log
// lines and standard output are recorded.
class BtLeTest : public ::testing::Test {
  protected:
    using State = platform::CentralManagerState;

    void SetUp() override {
        platform::Clock::setShared(clock);
        PLog::setInterceptor(logs);
        platform::StandardOutput::setCapture([out = output](const std::string& t) { out->add(t); });
        platform::BluetoothBackend::install(backend());
        auto& manager = DevicesManager::shared();
        manager.setDeviceListener(nullptr);
        clearSelection();
        finder().resetForTesting();
        finder().setDelegate(events);
        manager.setDeviceListener(listener);
        pump();
        logs->clear();
        output->clear();
    }

    void TearDown() override {
        auto& manager = DevicesManager::shared();
        manager.setDeviceListener(nullptr);
        clearSelection();
        platform::BluetoothBackend::install(nullptr);
        finder().resetForTesting();
        // The manager's own reports again, as the kit wires them.
        finder().setDelegate(std::make_shared<ManagerReports>());
        pump();
        platform::StandardOutput::setCapture(nullptr);
        PLog::setInterceptor(nullptr);
        platform::Clock::setShared(nullptr);
    }

    // The stack that the finder runs on: `bluetooth` unless a fixture runs
    // it on another.
    virtual std::shared_ptr<platform::BluetoothBackend> backend() { return bluetooth; }

    static BtLeDeviceFinder& finder() { return BtLeDeviceFinder::shared(); }
    static DevicesManager& manager() { return DevicesManager::shared(); }

    static void clearSelection() {
        DevicesManager::shared().btAccessoryDidDisconnect(std::make_shared<HostDevice>("none"));
    }

    // Runs what is due on the main loop until nothing is.
    static void pump() {
        while (platform::RunLoop::main().runDue() > 0) {
        }
    }
    void advance(std::chrono::milliseconds d) {
        clock->advance(d);
        pump();
    }

    // A pinpad in range: the serial service with a write characteristic
    // (written with or without response) and a read characteristic with
    // `readProperties` (one that notifies by default).
    std::shared_ptr<tools::SimulatedPeripheral> addPinpad(
        const std::string& id, const std::string& name,
        unsigned readProperties = platform::CharacteristicProperty::Notify) {
        auto p =
            bluetooth->addPeripheral(id, name, tools::SimulatedBluetooth::advertising(true, name));
        const auto s = p->addService(platform::BluetoothUUID(BtleDevicesUUID::serviceUUID));
        p->addCharacteristic(s, platform::BluetoothUUID(BtleDevicesUUID::writeCharacteristicUUID),
                             platform::CharacteristicProperty::WriteWithoutResponse |
                                 platform::CharacteristicProperty::Write);
        p->addCharacteristic(s, platform::BluetoothUUID(BtleDevicesUUID::readCharacteristicUUID),
                             readProperties);
        return p;
    }
    static std::string writeHandle(const tools::SimulatedPeripheral& p) {
        return p.characteristic(platform::BluetoothUUID(BtleDevicesUUID::writeCharacteristicUUID));
    }
    static std::string readHandle(const tools::SimulatedPeripheral& p) {
        return p.characteristic(platform::BluetoothUUID(BtleDevicesUUID::readCharacteristicUUID));
    }

    // Searches until the first scan has reported what is in range.
    void scanOnce() {
        manager().searchDevice();
        advance(BtLeDeviceFinder::SCAN_INTERVAL);
    }
    std::shared_ptr<BtLeDevice> listed(const std::string& name) const {
        for (const auto& d : finder().getDevicesList()) {
            if (d->getName() == name) {
                return std::dynamic_pointer_cast<BtLeDevice>(d);
            }
        }
        return nullptr;
    }
    // Finds the pinpad, selects it as the host does and lets the connection
    // and discovery run; the selection then.
    std::shared_ptr<BtLeDevice> connect(const std::string& name) {
        if (!listed(name)) {
            scanOnce();
        }
        const auto entry = listed(name);
        if (!entry) {
            ADD_FAILURE() << name << " not listed";
            return nullptr;
        }
        manager().selectDevice(entry);
        pump();
        return std::dynamic_pointer_cast<BtLeDevice>(manager().getSelectedDevice());
    }

    // The kit's clock; a fixture may put another FakeClock in its place in
    // its constructor.
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<tools::SettlingFakeClock>();
    std::shared_ptr<tools::SimulatedBluetooth> bluetooth =
        std::make_shared<tools::SimulatedBluetooth>();
    std::shared_ptr<LogLines> logs = std::make_shared<LogLines>();
    std::shared_ptr<Lines> output = std::make_shared<Lines>();
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    std::shared_ptr<FinderEvents> events = std::make_shared<FinderEvents>();
};

}  // namespace morvane::testing::ble
