#pragma once

#include <memory>

#include "morvane/terminal/Device.h"

namespace morvane {

// What the accessory finder reports to its delegate (DevicesManager). Each
// device is a new object built from the accessory of the event.
class BtAccessoryDeviceFinderProtocol {
  public:
    virtual ~BtAccessoryDeviceFinderProtocol() = default;

    // Declared for an accessory that has become the connected pinpad; the
    // finder never sends it.
    virtual void btAccessoryDidConnect(const std::shared_ptr<Device>& device) = 0;
    // An accessory went away.
    virtual void btAccessoryDidDisconnect(const std::shared_ptr<Device>& device) = 0;
    // An accessory was connected.
    virtual void btAccessoryDidFindDevice(const std::shared_ptr<Device>& device) = 0;
};

}  // namespace morvane
