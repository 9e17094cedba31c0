#pragma once

#include <memory>

#include "morvane/terminal/Device.h"

namespace morvane {

// What the Bluetooth LE finder reports to its delegate (DevicesManager).
class BtLeDeviceFinderProtocol {
  public:
    virtual ~BtLeDeviceFinderProtocol() = default;

    // Bluetooth is not on (or not supported, or not permitted).
    virtual void btLeBluetoothDisabled() = 0;
    // A connected pinpad's service characteristics are known; `device` is a
    // new object that carries them.
    virtual void btLeDidConnect(const std::shared_ptr<Device>& device) = 0;
    // A pinpad name was found for the first time; `device` is the listed object.
    virtual void btLeDidFindDevice(const std::shared_ptr<Device>& device) = 0;
};

}  // namespace morvane
