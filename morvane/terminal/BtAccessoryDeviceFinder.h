#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "morvane/platform/accessory/Accessory.h"
#include "morvane/platform/accessory/AccessoryManager.h"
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

    void setDelegate(std::shared_ptr<BtAccessoryDeviceFinderProtocol> delegate);
    // Nothing: accessory events come whether or not a search runs.
    void startSearch();
    void stopSearch();
    // Named "<manufacturer>-<serial number>".
    std::shared_ptr<BtAccessoryDevice> createDevice(const platform::Accessory& accessory);
    // New objects for the accessories connected now, in the platform's order.
    std::vector<std::shared_ptr<Device>> getConnectedDevices();

    void accessoryDidConnect(const std::shared_ptr<platform::Accessory>& accessory);
    void accessoryDidDisconnect(const std::shared_ptr<platform::Accessory>& accessory);

  private:
    BtAccessoryDeviceFinder();
    std::shared_ptr<BtAccessoryDeviceFinderProtocol> delegate() const;
    std::shared_ptr<BtAccessoryDevice::HostProtocols> hostProtocolsOf(
        const platform::Accessory& accessory);

    mutable std::mutex mutex_;
    std::shared_ptr<BtAccessoryDeviceFinderProtocol> delegate_;
    // By connection: dropped when the accessory disconnects.
    std::map<std::uint64_t, std::shared_ptr<BtAccessoryDevice::HostProtocols>> hostProtocols_;
    platform::AccessoryManager::ObserverToken observer_;
};

}  // namespace morvane
