#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/bluetooth/BluetoothUUID.h"
#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/core/Mutex.h"

namespace morvane::platform {

class CentralCore;
class GattDescriptor;
class GattService;

// A characteristic of a discovered service. Made by the layer only; the same
// object stands for the same attribute for as long as its peripheral is
// known. Any thread may read it.
class GattCharacteristic {
  public:
    const BluetoothUUID& uuid() const { return uuid_; }
    const std::string& handle() const { return handle_; }
    // CharacteristicProperty bits.
    unsigned properties() const { return properties_; }
    std::shared_ptr<GattService> service() const { return service_.lock(); }
    // The value of the update being delivered, else the last one; none
    // before the first. Set just before each value update reaches the
    // delegate, on the same thread.
    std::optional<Bytes> value() const MORVANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return value_;
    }
    // Whether the peripheral sends its value changes.
    bool isNotifying() const MORVANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return isNotifying_;
    }
    // None until descriptors were discovered.
    std::optional<std::vector<std::shared_ptr<GattDescriptor>>> descriptors() const
        MORVANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return descriptors_;
    }

  private:
    friend class CentralCore;
    GattCharacteristic(std::string handle, BluetoothUUID uuid, unsigned properties,
                       std::weak_ptr<GattService> service)
        : handle_(std::move(handle)),
          uuid_(uuid),
          properties_(properties),
          service_(std::move(service)) {}

    const std::string handle_;
    const BluetoothUUID uuid_;
    const unsigned properties_;
    const std::weak_ptr<GattService> service_;
    mutable Mutex mutex_;
    std::optional<Bytes> value_ MORVANE_GUARDED_BY(mutex_);
    bool isNotifying_ MORVANE_GUARDED_BY(mutex_) = false;
    std::optional<std::vector<std::shared_ptr<GattDescriptor>>> descriptors_
        MORVANE_GUARDED_BY(mutex_);
};

}  // namespace morvane::platform
