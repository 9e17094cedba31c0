#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/bluetooth/BluetoothUUID.h"
#include "morvane/platform/core/Mutex.h"

namespace morvane::platform {

class CentralCore;
class GattCharacteristic;
class Peripheral;

// A discovered service of a peripheral. Made by the layer only. Any thread
// may read it.
class GattService {
  public:
    const BluetoothUUID& uuid() const { return uuid_; }
    const std::string& handle() const { return handle_; }
    bool isPrimary() const { return isPrimary_; }
    std::shared_ptr<Peripheral> peripheral() const { return peripheral_.lock(); }
    // None until characteristics were discovered; then those found so far,
    // in the order the peripheral gave them.
    std::optional<std::vector<std::shared_ptr<GattCharacteristic>>> characteristics() const
        MORVANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return characteristics_;
    }

  private:
    friend class CentralCore;
    GattService(std::string handle, BluetoothUUID uuid, bool isPrimary,
                std::weak_ptr<Peripheral> peripheral)
        : handle_(std::move(handle)),
          uuid_(uuid),
          isPrimary_(isPrimary),
          peripheral_(std::move(peripheral)) {}

    const std::string handle_;
    const BluetoothUUID uuid_;
    const bool isPrimary_;
    const std::weak_ptr<Peripheral> peripheral_;
    mutable Mutex mutex_;
    std::optional<std::vector<std::shared_ptr<GattCharacteristic>>> characteristics_
        MORVANE_GUARDED_BY(mutex_);
};

}  // namespace morvane::platform
