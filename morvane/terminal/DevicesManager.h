#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "morvane/Export.h"
#include "morvane/terminal/Device.h"
#include "morvane/terminal/DeviceProtocol.h"

namespace morvane {

class BtAccessoryDeviceFinder;
class BtLeDeviceFinder;

// The one object through which the host searches for pinpads, lists them and
// selects the one the kit works with, and through which the rest of the kit
// finds the pinpad to use (getSelectedDevice, at the moment of each use).
//
// Any thread may call it. The selection and the listener are read and
// replaced under a mutex that is never held while a listener or a device is
// called.
class MORVANE_EXPORT DevicesManager {
  public:
    // The one instance, created on first use and kept for the life of the
    // process.
    static DevicesManager& shared();

    DevicesManager(const DevicesManager&) = delete;
    DevicesManager& operator=(const DevicesManager&) = delete;

    // Replaces any earlier listener.
    void setDeviceListener(std::shared_ptr<DeviceProtocol> deviceListener);
    // Selects `device` (any Device, also one of the host's own), sets it up,
    // tells the listener deviceDidConnect at once on this thread, and stops
    // the search.
    void selectDevice(std::shared_ptr<Device> device);
    // The selected device; without a selection, the first device of
    // getConnectedDevicesList() set up anew (not stored); none when there is
    // no pinpad.
    std::shared_ptr<Device> getSelectedDevice();
    // New device objects for the accessories connected now, then the
    // Bluetooth LE pinpads found so far.
    std::vector<std::shared_ptr<Device>> getConnectedDevicesList();
    void searchDevice();
    void stopSearching();

    // Finder callbacks: what the Bluetooth LE and accessory finders report
    // to the manager.
    void btLeBluetoothDisabled();
    void btLeDidConnect(const std::shared_ptr<Device>& device);
    void btLeDidFindDevice(const std::shared_ptr<Device>& device);
    void btAccessoryDidFindDevice(const std::shared_ptr<Device>& device);
    void btAccessoryDidConnect(const std::shared_ptr<Device>& device);
    void btAccessoryDidDisconnect(const std::shared_ptr<Device>& device);

  private:
    // The finders' delegate, which hands their reports to the callbacks above.
    class MORVANE_NO_EXPORT FinderDelegate;

    DevicesManager();

    std::shared_ptr<DeviceProtocol> listener() const;
    void setSelection(std::shared_ptr<Device> device);

    mutable std::mutex mutex_;
    std::shared_ptr<DeviceProtocol> deviceListener_;
    std::shared_ptr<Device> userSelectedDevice_;
    BtLeDeviceFinder& btLeDeviceFinder_;
    BtAccessoryDeviceFinder& btAccessoryDeviceFinder_;
    std::shared_ptr<FinderDelegate> finderDelegate_;
};

}  // namespace morvane
