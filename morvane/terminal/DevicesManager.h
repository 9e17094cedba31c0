#pragma once

#include <memory>
#include <vector>

#include "morvane/Export.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/terminal/Device.h"
#include "morvane/terminal/DeviceProtocol.h"

namespace morvane {

class BtAccessoryDeviceFinder;
class BtLeDeviceFinder;

// The one object through which the host searches for pinpads, lists them and
// selects the one the kit works with, and through which the rest of the kit
// finds the pinpad to use (getSelectedDevice, at the moment of each use).
//
// Threads: any thread may call it; searchDevice starts its scan timer on
// the calling thread's run loop (call it from the thread that runs the main
// loop). The selection and the listener are read and replaced under a
// mutex that is never held while a listener or a device is called. The
// listener's threads: see DeviceProtocol.
//
// Ownership: the instance lives for the whole process. It holds the
// listener and the selected device strongly until they are replaced (the
// selection also until an accessory goes away).
class MORVANE_EXPORT DevicesManager {
  public:
    // The one instance, created on first use and kept for the life of the
    // process. The first call opens the pinpad search's Bluetooth LE central
    // on the installed backend: with the default one it first looks for
    // BlueZ on the system bus, which may block the caller a few seconds.
    static DevicesManager& shared();

    DevicesManager(const DevicesManager&) = delete;
    DevicesManager& operator=(const DevicesManager&) = delete;

    // Replaces any earlier listener (nullptr: none).
    void setDeviceListener(std::shared_ptr<DeviceProtocol> deviceListener) MORVANE_EXCLUDES(mutex_);
    // Selects `device` (any Device, also one of the host's own; nullptr is
    // ignored), sets it up, tells the listener deviceDidConnect, and stops
    // the search; all on this thread, before returning. The selection stays
    // until the next selectDevice or until any accessory goes away (then it
    // is cleared, whichever pinpad was selected). A Bluetooth LE pinpad that
    // finishes connecting becomes the selection, as a new object, when
    // nothing is selected or the selected one is a Bluetooth LE pinpad of
    // the same name.
    void selectDevice(std::shared_ptr<Device> device) MORVANE_EXCLUDES(mutex_);
    // The selected device; without a selection, the first device of
    // getConnectedDevicesList() set up anew (not stored); none when there is
    // no pinpad.
    std::shared_ptr<Device> getSelectedDevice() MORVANE_EXCLUDES(mutex_);
    // New device objects for the accessories connected now, then the
    // Bluetooth LE pinpads found so far (the same objects each time; the
    // list is never cleared). Accessories need no search: they are listed
    // from their registration on.
    std::vector<std::shared_ptr<Device>> getConnectedDevicesList() MORVANE_EXCLUDES(mutex_);
    // Starts the Bluetooth LE search: a scan every 5 s, the first 5 s from
    // now, timed on the calling thread's run loop (call it from the thread
    // that runs the main loop); nothing when a search already runs. Finds
    // reach devicesListDidUpdate on the main run loop.
    void searchDevice() MORVANE_EXCLUDES(mutex_);
    // Ends the Bluetooth LE search. Any thread.
    void stopSearching() MORVANE_EXCLUDES(mutex_);

    // Finder callbacks: what the Bluetooth LE and accessory finders report
    // to the manager.
    void btLeBluetoothDisabled();
    void btLeDidConnect(const std::shared_ptr<Device>& device) MORVANE_EXCLUDES(mutex_);
    void btLeDidFindDevice(const std::shared_ptr<Device>& device) MORVANE_EXCLUDES(mutex_);
    void btAccessoryDidFindDevice(const std::shared_ptr<Device>& device) MORVANE_EXCLUDES(mutex_);
    void btAccessoryDidConnect(const std::shared_ptr<Device>& device) MORVANE_EXCLUDES(mutex_);
    void btAccessoryDidDisconnect(const std::shared_ptr<Device>& device) MORVANE_EXCLUDES(mutex_);

  private:
    // The finders' delegate, which hands their reports to the callbacks above.
    class MORVANE_NO_EXPORT FinderDelegate;

    DevicesManager();

    std::shared_ptr<DeviceProtocol> listener() const MORVANE_EXCLUDES(mutex_);
    void setSelection(std::shared_ptr<Device> device) MORVANE_EXCLUDES(mutex_);

    mutable platform::Mutex mutex_;
    std::shared_ptr<DeviceProtocol> deviceListener_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<Device> userSelectedDevice_ MORVANE_GUARDED_BY(mutex_);
    BtLeDeviceFinder& btLeDeviceFinder_;
    BtAccessoryDeviceFinder& btAccessoryDeviceFinder_;
    std::shared_ptr<FinderDelegate> finderDelegate_;
};

}  // namespace morvane
