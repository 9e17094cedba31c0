/*
 * Turns backend reports, which arrive on whatever thread the backend uses, into recorded state and
 * delegate calls on dispatch queues. A report looks up its peripheral by id, and for GATT reports
 * the attribute by handle; if either is unknown, the report is dropped. What it says is then
 * stored under the lock of the object concerned, and a block is queued that rechecks that the core
 * is alive and open before it calls the delegate. Requests go the other way, from connect and
 * cancelConnection to the backend that open() stored. The core must be owned by a shared_ptr
 * before open() or any report, because the queued blocks hold it weakly.
 */
#include "morvane/platform/bluetooth/CentralCore.h"

#include <utility>

#include "morvane/platform/bluetooth/CentralManager.h"

namespace morvane::platform {

namespace {

// Appends the entries of `found` that `list` does not hold yet.
template <typename T>
void merge(std::optional<std::vector<std::shared_ptr<T>>>& list,
           const std::vector<std::shared_ptr<T>>& found) {
    // A list without a value means nothing was discovered yet. It is created even when `found` is
    // empty, so a discovery that succeeds with no results leaves an empty list, not a missing one.
    // The caller holds the lock that guards the list.
    if (!list) {
        list.emplace();
    }
    // Entries are compared by pointer and existing order is kept: [a, b] merged with [b, c] gives
    // [a, b, c]. Repeats inside `found` collapse too, since each push is seen by the next search.
    for (const auto& item : found) {
        bool known = false;
        for (const auto& existing : *list) {
            if (existing == item) {
                known = true;
                break;
            }
        }
        if (!known) {
            list->push_back(item);
        }
    }
}

}  // namespace

// A null queue means the main queue. Characteristic values get a queue of their own, so they do
// not wait behind other delegate calls, but their order relative to reports on `queue_` is not
// fixed.
CentralCore::CentralCore(std::shared_ptr<DispatchQueue> queue)
    : queue_(queue ? std::move(queue) : DispatchQueue::main()),
      valueQueue_(DispatchQueue::create("morvane.bluetooth.values")) {}

// Stores the delegates before the backend is opened, because the backend may start reporting as
// soon as it has the events sink, and a report delivered without a manager and delegate would
// reach nobody.
void CentralCore::open(std::weak_ptr<CentralManager> manager,
                       std::weak_ptr<CentralManagerDelegate> delegate, BluetoothBackend& backend) {
    {
        MutexLock lock(mutex_);
        manager_ = std::move(manager);
        delegate_ = std::move(delegate);
    }
    auto central = backend.openCentral(shared_from_this());
    {
        MutexLock lock(mutex_);
        // close() may have run while the backend was being opened, with `mutex_` free. It then
        // found no backend to close, so the new one must not be stored and is closed below
        // instead.
        if (!closed_) {
            backend_ = std::move(central);
            return;
        }
    }
    if (central) {
        central->close();
    }
}

// Setting `closed_` and taking the backend happen under one lock, so open() either stored its
// backend before this and it is closed here, or sees the flag and closes it itself. A second call
// finds no backend and does nothing more.
void CentralCore::close() {
    std::shared_ptr<CentralBackend> backend;
    {
        MutexLock lock(mutex_);
        closed_ = true;
        backend = std::move(backend_);
    }
    if (backend) {
        backend->close();
    }
}

void CentralCore::setDelegate(std::weak_ptr<CentralManagerDelegate> delegate) {
    MutexLock lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<CentralBackend> CentralCore::backend() const {
    MutexLock lock(mutex_);
    return backend_;
}

CentralManagerState CentralCore::state() const {
    MutexLock lock(mutex_);
    return state_;
}

bool CentralCore::isScanning() const {
    MutexLock lock(mutex_);
    return scanning_;
}

// Differs from comparing state() with PoweredOn: closing does not change `state_`, so a closed
// core may still show PoweredOn there but is false here.
bool CentralCore::isPoweredOn() const {
    MutexLock lock(mutex_);
    return state_ == CentralManagerState::PoweredOn && !closed_;
}

// The state check and the mark share one lock, so a change away from PoweredOn cannot slip between
// them and leave the scan marked as running with the adapter off.
bool CentralCore::beginScan() {
    MutexLock lock(mutex_);
    if (state_ != CentralManagerState::PoweredOn || closed_) {
        return false;
    }
    scanning_ = true;
    return true;
}

void CentralCore::endScan() {
    MutexLock lock(mutex_);
    scanning_ = false;
}

void CentralCore::connect(const std::shared_ptr<Peripheral>& peripheral) {
    // The owner is compared by address after locking the weak pointer, so a peripheral whose core
    // is gone gives null and is refused as well.
    if (!peripheral || peripheral->core_.lock().get() != this || !isPoweredOn()) {
        return;
    }
    {
        MutexLock lock(peripheral->mutex_);
        // Only a disconnected peripheral moves to Connecting; one that is already connecting or
        // connected keeps its state, though the request still goes to the backend. The state is
        // set before that call, so a fast connected report cannot be overwritten by Connecting.
        if (peripheral->state_ == PeripheralState::Disconnected) {
            peripheral->state_ = PeripheralState::Connecting;
        }
    }
    if (const auto central = backend()) {
        central->connect(peripheral->identifier());
    }
}

// Leaves the peripheral's state alone; it becomes Disconnected when the backend reports the end of
// the connection or a failed attempt. Unlike connect(), this does not require the powered-on
// state.
void CentralCore::cancelConnection(const std::shared_ptr<Peripheral>& peripheral) {
    if (!peripheral || peripheral->core_.lock().get() != this) {
        return;
    }
    if (const auto central = backend()) {
        central->cancelConnection(peripheral->identifier());
    }
}

// The map holds weak pointers, so it does not keep peripherals alive. An entry whose peripheral
// has expired counts as unknown: it gives null without `create`, and a fresh object under the same
// id with it.
std::shared_ptr<Peripheral> CentralCore::peripheral(const std::string& id, bool create) {
    MutexLock lock(mutex_);
    const auto it = peripherals_.find(id);
    if (it != peripherals_.end()) {
        if (auto known = it->second.lock()) {
            return known;
        }
    }
    if (!create) {
        return nullptr;
    }
    // Forget the peripherals that nobody holds any more.
    std::erase_if(peripherals_, [](const auto& entry) { return entry.second.expired(); });
    // Lookup and insertion stay under the same lock, so two threads reporting one new id get the
    // same object.
    auto made = std::shared_ptr<Peripheral>(new Peripheral(id, weak_from_this()));
    peripherals_[id] = made;
    return made;
}

// Queues one call for the central's delegate. The block holds the core weakly, so pending reports
// do not prolong its life. Manager and delegate are looked up when the block runs, so a delegate
// set meanwhile receives reports queued earlier, and both are held strongly for the length of the
// call.
void CentralCore::toCentralDelegate(CentralCall call) {
    queue_->async([weak = weak_from_this(), call = std::move(call)] {
        const auto core = weak.lock();
        if (!core) {
            return;
        }
        std::shared_ptr<CentralManager> manager;
        std::shared_ptr<CentralManagerDelegate> delegate;
        {
            MutexLock lock(core->mutex_);
            if (core->closed_) {
                return;
            }
            manager = core->manager_.lock();
            delegate = core->delegate_.lock();
        }
        if (manager && delegate) {
            call(*manager, *delegate);
        }
    });
}

// Queues one call for the peripheral's own delegate. `before` runs first in the same block, even
// if no delegate is set, so a value is stored whether or not anyone listens; once the core is
// closed neither runs. The block owns the peripheral, which therefore lives until delivery.
void CentralCore::toPeripheralDelegate(DispatchQueue& queue, std::shared_ptr<Peripheral> peripheral,
                                       std::function<void()> before, PeripheralCall call) {
    queue.async([weak = weak_from_this(), peripheral = std::move(peripheral),
                 before = std::move(before), call = std::move(call)] {
        const auto core = weak.lock();
        if (!core) {
            return;
        }
        {
            MutexLock lock(core->mutex_);
            if (core->closed_) {
                return;
            }
        }
        if (before) {
            before();
        }
        if (const auto delegate = peripheral->delegate()) {
            call(*delegate);
        }
    });
}

// Resets the connection state and the notifying flag of the known characteristics; discovered
// attributes and their values stay. The characteristics are copied out first, so that the
// peripheral's lock and a characteristic's lock are not held together.
void CentralCore::markDisconnected(Peripheral& peripheral) {
    std::vector<std::shared_ptr<GattCharacteristic>> characteristics;
    {
        MutexLock lock(peripheral.mutex_);
        peripheral.state_ = PeripheralState::Disconnected;
        for (const auto& entry : peripheral.characteristicByHandle_) {
            characteristics.push_back(entry.second);
        }
    }
    for (const auto& characteristic : characteristics) {
        MutexLock lock(characteristic->mutex_);
        characteristic->isNotifying_ = false;
    }
}

void CentralCore::stateChanged(CentralManagerState state) {
    // Recorded on the delegate queue, so that the delegate reads the state
    // it is told about, and changes reach it in order.
    queue_->async([weak = weak_from_this(), state] {
        const auto core = weak.lock();
        if (!core) {
            return;
        }
        std::vector<std::shared_ptr<Peripheral>> peripherals;
        std::shared_ptr<CentralManager> manager;
        std::shared_ptr<CentralManagerDelegate> delegate;
        {
            MutexLock lock(core->mutex_);
            // `stateReported_` tells the initial Unknown from a reported one: a first report of
            // Unknown passes and reaches the delegate, a second Unknown in a row is dropped as a
            // repeat.
            if (core->closed_ || (core->stateReported_ && core->state_ == state)) {
                return;
            }
            core->stateReported_ = true;
            core->state_ = state;
            // Leaving PoweredOn ends the scan and all connections at once. The live peripherals
            // are only collected here and are marked after `mutex_` is released, so the core's
            // lock is not held while theirs are taken.
            if (state != CentralManagerState::PoweredOn) {
                core->scanning_ = false;
                for (const auto& entry : core->peripherals_) {
                    if (auto p = entry.second.lock()) {
                        peripherals.push_back(std::move(p));
                    }
                }
            }
            manager = core->manager_.lock();
            delegate = core->delegate_.lock();
        }
        // Peripherals are marked before the delegate is called, so it already finds them
        // disconnected. No disconnect call is made for them; the state update is the only notice.
        for (const auto& p : peripherals) {
            markDisconnected(*p);
        }
        if (manager && delegate) {
            delegate->centralManagerDidUpdateState(*manager);
        }
    });
}

void CentralCore::peripheralDiscovered(const std::string& peripheralId,
                                       const std::optional<std::string>& name,
                                       const AdvertisementData& advertisementData, int rssi) {
    // Drops results that arrive after the scan was stopped or the adapter went off.
    if (!isScanning()) {
        return;
    }
    // The only report that creates a peripheral. The queued call keeps it alive until the delegate
    // has seen it; if nobody keeps it after that, it expires and later reports for its id are
    // ignored.
    const auto p = peripheral(peripheralId, true);
    {
        MutexLock lock(p->mutex_);
        // Overwritten even when the report has no name, so an earlier name is then cleared.
        p->name_ = name;
    }
    toCentralDelegate([p, advertisementData, rssi](CentralManager& m, CentralManagerDelegate& d) {
        d.centralManagerDidDiscover(m, p, advertisementData, rssi);
    });
}

void CentralCore::peripheralNameChanged(const std::string& peripheralId,
                                        const std::optional<std::string>& name) {
    if (const auto p = peripheral(peripheralId, false)) {
        MutexLock lock(p->mutex_);
        p->name_ = name;
    }
}

// Connected is recorded here, on the reporting thread, so the peripheral may read as connected
// before its delegate call is delivered.
void CentralCore::peripheralConnected(const std::string& peripheralId) {
    const auto p = peripheral(peripheralId, false);
    if (!p) {
        return;
    }
    {
        MutexLock lock(p->mutex_);
        p->state_ = PeripheralState::Connected;
    }
    toCentralDelegate(
        [p](CentralManager& m, CentralManagerDelegate& d) { d.centralManagerDidConnect(m, p); });
}

void CentralCore::peripheralFailedToConnect(const std::string& peripheralId, const Error& error) {
    const auto p = peripheral(peripheralId, false);
    if (!p) {
        return;
    }
    // Also undoes the Connecting state set by connect(), so that a later connect() starts from
    // Disconnected again.
    markDisconnected(*p);
    toCentralDelegate([p, error](CentralManager& m, CentralManagerDelegate& d) {
        d.centralManagerDidFailToConnect(m, p, error);
    });
}

void CentralCore::peripheralDisconnected(const std::string& peripheralId,
                                         const std::optional<Error>& error) {
    const auto p = peripheral(peripheralId, false);
    if (!p) {
        return;
    }
    markDisconnected(*p);
    toCentralDelegate([p, error](CentralManager& m, CentralManagerDelegate& d) {
        d.centralManagerDidDisconnect(m, p, error);
    });
}

void CentralCore::servicesDiscovered(const std::string& peripheralId,
                                     const std::vector<ServiceInfo>& services,
                                     const std::optional<Error>& error) {
    const auto p = peripheral(peripheralId, false);
    if (!p) {
        return;
    }
    // On an error nothing is recorded and earlier services stay, but the delegate is still told.
    if (!error) {
        MutexLock lock(p->mutex_);
        std::vector<std::shared_ptr<GattService>> found;
        for (const auto& info : services) {
            // A new handle gets an empty slot here. An object is reused while handle and UUID both
            // match, so a repeated discovery returns the same pointers and merge() adds nothing;
            // the same handle with another UUID gets a new object.
            auto& slot = p->serviceByHandle_[info.handle];
            if (!slot || slot->uuid() != info.uuid) {
                slot = std::shared_ptr<GattService>(
                    new GattService(info.handle, info.uuid, info.isPrimary, p));
            }
            found.push_back(slot);
        }
        merge(p->services_, found);
    }
    toPeripheralDelegate(*queue_, p, nullptr, [p, error](PeripheralDelegate& d) {
        d.peripheralDidDiscoverServices(p, error);
    });
}

void CentralCore::characteristicsDiscovered(const std::string& peripheralId,
                                            const std::string& serviceHandle,
                                            const std::vector<CharacteristicInfo>& characteristics,
                                            const std::optional<Error>& error) {
    const auto p = peripheral(peripheralId, false);
    if (!p) {
        return;
    }
    std::shared_ptr<GattService> service;
    std::vector<std::shared_ptr<GattCharacteristic>> found;
    {
        MutexLock lock(p->mutex_);
        const auto it = p->serviceByHandle_.find(serviceHandle);
        // Without a known service there is nothing to attach the results to, so the report is
        // dropped, error included, and the delegate is not called.
        if (it == p->serviceByHandle_.end()) {
            return;
        }
        service = it->second;
        if (!error) {
            for (const auto& info : characteristics) {
                auto& slot = p->characteristicByHandle_[info.handle];
                // The owning service must match as well: if the service object was replaced, its
                // characteristics are made anew, so that none points back to the old one.
                if (!slot || slot->uuid() != info.uuid || slot->service() != service) {
                    slot = std::shared_ptr<GattCharacteristic>(
                        new GattCharacteristic(info.handle, info.uuid, info.properties, service));
                }
                found.push_back(slot);
            }
        }
    }
    if (!error) {
        // The service's list has its own lock, taken only after the peripheral's lock is released.
        MutexLock lock(service->mutex_);
        merge(service->characteristics_, found);
    }
    toPeripheralDelegate(*queue_, p, nullptr, [p, service, error](PeripheralDelegate& d) {
        d.peripheralDidDiscoverCharacteristics(p, service, error);
    });
}

void CentralCore::descriptorsDiscovered(const std::string& peripheralId,
                                        const std::string& characteristicHandle,
                                        const std::vector<DescriptorInfo>& descriptors,
                                        const std::optional<Error>& error) {
    const auto p = peripheral(peripheralId, false);
    if (!p) {
        return;
    }
    std::shared_ptr<GattCharacteristic> characteristic;
    std::vector<std::shared_ptr<GattDescriptor>> found;
    {
        MutexLock lock(p->mutex_);
        const auto it = p->characteristicByHandle_.find(characteristicHandle);
        if (it == p->characteristicByHandle_.end()) {
            return;
        }
        characteristic = it->second;
        // Follows the same reuse rule one level down: handle, UUID and owning characteristic must
        // all match for a descriptor object to be kept.
        if (!error) {
            for (const auto& info : descriptors) {
                auto& slot = p->descriptorByHandle_[info.handle];
                if (!slot || slot->uuid() != info.uuid ||
                    slot->characteristic() != characteristic) {
                    slot = std::shared_ptr<GattDescriptor>(
                        new GattDescriptor(info.handle, info.uuid, characteristic));
                }
                found.push_back(slot);
            }
        }
    }
    if (!error) {
        MutexLock lock(characteristic->mutex_);
        merge(characteristic->descriptors_, found);
    }
    toPeripheralDelegate(*queue_, p, nullptr, [p, characteristic, error](PeripheralDelegate& d) {
        d.peripheralDidDiscoverDescriptors(p, characteristic, error);
    });
}

void CentralCore::characteristicValueUpdated(const std::string& peripheralId,
                                             const std::string& characteristicHandle,
                                             const std::optional<Bytes>& value,
                                             const std::optional<Error>& error) {
    const auto p = peripheral(peripheralId, false);
    if (!p) {
        return;
    }
    const auto characteristic = p->characteristicAt(characteristicHandle);
    if (!characteristic) {
        return;
    }
    // On the value queue, one at a time: the value is set just before its
    // own update is delivered, so no update reads a later value.
    auto before = [characteristic, value, error] {
        // A failed read, or a report without a value, leaves the last value in place; the delegate
        // still gets the call with the error, if there is one.
        if (!error && value) {
            MutexLock lock(characteristic->mutex_);
            characteristic->value_ = *value;
        }
    };
    toPeripheralDelegate(*valueQueue_, p, std::move(before),
                         [p, characteristic, error](PeripheralDelegate& d) {
                             d.peripheralDidUpdateValue(p, characteristic, error);
                         });
}

void CentralCore::descriptorValueUpdated(const std::string& peripheralId,
                                         const std::string& descriptorHandle,
                                         const std::optional<Bytes>& value,
                                         const std::optional<Error>& error) {
    const auto p = peripheral(peripheralId, false);
    if (!p) {
        return;
    }
    const auto descriptor = p->descriptorAt(descriptorHandle);
    if (!descriptor) {
        return;
    }
    // Descriptor values are also stored just before delivery, but on the delegate queue, so they
    // keep their order with the other reports there.
    auto before = [descriptor, value, error] {
        if (!error && value) {
            MutexLock lock(descriptor->mutex_);
            descriptor->value_ = *value;
        }
    };
    toPeripheralDelegate(*queue_, p, std::move(before),
                         [p, descriptor, error](PeripheralDelegate& d) {
                             d.peripheralDidUpdateDescriptorValue(p, descriptor, error);
                         });
}

// Passes on only the outcome of the write. The characteristic's stored value is not changed; that
// happens through a value update.
void CentralCore::characteristicWritten(const std::string& peripheralId,
                                        const std::string& characteristicHandle,
                                        const std::optional<Error>& error) {
    const auto p = peripheral(peripheralId, false);
    if (!p) {
        return;
    }
    const auto characteristic = p->characteristicAt(characteristicHandle);
    if (!characteristic) {
        return;
    }
    toPeripheralDelegate(*queue_, p, nullptr, [p, characteristic, error](PeripheralDelegate& d) {
        d.peripheralDidWriteValue(p, characteristic, error);
    });
}

void CentralCore::notificationStateUpdated(const std::string& peripheralId,
                                           const std::string& characteristicHandle,
                                           bool isNotifying, const std::optional<Error>& error) {
    const auto p = peripheral(peripheralId, false);
    if (!p) {
        return;
    }
    const auto characteristic = p->characteristicAt(characteristicHandle);
    if (!characteristic) {
        return;
    }
    // The flag is set at once, before the delegate is called, and follows what the backend
    // reports, not what was asked for. On an error it keeps its previous value.
    if (!error) {
        MutexLock lock(characteristic->mutex_);
        characteristic->isNotifying_ = isNotifying;
    }
    toPeripheralDelegate(*queue_, p, nullptr, [p, characteristic, error](PeripheralDelegate& d) {
        d.peripheralDidUpdateNotificationState(p, characteristic, error);
    });
}

}  // namespace morvane::platform
