/*
 * Scans for Bluetooth LE pinpads, lists them and follows a connection up to a device that carries
 * its characteristics. startScan sets a repeating timer whose ticks ask the central to scan;
 * connectable peripherals with a hyphen in their name are listed once by name and reported. After
 * a connect the callbacks form a chain: services, then characteristics, then a second device
 * object that goes to the delegate. Later values go to the device selected in DevicesManager.
 * mutex_ guards the delegate, central, timer, list and last peripheral, and is not held while the
 * delegate is called.
 */
#include "morvane/terminal/BtLeDeviceFinder.h"

#include <string>
#include <utility>

#include "morvane/platform/bluetooth/BluetoothUUID.h"
#include "morvane/platform/log/StandardOutput.h"
#include "morvane/support/PLog.h"
#include "morvane/terminal/BtleDevicesUUID.h"
#include "morvane/terminal/DevicesManager.h"

namespace morvane {

using platform::BluetoothUUID;
using platform::CharacteristicProperty;
using platform::GattCharacteristic;
using platform::Peripheral;
using platform::StandardOutput;

namespace {

// An optional text as a log line shows it: Optional("text"), or nil.
std::string optionalText(const std::optional<std::string>& text) {
    return text ? "Optional(\"" + *text + "\")" : "nil";
}

}  // namespace

BtLeDeviceFinder& BtLeDeviceFinder::shared() {
    // Never destroyed: timers, queued reports and the manager refer to it.
    static BtLeDeviceFinder* const instance = new BtLeDeviceFinder();
    return *instance;
}

// self_ owns nothing, as its deleter is empty; it lets weak pointers to this object be handed to
// the central and to peripherals as their delegate.
BtLeDeviceFinder::BtLeDeviceFinder() : self_(this, [](BtLeDeviceFinder*) {}) {
    PLog::info("Init BtLeDeviceFinder");
    // No queue of its own: every report but the values comes on the main
    // queue.
    auto central =
        platform::CentralManager::create(std::weak_ptr<platform::CentralManagerDelegate>(self_));
    const platform::MutexLock lock(mutex_);
    centralManager_ = std::move(central);
}

void BtLeDeviceFinder::setDelegate(std::shared_ptr<BtLeDeviceFinderProtocol> delegate) {
    // Declared before the lock, so it is destroyed after it: the old delegate's destructor then
    // runs with mutex_ free.
    std::shared_ptr<BtLeDeviceFinderProtocol> replaced;
    const platform::MutexLock lock(mutex_);
    replaced = std::exchange(delegate_, std::move(delegate));
}

std::shared_ptr<BtLeDeviceFinderProtocol> BtLeDeviceFinder::delegate() const {
    const platform::MutexLock lock(mutex_);
    return delegate_;
}

std::shared_ptr<platform::CentralManager> BtLeDeviceFinder::centralManager() const {
    const platform::MutexLock lock(mutex_);
    return centralManager_;
}

void BtLeDeviceFinder::centralManagerDidUpdateState(platform::CentralManager& central) {
    centralManagerDidUpdateState(central.state());
}

void BtLeDeviceFinder::centralManagerDidUpdateState(CentralManagerState state) {
    // Any state but PoweredOn counts as Bluetooth being off: the delegate is told, then the scan
    // and its timer are stopped. Nothing here starts the scan again when the power returns; that
    // takes a new startScan.
    if (state == CentralManagerState::PoweredOn) {
        return;
    }
    PLog::info("Bluetooth DisaBtLed- Make sure your Bluetooth is turned on");
    if (const auto d = delegate()) {
        d->btLeBluetoothDisabled();
    }
    stopScan();
}

void BtLeDeviceFinder::centralManagerDidDiscover(platform::CentralManager&,
                                                 const std::shared_ptr<Peripheral>& peripheral,
                                                 const platform::AdvertisementData& data, int) {
    const std::string name = peripheral->name().value_or("");
    {
        const platform::MutexLock lock(mutex_);
        peripheral_ = peripheral;
    }
    // Done before the filter below, so a peripheral that is not listed gets this delegate too, and
    // peripheral_ holds whichever was discovered last.
    peripheral->setDelegate(std::weak_ptr<platform::PeripheralDelegate>(self_));
    // Data that is not an object yields end(), so it is handled like a missing key. A value that
    // is missing, not a boolean or false makes the peripheral not connectable.
    const auto connectable =
        data.is_object() ? data.find(platform::AdvertisementDataKey::IsConnectable) : data.end();
    const bool isConnectable =
        connectable != data.end() && connectable->is_boolean() && connectable->get<bool>();
    if (!isConnectable || name.find('-') == std::string::npos) {
        return;
    }
    // createDevice locks mutex_ itself through centralManager(), so it has to run before the lock
    // below is taken.
    auto device = createDevice(peripheral, std::nullopt);
    {
        const platform::MutexLock lock(mutex_);
        // Repeated scans can discover the same pinpad again. The name decides: a second peripheral
        // with a listed name is neither added nor reported, and the first object stays. Search and
        // insertion share one lock, so two discoveries cannot both add the same name.
        for (const auto& listed : devicesList_) {
            if (listed->getName() == device->getName()) {
                return;
            }
        }
        devicesList_.push_back(device);
    }
    if (const auto d = delegate()) {
        d->btLeDidFindDevice(device);
    }
}

// Splits the peripheral's name at its hyphens: "AB-123-7" has them at 2 and 6, so the manufacturer
// is "AB" and the serial number the 6 - 2 - 1 = 3 characters "123"; the rest stays in the device's
// name only. With one hyphen the serial number runs to the end. Without one the whole name is the
// manufacturer and the serial number is empty.
std::shared_ptr<BtLeDevice> BtLeDeviceFinder::createDevice(
    const std::shared_ptr<Peripheral>& peripheral,
    const std::optional<BtLeDevice::Characteristics>& characteristics) {
    const std::string name = peripheral ? peripheral->name().value_or("") : std::string();
    const auto first = name.find('-');
    const std::string manufacturer = name.substr(0, first);
    std::string serialNumber;
    if (first != std::string::npos) {
        const auto second = name.find('-', first + 1);
        serialNumber = name.substr(
            first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }
    return std::make_shared<BtLeDevice>(name, serialNumber, manufacturer, peripheral,
                                        centralManager(), characteristics);
}

std::vector<std::shared_ptr<Device>> BtLeDeviceFinder::getDevicesList() const {
    const platform::MutexLock lock(mutex_);
    return devicesList_;
}

void BtLeDeviceFinder::centralManagerDidConnect(platform::CentralManager&,
                                                const std::shared_ptr<Peripheral>& peripheral) {
    PLog::info([&] { return "connected to " + optionalText(peripheral->name()); });
    // No filter is passed here; peripheralDidDiscoverServices picks out the serial service from
    // the answer.
    peripheral->discoverServices(std::nullopt);
    stopScan();
}

void BtLeDeviceFinder::peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>& peripheral,
                                                     const std::optional<platform::Error>&) {
    // The error is not looked at: without a list of services the chain ends here and no device is
    // reported as connected. Each matching service gets its own request, and its answer its own
    // device.
    const auto services = peripheral->services();
    if (!services) {
        return;
    }
    for (const auto& service : *services) {
        if (service->uuid() == BluetoothUUID(BtleDevicesUUID::serviceUUID)) {
            peripheral->discoverCharacteristics(std::nullopt, service);
        }
    }
}

void BtLeDeviceFinder::peripheralDidDiscoverCharacteristics(
    const std::shared_ptr<Peripheral>& peripheral,
    const std::shared_ptr<platform::GattService>& service,
    const std::optional<platform::Error>& error) {
    if (error) {
        PLog::error("peripheral erro", *error);
        StandardOutput::writeLine("ERROR DISCOVERING CHARACTERISTICS: " +
                                  optionalText(error->localizedDescription()));
        return;
    }
    const auto characteristics = service->characteristics();
    const std::string rule(60, '=');
    StandardOutput::writeLine(rule);
    for (const auto& c : characteristics.value_or(BtLeDevice::Characteristics{})) {
        StandardOutput::writeLine(c->uuid().uuidString());
    }
    StandardOutput::writeLine(rule);

    // A new object, not the listed one, which has no characteristics. Both share one receive
    // queue, since that is kept by peripheral identifier. If the service gave no characteristics
    // the device is still built and reported, but can neither write nor receive.
    const auto device = createDevice(peripheral, characteristics);
    // The pinpad sends its answers as value changes of the read
    // characteristic: ask for them before the link writes its first frame.
    if (const auto& read = device->readCharacteristic();
        read && (read->properties() &
                 (CharacteristicProperty::Notify | CharacteristicProperty::Indicate))) {
        peripheral->setNotifyValue(true, read);
    }
    if (const auto d = delegate()) {
        d->btLeDidConnect(device);
    }
    for (const auto& c : characteristics.value_or(BtLeDevice::Characteristics{})) {
        peripheral->discoverDescriptors(c);
    }
}

// Nothing is taken from the descriptors; the answer only leaves an empty line on standard output.
void BtLeDeviceFinder::peripheralDidDiscoverDescriptors(const std::shared_ptr<Peripheral>&,
                                                        const std::shared_ptr<GattCharacteristic>&,
                                                        const std::optional<platform::Error>&) {
    StandardOutput::writeLine("");
}

void BtLeDeviceFinder::peripheralDidUpdateValue(
    const std::shared_ptr<Peripheral>& peripheral,
    const std::shared_ptr<GattCharacteristic>& characteristic,
    const std::optional<platform::Error>& error) {
    // A failed read (the pinpad's characteristic may refuse reads) carries
    // no bytes of the pinpad.
    if (error) {
        return;
    }
    // A value that comes while no BtLeDevice is selected is dropped. The device compares
    // peripheral and characteristic by pointer, so the selected one must be the object built from
    // the discovered characteristics, not the list entry.
    const auto selected = DevicesManager::shared().getSelectedDevice();
    if (const auto device = std::dynamic_pointer_cast<BtLeDevice>(selected)) {
        device->didUpdateValue(peripheral, characteristic);
    }
}

void BtLeDeviceFinder::peripheralDidUpdateDescriptorValue(
    const std::shared_ptr<Peripheral>&, const std::shared_ptr<platform::GattDescriptor>&,
    const std::optional<platform::Error>&) {
    StandardOutput::writeLine("");
}

void BtLeDeviceFinder::startScan() {
    const auto central = centralManager();
    {
        const platform::MutexLock lock(mutex_);
        // The lock covers this check only, so two calls at once may both go on to schedule a
        // timer; the exchange at the end keeps the later one and invalidates the other.
        if (timer_ && timer_->isValid()) {
            return;
        }
    }
    if (central && central->isScanning()) {
        return;
    }
    PLog::info("Start Scan");
    StandardOutput::writeLine("Now Scanning...");
    // Shared by pointer because the timer's callback is const and may be copied; it starts again
    // from 0 with each scan, so the first tick logs 1.
    auto counter = std::make_shared<std::int64_t>(0);
    // The timer does not keep the central alive: once the central is gone, ticks still log but ask
    // for no scan. The request to scan is made in the tick, not by startScan itself.
    std::weak_ptr<platform::CentralManager> weakCentral = central;
    auto timer =
        platform::RunLoop::current().scheduleTimer(SCAN_INTERVAL, true, [counter, weakCentral] {
            // Ticks come one at a time on the loop of this timer.
            ++*counter;
            PLog::info([&] { return "scanning " + std::to_string(*counter); });
            StandardOutput::writeLine("scanning... " + std::to_string(*counter));
            if (const auto c = weakCentral.lock()) {
                c->scanForPeripherals(std::nullopt);
            }
        });
    std::shared_ptr<platform::RunLoop::Timer> replaced;
    {
        const platform::MutexLock lock(mutex_);
        replaced = std::exchange(timer_, std::move(timer));
    }
    if (replaced) {
        replaced->invalidate();
    }
}

void BtLeDeviceFinder::stopScan() {
    std::shared_ptr<platform::RunLoop::Timer> timer;
    {
        const platform::MutexLock lock(mutex_);
        // Moving leaves timer_ empty, so a second stopScan finds no timer and a later startScan is
        // not held back by this one.
        timer = std::move(timer_);
    }
    // The timer goes before the central's scan is stopped, since a tick coming after that stop
    // would start scanning again.
    if (timer) {
        timer->invalidate();
    }
    if (const auto central = centralManager()) {
        central->stopScan();
    }
    PLog::info("Scan Stopped");
    StandardOutput::writeLine("Scan Stopped");
}

// Puts the finder back to an empty list, no timer and a new central; the delegate stays set. Until
// the second lock centralManager() returns null, which startScan and stopScan allow for.
void BtLeDeviceFinder::resetForTesting() {
    std::shared_ptr<platform::RunLoop::Timer> timer;
    std::shared_ptr<platform::CentralManager> old;
    std::vector<std::shared_ptr<Device>> devices;
    std::shared_ptr<Peripheral> peripheral;
    {
        const platform::MutexLock lock(mutex_);
        timer = std::move(timer_);
        old = std::move(centralManager_);
        devices = std::move(devicesList_);
        devicesList_.clear();
        peripheral = std::move(peripheral_);
    }
    if (timer) {
        timer->invalidate();
    }
    auto central =
        platform::CentralManager::create(std::weak_ptr<platform::CentralManagerDelegate>(self_));
    const platform::MutexLock lock(mutex_);
    centralManager_ = std::move(central);
    // The old central, devices and peripheral go after the lock.
}

}  // namespace morvane
