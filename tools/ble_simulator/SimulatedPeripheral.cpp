/*
 * Edits and queries one peripheral's record in the shared world, looked up by identifier under the
 * world's mutex on each call. Calls that report to a central fetch its events, or collect the
 * reports, inside that lock and run them after it is released, because the mutex is not recursive
 * and a callback may call straight back in. Services come first, then characteristics under the
 * returned service handle; later calls take the characteristic handles. The record must exist:
 * at() throws std::out_of_range for an unknown identifier.
 */
#include "ble_simulator/SimulatedPeripheral.h"

#include <utility>

#include "ble_simulator/SimulatedWorld.h"

namespace morvane::tools {

using platform::BluetoothUUID;
using platform::CharacteristicProperty;

// The name is stored in any case; a report follows when a connected central still has events to
// receive it.
void SimulatedPeripheral::setName(const std::optional<std::string>& name) {
    std::shared_ptr<platform::CentralEvents> events;
    {
        std::lock_guard lock(world_->mutex);
        auto& p = world_->peripherals.at(identifier_);
        p.name = name;
        events = world_->eventsOf(p.connectedTo.lock());
    }
    if (events) {
        events->peripheralNameChanged(identifier_, name);
    }
}

// Makes no report, even during a scan. To announce new data at once, turn advertising off and on
// again with setAdvertising.
void SimulatedPeripheral::setAdvertisementData(const platform::AdvertisementData& data) {
    std::lock_guard lock(world_->mutex);
    world_->peripherals.at(identifier_).advertisementData = data;
}

void SimulatedPeripheral::setAdvertising(bool advertising) {
    std::vector<SimulatedWorld::Report> reports;
    {
        std::lock_guard lock(world_->mutex);
        auto& p = world_->peripherals.at(identifier_);
        // Just the change from off to on announces the peripheral. A new record already
        // advertises, so a first setAdvertising(true) reports nothing, while false and then true
        // does.
        const bool started = advertising && !p.advertising;
        p.advertising = advertising;
        if (started) {
            world_->advertiseLocked(identifier_, reports);
        }
    }
    SimulatedWorld::run(reports);
}

void SimulatedPeripheral::setConnectBehaviour(Connect behaviour) {
    std::lock_guard lock(world_->mutex);
    world_->peripherals.at(identifier_).connect = behaviour;
}

// Services, characteristics and descriptors draw on one counter, so no number repeats within a
// peripheral: a service, a notifying characteristic and a second service give "service1",
// "characteristic2" with "descriptor3", then "service4".
std::string SimulatedPeripheral::addService(const BluetoothUUID& uuid) {
    std::lock_guard lock(world_->mutex);
    auto& p = world_->peripherals.at(identifier_);
    std::string handle = "service" + std::to_string(p.nextHandle++);
    p.services.push_back({handle, uuid, {}});
    return handle;
}

// The characteristic is stored in the peripheral's map, and its service keeps just the handle. An
// unknown service handle returns an empty string and uses up no number.
std::string SimulatedPeripheral::addCharacteristic(const std::string& serviceHandle,
                                                   const BluetoothUUID& uuid, unsigned properties) {
    std::lock_guard lock(world_->mutex);
    auto& p = world_->peripherals.at(identifier_);
    for (auto& s : p.services) {
        if (s.handle != serviceHandle) {
            continue;
        }
        std::string handle = "characteristic" + std::to_string(p.nextHandle++);
        SimulatedWorld::Characteristic c{handle, uuid,  properties, serviceHandle,
                                         {},     false, {},         {}};
        // Either bit is enough, and a characteristic with both still gets one descriptor.
        if (properties & (CharacteristicProperty::Notify | CharacteristicProperty::Indicate)) {
            c.descriptors.push_back(
                {"descriptor" + std::to_string(p.nextHandle++), BluetoothUUID("2902")});
        }
        p.characteristics.emplace(handle, std::move(c));
        s.characteristics.push_back(handle);
        return handle;
    }
    return {};
}

// Walks the services and their handle lists to search in order of creation. The map sorts its keys
// as text, which would put "characteristic10" before "characteristic2".
std::string SimulatedPeripheral::characteristic(const BluetoothUUID& uuid) const {
    std::lock_guard lock(world_->mutex);
    const auto& p = world_->peripherals.at(identifier_);
    for (const auto& s : p.services) {
        for (const auto& handle : s.characteristics) {
            if (p.characteristics.at(handle).uuid == uuid) {
                return handle;
            }
        }
    }
    return {};
}

// One error is held per kind: a second call before that discovery replaces the first error instead
// of queueing behind it.
void SimulatedPeripheral::failNextDiscovery(Discovery discovery, platform::Error error) {
    std::lock_guard lock(world_->mutex);
    world_->peripherals.at(identifier_).failNext.insert_or_assign(discovery, std::move(error));
}

// An unknown characteristic handle throws std::out_of_range here and in setWriteHandler, whereas
// notify returns false for it.
void SimulatedPeripheral::setReadValue(const std::string& characteristicHandle,
                                       const Bytes& value) {
    std::lock_guard lock(world_->mutex);
    world_->peripherals.at(identifier_).characteristics.at(characteristicHandle).readValue = value;
}

void SimulatedPeripheral::setWriteHandler(const std::string& characteristicHandle,
                                          WriteHandler handler) {
    std::lock_guard lock(world_->mutex);
    // Shared ownership lets a copy of the pointer taken under the lock stay valid while the
    // handler runs outside it, even if another call replaces the handler meanwhile.
    world_->peripherals.at(identifier_).characteristics.at(characteristicHandle).writeHandler =
        std::make_shared<WriteHandler>(std::move(handler));
}

void SimulatedPeripheral::setMaximumWriteLength(std::size_t length) {
    std::lock_guard lock(world_->mutex);
    world_->peripherals.at(identifier_).maximumWriteLength = length;
}

bool SimulatedPeripheral::notify(const std::string& characteristicHandle, const Bytes& value) {
    std::shared_ptr<platform::CentralEvents> events;
    {
        std::lock_guard lock(world_->mutex);
        auto& p = world_->peripherals.at(identifier_);
        const auto it = p.characteristics.find(characteristicHandle);
        if (it == p.characteristics.end() || !it->second.subscribed) {
            return false;
        }
        events = world_->eventsOf(p.connectedTo.lock());
        if (!events) {
            return false;
        }
        // Counted before the report is made, so a callback that asks for notificationsSent()
        // already finds this one included.
        ++p.notificationsSent;
    }
    events->characteristicValueUpdated(identifier_, characteristicHandle, value, std::nullopt);
    return true;
}

// Checks the connection alone: the handle may be unknown or unsubscribed, and value and error pass
// through as given. These reports do not add to notificationsSent().
bool SimulatedPeripheral::sendValue(const std::string& characteristicHandle,
                                    const std::optional<Bytes>& value,
                                    const std::optional<platform::Error>& error) {
    std::shared_ptr<platform::CentralEvents> events;
    {
        std::lock_guard lock(world_->mutex);
        events = world_->eventsOf(world_->peripherals.at(identifier_).connectedTo.lock());
    }
    if (!events) {
        return false;
    }
    events->characteristicValueUpdated(identifier_, characteristicHandle, value, error);
    return true;
}

void SimulatedPeripheral::disconnect() {
    std::shared_ptr<platform::CentralEvents> events;
    {
        std::lock_guard lock(world_->mutex);
        auto& p = world_->peripherals.at(identifier_);
        // Must come before disconnectLocked, which drops the link that leads to the central; in
        // the other order nobody would hear of the disconnection. When the callback runs, the
        // record already shows no connection.
        events = world_->eventsOf(p.connectedTo.lock());
        SimulatedWorld::disconnectLocked(p);
    }
    if (events) {
        events->peripheralDisconnected(identifier_, std::nullopt);
    }
}

// Asks for the central's events, not just whether the central object is alive, so one that was
// closed but is still referenced counts as disconnected.
bool SimulatedPeripheral::isConnected() const {
    std::lock_guard lock(world_->mutex);
    return world_->eventsOf(world_->peripherals.at(identifier_).connectedTo.lock()) != nullptr;
}

bool SimulatedPeripheral::isSubscribed(const std::string& characteristicHandle) const {
    std::lock_guard lock(world_->mutex);
    const auto& p = world_->peripherals.at(identifier_);
    const auto it = p.characteristics.find(characteristicHandle);
    return it != p.characteristics.end() && it->second.subscribed;
}

// A copy made under the lock: later writes do not show up in it.
std::vector<SimulatedPeripheral::Write> SimulatedPeripheral::writes() const {
    std::lock_guard lock(world_->mutex);
    return world_->peripherals.at(identifier_).writes;
}

std::vector<std::string> SimulatedPeripheral::readRequests() const {
    std::lock_guard lock(world_->mutex);
    return world_->peripherals.at(identifier_).reads;
}

// A kind that was not requested yet has no entry and counts as 0.
int SimulatedPeripheral::discoveryRequests(Discovery discovery) const {
    std::lock_guard lock(world_->mutex);
    const auto& counts = world_->peripherals.at(identifier_).discoveries;
    const auto it = counts.find(discovery);
    return it == counts.end() ? 0 : it->second;
}

int SimulatedPeripheral::notificationsSent() const {
    std::lock_guard lock(world_->mutex);
    return world_->peripherals.at(identifier_).notificationsSent;
}

}  // namespace morvane::tools
