#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "morvane/platform/accessory/Accessory.h"
#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/terminal/BtAccessoryDevice.h"
#include "morvane/terminal/BtAccessoryDeviceFinderProtocol.h"

namespace morvane {

// Follows the accessory pinpads as they connect and disconnect (from its
// creation on, whether or not a search runs) and reports each to its
// delegate with a new device object. Keeps no list: every answer builds new
// objects; those of one connected accessory share what their set-up read
// of the host's information file. Its diagnostic lines go to standard
// output.
class BtAccessoryDeviceFinder {
  public:
    static BtAccessoryDeviceFinder& shared();

    BtAccessoryDeviceFinder(const BtAccessoryDeviceFinder&) = delete;
    BtAccessoryDeviceFinder& operator=(const BtAccessoryDeviceFinder&) = delete;

    void setDelegate(std::shared_ptr<BtAccessoryDeviceFinderProtocol> delegate)
        MORVANE_EXCLUDES(mutex_);
    // Nothing: accessory events come whether or not a search runs.
    void startSearch();
    void stopSearch();
    // Named "<manufacturer>-<serial number>".
    std::shared_ptr<BtAccessoryDevice> createDevice(const platform::Accessory& accessory)
        MORVANE_EXCLUDES(mutex_);
    // New objects for the accessories connected now, in the platform's order.
    std::vector<std::shared_ptr<Device>> getConnectedDevices() MORVANE_EXCLUDES(mutex_);

    void accessoryDidConnect(const std::shared_ptr<platform::Accessory>& accessory)
        MORVANE_EXCLUDES(mutex_);
    void accessoryDidDisconnect(const std::shared_ptr<platform::Accessory>& accessory)
        MORVANE_EXCLUDES(mutex_);

  private:
    BtAccessoryDeviceFinder();
    std::shared_ptr<BtAccessoryDeviceFinderProtocol> delegate() const MORVANE_EXCLUDES(mutex_);
    std::shared_ptr<BtAccessoryDevice::HostProtocols> hostProtocolsOf(
        const platform::Accessory& accessory) MORVANE_EXCLUDES(mutex_);

    mutable platform::Mutex mutex_;
    std::shared_ptr<BtAccessoryDeviceFinderProtocol> delegate_ MORVANE_GUARDED_BY(mutex_);
    // By connection: dropped when the accessory disconnects.
    std::map<std::uint64_t, std::shared_ptr<BtAccessoryDevice::HostProtocols>> hostProtocols_
        MORVANE_GUARDED_BY(mutex_);
    platform::AccessoryManager::ObserverToken observer_;
};

}  // namespace morvane
