/*
 * Forwards GATT requests for one remote device to its central's backend and answers queries from
 * state kept under mutex_. A request about an attribute first checks that the object belongs to
 * this peripheral, then gets a backend from connectedBackend(), and last passes on the identifier
 * and the attribute's handle. A request that fails a check is dropped without an error to the
 * caller. The mutex is released before the central or the backend is called.
 */
#include "morvane/platform/bluetooth/Peripheral.h"

#include <utility>

#include "morvane/platform/bluetooth/CentralCore.h"
#include "morvane/platform/bluetooth/GattCharacteristic.h"
#include "morvane/platform/bluetooth/GattDescriptor.h"
#include "morvane/platform/bluetooth/GattService.h"

namespace morvane::platform {

std::optional<std::string> Peripheral::name() const {
    MutexLock lock(mutex_);
    return name_;
}

PeripheralState Peripheral::state() const {
    MutexLock lock(mutex_);
    return state_;
}

void Peripheral::setDelegate(std::weak_ptr<PeripheralDelegate> delegate) {
    MutexLock lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<PeripheralDelegate> Peripheral::delegate() const {
    MutexLock lock(mutex_);
    // Locking the weak pointer gives the caller a reference that keeps the delegate alive after
    // the mutex is released; it is null once the delegate is gone.
    return delegate_.lock();
}

std::optional<std::vector<std::shared_ptr<GattService>>> Peripheral::services() const {
    MutexLock lock(mutex_);
    // Returns a copy of the list, so a caller can walk it without the lock; the service objects in
    // it are shared.
    return services_;
}

std::shared_ptr<CentralBackend> Peripheral::connectedBackend() const {
    {
        // The inner scope ends the lock before the central is asked for its backend. The state is
        // a snapshot and may change before the caller uses the result.
        MutexLock lock(mutex_);
        if (state_ != PeripheralState::Connected) {
            return nullptr;
        }
    }
    const auto core = core_.lock();
    return core ? core->backend() : nullptr;
}

bool Peripheral::owns(const std::shared_ptr<GattCharacteristic>& characteristic) const {
    // Compares object identity, not just handles: an object of another peripheral with an equal
    // handle string is refused. The null test must come first, since the handle is read from the
    // object.
    return characteristic && characteristicAt(characteristic->handle()) == characteristic;
}

bool Peripheral::owns(const std::shared_ptr<GattDescriptor>& descriptor) const {
    return descriptor && descriptorAt(descriptor->handle()) == descriptor;
}

std::shared_ptr<GattCharacteristic> Peripheral::characteristicAt(const std::string& handle) const {
    MutexLock lock(mutex_);
    const auto it = characteristicByHandle_.find(handle);
    return it == characteristicByHandle_.end() ? nullptr : it->second;
}

std::shared_ptr<GattDescriptor> Peripheral::descriptorAt(const std::string& handle) const {
    MutexLock lock(mutex_);
    const auto it = descriptorByHandle_.find(handle);
    return it == descriptorByHandle_.end() ? nullptr : it->second;
}

void Peripheral::discoverServices(const std::optional<std::vector<BluetoothUUID>>& uuids) {
    if (const auto backend = connectedBackend()) {
        backend->discoverServices(identifier_, uuids);
    }
}

void Peripheral::discoverCharacteristics(const std::optional<std::vector<BluetoothUUID>>& uuids,
                                         const std::shared_ptr<GattService>& service) {
    // A service is matched through its back reference instead of a handle lookup. If its
    // peripheral is gone, peripheral() gives null, which never equals this.
    if (!service || service->peripheral().get() != this) {
        return;
    }
    if (const auto backend = connectedBackend()) {
        backend->discoverCharacteristics(identifier_, service->handle(), uuids);
    }
}

void Peripheral::discoverDescriptors(const std::shared_ptr<GattCharacteristic>& characteristic) {
    if (!owns(characteristic)) {
        return;
    }
    if (const auto backend = connectedBackend()) {
        backend->discoverDescriptors(identifier_, characteristic->handle());
    }
}

void Peripheral::readValue(const std::shared_ptr<GattCharacteristic>& characteristic) {
    if (!owns(characteristic)) {
        return;
    }
    if (const auto backend = connectedBackend()) {
        backend->readCharacteristic(identifier_, characteristic->handle());
    }
}

void Peripheral::readValue(const std::shared_ptr<GattDescriptor>& descriptor) {
    if (!owns(descriptor)) {
        return;
    }
    if (const auto backend = connectedBackend()) {
        backend->readDescriptor(identifier_, descriptor->handle());
    }
}

void Peripheral::writeValue(const Bytes& data,
                            const std::shared_ptr<GattCharacteristic>& characteristic,
                            WriteType type) {
    if (!owns(characteristic)) {
        return;
    }
    if (const auto backend = connectedBackend()) {
        backend->writeCharacteristic(identifier_, characteristic->handle(), data, type);
    }
}

void Peripheral::setNotifyValue(bool enabled,
                                const std::shared_ptr<GattCharacteristic>& characteristic) {
    if (!owns(characteristic)) {
        return;
    }
    if (const auto backend = connectedBackend()) {
        backend->setNotify(identifier_, characteristic->handle(), enabled);
    }
}

std::size_t Peripheral::maximumWriteValueLength(WriteType type) const {
    const auto core = core_.lock();
    // Connection state is not checked here, unlike in the requests; 0 is the answer when there is
    // no central or backend.
    const auto backend = core ? core->backend() : nullptr;
    return backend ? backend->maximumWriteLength(identifier_, type) : 0;
}

}  // namespace morvane::platform
