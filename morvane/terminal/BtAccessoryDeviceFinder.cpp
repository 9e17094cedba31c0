/*
 * Turns the platform's accessory events into device objects for a delegate. The one instance
 * registers as observer when shared() is first called; from then on each event that carries an
 * accessory builds a fresh device, prints its name and passes it to the delegate set at that
 * moment, if there is one. mutex_ guards the delegate and the map of host protocols, and is
 * released before the delegate is called, so that a delegate may call back into the finder.
 */
#include "morvane/terminal/BtAccessoryDeviceFinder.h"

#include <utility>

#include "morvane/platform/log/StandardOutput.h"

namespace morvane {

using platform::AccessoryManager;
using platform::StandardOutput;

BtAccessoryDeviceFinder& BtAccessoryDeviceFinder::shared() {
    // Never destroyed, like the registrations it holds.
    static BtAccessoryDeviceFinder* const instance = new BtAccessoryDeviceFinder();
    return *instance;
}

BtAccessoryDeviceFinder::BtAccessoryDeviceFinder() {
    // The callback holds a plain pointer to this object, which works because only shared() builds
    // one and it is never destroyed.
    observer_ = AccessoryManager::shared().addObserver(
        [this](AccessoryManager::Event event, const std::shared_ptr<platform::Accessory>& a) {
            if (event == AccessoryManager::Event::Connected) {
                accessoryDidConnect(a);
            } else {
                accessoryDidDisconnect(a);
            }
        });
}

void BtAccessoryDeviceFinder::setDelegate(
    std::shared_ptr<BtAccessoryDeviceFinderProtocol> delegate) {
    // The replaced delegate goes after the lock.
    std::shared_ptr<BtAccessoryDeviceFinderProtocol> replaced;
    const platform::MutexLock lock(mutex_);
    replaced = std::exchange(delegate_, std::move(delegate));
}

std::shared_ptr<BtAccessoryDeviceFinderProtocol> BtAccessoryDeviceFinder::delegate() const {
    const platform::MutexLock lock(mutex_);
    return delegate_;
}

void BtAccessoryDeviceFinder::startSearch() {}

void BtAccessoryDeviceFinder::stopSearch() {}

std::shared_ptr<BtAccessoryDevice::HostProtocols> BtAccessoryDeviceFinder::hostProtocolsOf(
    const platform::Accessory& accessory) {
    const platform::MutexLock lock(mutex_);
    // operator[] leaves an empty pointer for a connection seen for the first time; it is filled
    // below, still under the lock, so that two callers get the same object.
    auto& shared = hostProtocols_[accessory.connectionID()];
    if (!shared) {
        shared = std::make_shared<BtAccessoryDevice::HostProtocols>();
    }
    return shared;
}

std::shared_ptr<BtAccessoryDevice> BtAccessoryDeviceFinder::createDevice(
    const platform::Accessory& accessory) {
    return std::make_shared<BtAccessoryDevice>(
        accessory.manufacturer() + "-" + accessory.serialNumber(), accessory.serialNumber(),
        accessory.manufacturer(), hostProtocolsOf(accessory));
}

std::vector<std::shared_ptr<Device>> BtAccessoryDeviceFinder::getConnectedDevices() {
    std::vector<std::shared_ptr<Device>> devices;
    for (const auto& accessory : AccessoryManager::shared().connectedAccessories()) {
        devices.push_back(createDevice(*accessory));
    }
    return devices;
}

void BtAccessoryDeviceFinder::accessoryDidConnect(
    const std::shared_ptr<platform::Accessory>& accessory) {
    StandardOutput::writeLine("FW terminal connected");
    if (!accessory) {
        return;
    }
    const auto device = createDevice(*accessory);
    StandardOutput::writeLine("Adicionando acessorio: " + device->getName());
    if (const auto d = delegate()) {
        d->btAccessoryDidFindDevice(device);
    }
}

void BtAccessoryDeviceFinder::accessoryDidDisconnect(
    const std::shared_ptr<platform::Accessory>& accessory) {
    StandardOutput::writeLine("FW terminal disconnected");
    if (!accessory) {
        return;
    }
    // Built before the erase below: createDevice goes through hostProtocolsOf, which would put an
    // entry for this connection back into the map after it was dropped. The device keeps its own
    // reference to the shared object.
    const auto device = createDevice(*accessory);
    {
        const platform::MutexLock lock(mutex_);
        hostProtocols_.erase(accessory->connectionID());
    }
    StandardOutput::writeLine("Removendo acessorio: " + device->getName());
    if (const auto d = delegate()) {
        d->btAccessoryDidDisconnect(device);
    }
}

}  // namespace morvane
