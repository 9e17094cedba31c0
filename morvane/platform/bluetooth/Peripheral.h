#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/bluetooth/BluetoothBackend.h"
#include "morvane/platform/bluetooth/BluetoothUUID.h"
#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/core/Error.h"
#include "morvane/platform/core/Mutex.h"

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
    std::optional<std::string> name() const MORVANE_EXCLUDES(mutex_);
    PeripheralState state() const MORVANE_EXCLUDES(mutex_);

    // Held weakly, as the platform does.
    void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) MORVANE_EXCLUDES(mutex_);
    std::shared_ptr<PeripheralDelegate> delegate() const MORVANE_EXCLUDES(mutex_);

    // `uuids` none: every service.
    void discoverServices(const std::optional<std::vector<BluetoothUUID>>& uuids)
        MORVANE_EXCLUDES(mutex_);
    // None until services were discovered; then those found so far.
    std::optional<std::vector<std::shared_ptr<GattService>>> services() const
        MORVANE_EXCLUDES(mutex_);
    void discoverCharacteristics(const std::optional<std::vector<BluetoothUUID>>& uuids,
                                 const std::shared_ptr<GattService>& service)
        MORVANE_EXCLUDES(mutex_);
    void discoverDescriptors(const std::shared_ptr<GattCharacteristic>& characteristic)
        MORVANE_EXCLUDES(mutex_);
    void readValue(const std::shared_ptr<GattCharacteristic>& characteristic)
        MORVANE_EXCLUDES(mutex_);
    void readValue(const std::shared_ptr<GattDescriptor>& descriptor) MORVANE_EXCLUDES(mutex_);
    // Hands `data` to the stack as one write, whatever its length.
    void writeValue(const Bytes& data, const std::shared_ptr<GattCharacteristic>& characteristic,
                    WriteType type) MORVANE_EXCLUDES(mutex_);
    void setNotifyValue(bool enabled, const std::shared_ptr<GattCharacteristic>& characteristic)
        MORVANE_EXCLUDES(mutex_);
    // The most bytes one write of `type` carries on this peripheral's link.
    std::size_t maximumWriteValueLength(WriteType type) const;

  private:
    friend class CentralCore;
    Peripheral(std::string identifier, std::weak_ptr<CentralCore> core)
        : identifier_(std::move(identifier)), core_(std::move(core)) {}

    // The backend, when this peripheral is connected and its central open.
    std::shared_ptr<CentralBackend> connectedBackend() const MORVANE_EXCLUDES(mutex_);
    bool owns(const std::shared_ptr<GattCharacteristic>& characteristic) const
        MORVANE_EXCLUDES(mutex_);
    bool owns(const std::shared_ptr<GattDescriptor>& descriptor) const MORVANE_EXCLUDES(mutex_);
    // The attribute found under `handle`; none when the handle is unknown.
    std::shared_ptr<GattCharacteristic> characteristicAt(const std::string& handle) const
        MORVANE_EXCLUDES(mutex_);
    std::shared_ptr<GattDescriptor> descriptorAt(const std::string& handle) const
        MORVANE_EXCLUDES(mutex_);

    const std::string identifier_;
    const std::weak_ptr<CentralCore> core_;

    mutable Mutex mutex_;
    std::optional<std::string> name_ MORVANE_GUARDED_BY(mutex_);
    PeripheralState state_ MORVANE_GUARDED_BY(mutex_) = PeripheralState::Disconnected;
    std::weak_ptr<PeripheralDelegate> delegate_ MORVANE_GUARDED_BY(mutex_);
    std::optional<std::vector<std::shared_ptr<GattService>>> services_ MORVANE_GUARDED_BY(mutex_);
    // Every attribute found, by handle.
    std::map<std::string, std::shared_ptr<GattService>> serviceByHandle_ MORVANE_GUARDED_BY(mutex_);
    std::map<std::string, std::shared_ptr<GattCharacteristic>> characteristicByHandle_
        MORVANE_GUARDED_BY(mutex_);
    std::map<std::string, std::shared_ptr<GattDescriptor>> descriptorByHandle_
        MORVANE_GUARDED_BY(mutex_);
};

}  // namespace morvane::platform
