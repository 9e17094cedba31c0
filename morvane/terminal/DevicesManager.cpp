/*
 * Joins the two pinpad finders, the host's listener and the current selection in one object.
 * Finder reports enter through the delegate, reach the manager's callbacks, and from there change
 * the selection, go on to the listener, or both. Host calls take the opposite way, down to the
 * finders that scan and list. The selection and the listener are shared between threads, so each
 * is copied or swapped under mutex_ and used only after its release.
 */
#include "morvane/terminal/DevicesManager.h"

#include <utility>

#include "morvane/support/PLog.h"
#include "morvane/terminal/BtAccessoryDeviceFinder.h"
#include "morvane/terminal/BtAccessoryDeviceFinderProtocol.h"
#include "morvane/terminal/BtLeDevice.h"
#include "morvane/terminal/BtLeDeviceFinder.h"
#include "morvane/terminal/BtLeDeviceFinderProtocol.h"

namespace morvane {

// Kept out of the public header, so that the finders' interfaces stay
// internal: each report goes on to the manager's callback of that name.
class DevicesManager::FinderDelegate final : public BtLeDeviceFinderProtocol,
                                             public BtAccessoryDeviceFinderProtocol {
  public:
    explicit FinderDelegate(DevicesManager& manager) : manager_(manager) {}

    void btLeBluetoothDisabled() override { manager_.btLeBluetoothDisabled(); }
    void btLeDidConnect(const std::shared_ptr<Device>& device) override {
        manager_.btLeDidConnect(device);
    }
    void btLeDidFindDevice(const std::shared_ptr<Device>& device) override {
        manager_.btLeDidFindDevice(device);
    }
    void btAccessoryDidFindDevice(const std::shared_ptr<Device>& device) override {
        manager_.btAccessoryDidFindDevice(device);
    }
    void btAccessoryDidConnect(const std::shared_ptr<Device>& device) override {
        manager_.btAccessoryDidConnect(device);
    }
    void btAccessoryDidDisconnect(const std::shared_ptr<Device>& device) override {
        manager_.btAccessoryDidDisconnect(device);
    }

  private:
    // The manager lives as long as the process.
    DevicesManager& manager_;
};

DevicesManager& DevicesManager::shared() {
    // Never destroyed: the finders and their notifications refer to it.
    static DevicesManager* const instance = new DevicesManager();
    return *instance;
}

DevicesManager::DevicesManager()
    : btLeDeviceFinder_(BtLeDeviceFinder::shared()),
      btAccessoryDeviceFinder_(BtAccessoryDeviceFinder::shared()),
      finderDelegate_(std::make_shared<FinderDelegate>(*this)) {
    PLog::info("Init Devices Manager");
    // Set in the body, once every member exists, because a report may arrive as soon as a finder
    // has its delegate.
    btLeDeviceFinder_.setDelegate(finderDelegate_);
    btAccessoryDeviceFinder_.setDelegate(finderDelegate_);
}

// The returned copy keeps the listener alive through the caller's use of it, even when another
// thread replaces it meanwhile. A listener just replaced can therefore still receive a last
// report.
std::shared_ptr<DeviceProtocol> DevicesManager::listener() const {
    const platform::MutexLock lock(mutex_);
    return deviceListener_;
}

void DevicesManager::setSelection(std::shared_ptr<Device> device) {
    std::shared_ptr<Device> replaced;
    {
        const platform::MutexLock lock(mutex_);
        replaced = std::exchange(userSelectedDevice_, std::move(device));
    }
    // The replaced device, if this was its last reference, goes away here,
    // outside the lock.
}

void DevicesManager::setDeviceListener(std::shared_ptr<DeviceProtocol> deviceListener) {
    // Outlives the locked block, so that a listener whose last reference this was is destroyed
    // with the mutex free, and its destructor may call the manager.
    std::shared_ptr<DeviceProtocol> replaced;
    {
        const platform::MutexLock lock(mutex_);
        replaced = std::exchange(deviceListener_, std::move(deviceListener));
    }
}

void DevicesManager::selectDevice(std::shared_ptr<Device> device) {
    if (!device) {
        return;
    }
    PLog::info([&] { return "Select device: " + device->description(); });
    // Stored before the listener is told, so that a getSelectedDevice call from deviceDidConnect
    // finds this device. Passed as a copy, since the steps below still need the pointer.
    setSelection(device);
    device->setup();
    if (const auto l = listener()) {
        l->deviceDidConnect(device);
    }
    stopSearching();
}

std::shared_ptr<Device> DevicesManager::getSelectedDevice() {
    std::shared_ptr<Device> selected;
    {
        const platform::MutexLock lock(mutex_);
        selected = userSelectedDevice_;
    }
    if (selected) {
        PLog::info([&] { return "get device: Optional(" + selected->description() + ")"; });
        return selected;
    }
    // The list puts accessories before Bluetooth LE pinpads, so with one of each the accessory is
    // taken. As the choice is not stored, the next call lists and sets up again, and may return
    // another object.
    const auto devices = getConnectedDevicesList();
    if (devices.empty()) {
        return nullptr;
    }
    const auto& first = devices.front();
    first->setup();
    PLog::info([&] { return "get device first of the list: " + first->description(); });
    return first;
}

std::vector<std::shared_ptr<Device>> DevicesManager::getConnectedDevicesList() {
    auto devices = btAccessoryDeviceFinder_.getConnectedDevices();
    for (auto& device : btLeDeviceFinder_.getDevicesList()) {
        devices.push_back(std::move(device));
    }
    return devices;
}

void DevicesManager::searchDevice() {
    PLog::info("Searching device");
    btLeDeviceFinder_.startScan();
    btAccessoryDeviceFinder_.startSearch();
}

void DevicesManager::stopSearching() {
    PLog::info("Stop search device");
    btLeDeviceFinder_.stopScan();
    btAccessoryDeviceFinder_.stopSearch();
}

void DevicesManager::btLeBluetoothDisabled() {}

void DevicesManager::btLeDidConnect(const std::shared_ptr<Device>& device) {
    PLog::info([&] { return "Bluetooth did connect: " + device->description(); });
    // A connection that completes after the host selected another pinpad
    // leaves that selection alone: the new object replaces none, or a
    // Bluetooth LE pinpad of the same name.
    std::shared_ptr<Device> current;
    {
        const platform::MutexLock lock(mutex_);
        current = userSelectedDevice_;
    }
    // With a Bluetooth LE pinpad named A selected, a new object named A goes on to replace it,
    // while one named B stops here. A selected device that is no BtLeDevice stays even when the
    // names match.
    if (current && !(std::dynamic_pointer_cast<BtLeDevice>(current) &&
                     current->getName() == device->getName())) {
        return;
    }
    // The names were compared without the mutex, so the selection may have changed since it was
    // read. The swap happens only if it is still `current`; otherwise the newer choice stands.
    // Being declared before the lock, `replaced` is destroyed after it, and the old device goes
    // away with the mutex released.
    std::shared_ptr<Device> replaced;
    const platform::MutexLock lock(mutex_);
    if (userSelectedDevice_ == current) {
        replaced = std::exchange(userSelectedDevice_, device);
    }
}

void DevicesManager::btLeDidFindDevice(const std::shared_ptr<Device>& device) {
    PLog::info([&] { return "Bluetooth did find device: " + device->description(); });
    // The listener learns that the list changed, not which device was found;
    // getConnectedDevicesList gives it the details.
    if (const auto l = listener()) {
        l->devicesListDidUpdate();
    }
}

void DevicesManager::btAccessoryDidFindDevice(const std::shared_ptr<Device>& device) {
    PLog::info([&] { return "Bluetooth accessory did find device: " + device->description(); });
    if (const auto l = listener()) {
        l->devicesListDidUpdate();
    }
}

// Unlike a Bluetooth LE connection, an accessory that connects takes over from whatever was
// selected, and selectDevice also tells the listener and ends the search.
void DevicesManager::btAccessoryDidConnect(const std::shared_ptr<Device>& device) {
    PLog::info([&] { return "Bluetooth accessory did connect: " + device->description(); });
    selectDevice(device);
    device->setup();
}

void DevicesManager::btAccessoryDidDisconnect(const std::shared_ptr<Device>& device) {
    PLog::info([&] { return "Bluetooth accessory did disconnect: " + device->description(); });
    // Cleared before the listener is told, so that getSelectedDevice called from
    // deviceDidDisconnect falls back on the list instead of returning the old selection.
    setSelection(nullptr);
    if (const auto l = listener()) {
        l->deviceDidDisconnect(device);
    }
}

}  // namespace morvane
