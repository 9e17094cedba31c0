#pragma once

#include <memory>
#include <optional>
#include <string>

#include "morvane/platform/bluetooth/BluetoothUUID.h"
#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/core/Mutex.h"

namespace morvane::platform {

class CentralCore;
class GattCharacteristic;

// A descriptor of a discovered characteristic. Made by the layer only.
// Any thread may read it.
class GattDescriptor {
  public:
    const BluetoothUUID& uuid() const { return uuid_; }
    const std::string& handle() const { return handle_; }
    std::shared_ptr<GattCharacteristic> characteristic() const { return characteristic_.lock(); }
    // The value last read; none before the first read.
    std::optional<Bytes> value() const MORVANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return value_;
    }

  private:
    friend class CentralCore;
    GattDescriptor(std::string handle, BluetoothUUID uuid,
                   std::weak_ptr<GattCharacteristic> characteristic)
        : handle_(std::move(handle)), uuid_(uuid), characteristic_(std::move(characteristic)) {}

    const std::string handle_;
    const BluetoothUUID uuid_;
    const std::weak_ptr<GattCharacteristic> characteristic_;
    mutable Mutex mutex_;
    std::optional<Bytes> value_ MORVANE_GUARDED_BY(mutex_);
};

}  // namespace morvane::platform
