#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/bluetooth/BluetoothBackend.h"
#include "morvane/platform/bluetooth/BluetoothUUID.h"
#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/core/Error.h"

namespace morvane::platform {

class CentralCore;
class GattCharacteristic;
class GattDescriptor;
class GattService;
class Peripheral;

// What a peripheral reports to its delegate. Every call comes on its
// central's delegate queue (the main queue by default), except
// peripheralDidUpdateValue, which comes on the central's own value thread,
// one update at a time in the order received, so that values arrive while
// the main thread is blocked. All methods do nothing by default.
class PeripheralDelegate {
  public:
    virtual ~PeripheralDelegate() = default;

    virtual void peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>&,
                                               const std::optional<Error>&) {}
    virtual void peripheralDidDiscoverCharacteristics(const std::shared_ptr<Peripheral>&,
                                                      const std::shared_ptr<GattService>&,
                                                      const std::optional<Error>&) {}
    virtual void peripheralDidDiscoverDescriptors(const std::shared_ptr<Peripheral>&,
                                                  const std::shared_ptr<GattCharacteristic>&,
                                                  const std::optional<Error>&) {}
    // A read answer or a notification: the value is the characteristic's
    // value() during this call (unchanged when `error` is set).
    virtual void peripheralDidUpdateValue(const std::shared_ptr<Peripheral>&,
                                          const std::shared_ptr<GattCharacteristic>&,
                                          const std::optional<Error>&) {}
    virtual void peripheralDidUpdateDescriptorValue(const std::shared_ptr<Peripheral>&,
                                                    const std::shared_ptr<GattDescriptor>&,
                                                    const std::optional<Error>&) {}
    virtual void peripheralDidWriteValue(const std::shared_ptr<Peripheral>&,
                                         const std::shared_ptr<GattCharacteristic>&,
                                         const std::optional<Error>&) {}
    virtual void peripheralDidUpdateNotificationState(const std::shared_ptr<Peripheral>&,
                                                      const std::shared_ptr<GattCharacteristic>&,
                                                      const std::optional<Error>&) {}
};

// A remote Bluetooth LE device that a central found. Made by the layer only;
// a central hands out one object per peripheral for as long as someone holds
// it. Any thread may call it. Requests made while the peripheral is not
// connected, or about attributes of another peripheral, are ignored.
class Peripheral : public std::enable_shared_from_this<Peripheral> {
  public:
    // Stable for the peripheral (as the backend names it).
    const std::string& identifier() const { return identifier_; }
    // The name the peripheral gives; none when it gave none.
    std::optional<std::string> name() const;
    PeripheralState state() const;

    // Held weakly, as the platform does.
    void setDelegate(std::weak_ptr<PeripheralDelegate> delegate);
    std::shared_ptr<PeripheralDelegate> delegate() const;

    // `uuids` none: every service.
    void discoverServices(const std::optional<std::vector<BluetoothUUID>>& uuids);
    // None until services were discovered; then those found so far.
    std::optional<std::vector<std::shared_ptr<GattService>>> services() const;
    void discoverCharacteristics(const std::optional<std::vector<BluetoothUUID>>& uuids,
                                 const std::shared_ptr<GattService>& service);
    void discoverDescriptors(const std::shared_ptr<GattCharacteristic>& characteristic);
    void readValue(const std::shared_ptr<GattCharacteristic>& characteristic);
    void readValue(const std::shared_ptr<GattDescriptor>& descriptor);
    // Hands `data` to the stack as one write, whatever its length.
    void writeValue(const Bytes& data, const std::shared_ptr<GattCharacteristic>& characteristic,
                    WriteType type);
    void setNotifyValue(bool enabled, const std::shared_ptr<GattCharacteristic>& characteristic);
    // The most bytes one write of `type` carries on this peripheral's link.
    std::size_t maximumWriteValueLength(WriteType type) const;

  private:
    friend class CentralCore;
    Peripheral(std::string identifier, std::weak_ptr<CentralCore> core)
        : identifier_(std::move(identifier)), core_(std::move(core)) {}

    // The backend, when this peripheral is connected and its central open.
    std::shared_ptr<CentralBackend> connectedBackend() const;
    bool owns(const std::shared_ptr<GattCharacteristic>& characteristic) const;
    bool owns(const std::shared_ptr<GattDescriptor>& descriptor) const;

    const std::string identifier_;
    const std::weak_ptr<CentralCore> core_;

    mutable std::mutex mutex_;
    std::optional<std::string> name_;
    PeripheralState state_ = PeripheralState::Disconnected;
    std::weak_ptr<PeripheralDelegate> delegate_;
    std::optional<std::vector<std::shared_ptr<GattService>>> services_;
    // Every attribute found, by handle.
    std::map<std::string, std::shared_ptr<GattService>> serviceByHandle_;
    std::map<std::string, std::shared_ptr<GattCharacteristic>> characteristicByHandle_;
    std::map<std::string, std::shared_ptr<GattDescriptor>> descriptorByHandle_;
};

}  // namespace morvane::platform
