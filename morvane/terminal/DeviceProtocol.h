#pragma once

#include <memory>

#include "morvane/Export.h"
#include "morvane/terminal/Device.h"

namespace morvane {

// The host's device-search listener, set with
// DevicesManager::setDeviceListener. Each call comes on the thread of the
// event that causes it, with no hand-over to another queue.
class MORVANE_EXPORT DeviceProtocol {
  public:
    virtual ~DeviceProtocol() = default;

    // A pinpad was found: read DevicesManager::getConnectedDevicesList() again.
    virtual void devicesListDidUpdate() = 0;
    // The host's own selectDevice call selected `device` and set it up.
    virtual void deviceDidConnect(const std::shared_ptr<Device>& device) = 0;
    // An accessory pinpad went away; `device` is built from that accessory
    // (a new object, not the one the host may hold). The selection is cleared.
    virtual void deviceDidDisconnect(const std::shared_ptr<Device>& device) = 0;
};

}  // namespace morvane
