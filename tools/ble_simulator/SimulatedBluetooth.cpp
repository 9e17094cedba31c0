/*
 * Simulates Bluetooth LE centrals and their peripherals in memory, answering requests from one
 * SimulatedWorld that they share under its mutex. A request changes or reads the world under the
 * lock, collects its callbacks as reports, and hands them to SimulatedWorld::run after the lock's
 * scope ends, so that a callback can make further requests. Functions with names ending in Locked
 * expect the caller to hold the mutex. A central with a null events_ is closed. Discovery, reads,
 * writes and subscriptions get no answer unless this central holds the connection, so a client
 * connects first, then discovers services, then their characteristics.
 */
#include "ble_simulator/SimulatedBluetooth.h"

#include <algorithm>
#include <utility>

#include "ble_simulator/SimulatedPeripheral.h"
#include "ble_simulator/SimulatedWorld.h"

namespace morvane::tools {

using platform::BluetoothErrorDomain;
using platform::BluetoothUUID;
using platform::CentralEvents;
using platform::CentralManagerState;
using platform::Error;

namespace {

// The codes passed in below are ATT error codes: 2 and 3 for a read or write that is not
// permitted, 6 for a request that is not supported.
Error attributeError(long long code, const std::string& text) {
    return Error(BluetoothErrorDomain::Attribute, code, {{Error::kLocalizedDescriptionKey, text}});
}

// No filter and an empty filter differ: for a peripheral with two services, nullopt finds both and
// an empty vector finds none.
bool wanted(const std::optional<std::vector<BluetoothUUID>>& filter, const BluetoothUUID& uuid) {
    if (!filter) {
        return true;
    }
    for (const auto& u : *filter) {
        if (u == uuid) {
            return true;
        }
    }
    return false;
}

// Takes the injected failure of this kind, if any.
std::optional<Error> takeFailure(SimulatedWorld::PeripheralData& p,
                                 SimulatedPeripheral::Discovery kind) {
    // Counted before the lookup, so a discovery that is made to fail counts as well.
    ++p.discoveries[kind];
    const auto it = p.failNext.find(kind);
    if (it == p.failNext.end()) {
        return std::nullopt;
    }
    Error error = it->second;
    // An injected failure is used up by one discovery: the first call returns the error, and the
    // next of the same kind goes through unless another failure was set.
    p.failNext.erase(it);
    return error;
}

}  // namespace

// --- SimulatedWorld ----------------------------------------------------------

std::shared_ptr<CentralEvents> SimulatedWorld::eventsOf(
    const std::shared_ptr<SimulatedCentral>& c) {
    // close() empties events_ under the mutex, so a caller on another thread has to hold it here.
    return c ? c->events_ : nullptr;
}

// Adds one report for each open central that is scanning, and none while the radio is off. The
// caller runs the reports once it has released the mutex. The identifier must already be in
// `peripherals`, as `at` throws for an unknown one.
void SimulatedWorld::advertiseLocked(const std::string& id, std::vector<Report>& reports) {
    if (state != CentralManagerState::PoweredOn) {
        return;
    }
    const auto& p = peripherals.at(id);
    if (!p.advertising) {
        return;
    }
    // The world holds its centrals weakly, so one that was destroyed without being erased from the
    // list is skipped here.
    for (const auto& weak : centrals) {
        const auto central = weak.lock();
        if (!central || !central->scanning_ || !central->events_) {
            continue;
        }
        // The report owns copies of all it needs, including a shared pointer to the events, so it
        // stays valid after the lock is released even if the central closes or the peripheral's
        // data changes.
        reports.push_back(
            [events = central->events_, id, name = p.name, data = p.advertisementData] {
                events->peripheralDiscovered(id, name, data, -50);
            });
    }
}

// Subscriptions end with the connection, so a client that reconnects has to call setNotify again.
// No event is sent from here: cancelConnection adds its own report, setState reports the new state
// instead, and close() tells the client nothing.
void SimulatedWorld::disconnectLocked(PeripheralData& p) {
    p.connectedTo.reset();
    for (auto& entry : p.characteristics) {
        entry.second.subscribed = false;
    }
}

// --- SimulatedCentral --------------------------------------------------------

SimulatedWorld::PeripheralData* SimulatedCentral::connectedLocked(const std::string& peripheralId) {
    // Gives null for an unknown peripheral, for a closed central and for a peripheral that this
    // central is not connected to; callers then drop the request without a callback. The pointer
    // leads into the world's data, so use it only while the mutex is held.
    const auto it = world_->peripherals.find(peripheralId);
    if (it == world_->peripherals.end() || !events_) {
        return nullptr;
    }
    // connectedTo is weak: if the connected central was destroyed, lock() gives null, which
    // differs from `this`, and the peripheral counts as not connected.
    if (it->second.connectedTo.lock().get() != this) {
        return nullptr;
    }
    return &it->second;
}

// Returns either two valid pointers or two nulls, so callers need to test just the characteristic
// before they use both.
std::pair<SimulatedWorld::PeripheralData*, SimulatedWorld::Characteristic*>
SimulatedCentral::characteristicLocked(const std::string& peripheralId, const std::string& handle) {
    auto* p = connectedLocked(peripheralId);
    if (!p) {
        return {nullptr, nullptr};
    }
    const auto it = p->characteristics.find(handle);
    if (it == p->characteristics.end()) {
        return {nullptr, nullptr};
    }
    return {p, &it->second};
}

// Both arguments are ignored: advertising peripherals are reported whatever services the caller
// asked for. advertiseLocked goes through all centrals, so another one that is already scanning
// hears these advertisements again too.
void SimulatedCentral::scan(const std::optional<std::vector<BluetoothUUID>>&, bool) {
    std::vector<SimulatedWorld::Report> reports;
    {
        std::lock_guard lock(world_->mutex);
        ++world_->scanRequests;
        if (!events_) {
            return;
        }
        // A scan asked for while the radio is off does not start, and switching the radio on later
        // does not start it either; the client has to scan again after stateChanged.
        scanning_ = world_->state == CentralManagerState::PoweredOn;
        // `order` keeps identifiers as they were first added, which makes the sequence of reports
        // repeatable.
        for (const auto& id : world_->order) {
            world_->advertiseLocked(id, reports);
        }
    }
    SimulatedWorld::run(reports);
}

void SimulatedCentral::stopScan() {
    std::lock_guard lock(world_->mutex);
    // Counted even if no scan is running, so the number can exceed that of the scans that were
    // really stopped.
    ++world_->stopScanRequests;
    scanning_ = false;
}

void SimulatedCentral::connect(const std::string& peripheralId) {
    std::vector<SimulatedWorld::Report> reports;
    {
        std::lock_guard lock(world_->mutex);
        // Recorded ahead of the checks, so connectRequests() also lists attempts on unknown
        // peripherals, on a closed central or with the radio off.
        world_->connectRequests.push_back(peripheralId);
        const auto it = world_->peripherals.find(peripheralId);
        if (!events_ || it == world_->peripherals.end() ||
            world_->state != CentralManagerState::PoweredOn) {
            return;
        }
        auto& p = it->second;
        switch (p.connect) {
            case SimulatedPeripheral::Connect::Succeed:
                // The connection is in place before its report runs, so a peripheralConnected
                // handler can start discovery at once. shared_from_this() needs the central to be
                // owned by a shared pointer, as openCentral arranges.
                p.connectedTo = shared_from_this();
                reports.push_back([events = events_, peripheralId] {
                    events->peripheralConnected(peripheralId);
                });
                break;
            // Neither connects nor reports: the client gets no answer to this attempt.
            case SimulatedPeripheral::Connect::NeverComplete:
                break;
            case SimulatedPeripheral::Connect::Fail:
                reports.push_back([events = events_, peripheralId] {
                    events->peripheralFailedToConnect(
                        peripheralId, Error(BluetoothErrorDomain::Central, 14,
                                            {{Error::kLocalizedDescriptionKey,
                                              "Peer removed pairing information"}}));
                });
                break;
        }
    }
    SimulatedWorld::run(reports);
}

void SimulatedCentral::cancelConnection(const std::string& peripheralId) {
    std::vector<SimulatedWorld::Report> reports;
    {
        std::lock_guard lock(world_->mutex);
        // An attempt that never completed has not set connectedTo, so cancelling it ends here
        // without a peripheralDisconnected event.
        auto* p = connectedLocked(peripheralId);
        if (!p) {
            return;
        }
        SimulatedWorld::disconnectLocked(*p);
        // The empty error tells the client that the disconnection was not a failure.
        reports.push_back([events = events_, peripheralId] {
            events->peripheralDisconnected(peripheralId, std::nullopt);
        });
    }
    SimulatedWorld::run(reports);
}

void SimulatedCentral::discoverServices(const std::string& peripheralId,
                                        const std::optional<std::vector<BluetoothUUID>>& uuids) {
    std::vector<SimulatedWorld::Report> reports;
    {
        std::lock_guard lock(world_->mutex);
        auto* p = connectedLocked(peripheralId);
        if (!p) {
            return;
        }
        std::vector<platform::ServiceInfo> found;
        // Taken after the connection check, so a request that is dropped neither counts as a
        // discovery nor uses up an injected failure. On failure the client gets the error with an
        // empty list.
        auto error = takeFailure(*p, SimulatedPeripheral::Discovery::Services);
        if (!error) {
            for (const auto& s : p->services) {
                if (wanted(uuids, s.uuid)) {
                    found.push_back({s.handle, s.uuid, true});
                }
            }
        }
        reports.push_back([events = events_, peripheralId, found, error] {
            events->servicesDiscovered(peripheralId, found, error);
        });
    }
    SimulatedWorld::run(reports);
}

void SimulatedCentral::discoverCharacteristics(
    const std::string& peripheralId, const std::string& serviceHandle,
    const std::optional<std::vector<BluetoothUUID>>& uuids) {
    std::vector<SimulatedWorld::Report> reports;
    {
        std::lock_guard lock(world_->mutex);
        auto* p = connectedLocked(peripheralId);
        if (!p) {
            return;
        }
        const SimulatedWorld::Service* service = nullptr;
        for (const auto& s : p->services) {
            if (s.handle == serviceHandle) {
                service = &s;
            }
        }
        // An unknown service handle is dropped before takeFailure, so it leaves the discovery
        // count and any injected failure as they were.
        if (!service) {
            return;
        }
        std::vector<platform::CharacteristicInfo> found;
        auto error = takeFailure(*p, SimulatedPeripheral::Discovery::Characteristics);
        if (!error) {
            for (const auto& handle : service->characteristics) {
                // Handles listed in a service must have an entry in the peripheral's map, or `at`
                // throws. The handles stay in the order in which the service lists them.
                const auto& c = p->characteristics.at(handle);
                if (wanted(uuids, c.uuid)) {
                    found.push_back({c.handle, c.uuid, c.properties});
                }
            }
        }
        reports.push_back([events = events_, peripheralId, serviceHandle, found, error] {
            events->characteristicsDiscovered(peripheralId, serviceHandle, found, error);
        });
    }
    SimulatedWorld::run(reports);
}

void SimulatedCentral::discoverDescriptors(const std::string& peripheralId,
                                           const std::string& characteristicHandle) {
    std::vector<SimulatedWorld::Report> reports;
    {
        std::lock_guard lock(world_->mutex);
        const auto [p, c] = characteristicLocked(peripheralId, characteristicHandle);
        if (!c) {
            return;
        }
        auto error = takeFailure(*p, SimulatedPeripheral::Discovery::Descriptors);
        std::vector<platform::DescriptorInfo> found;
        if (!error) {
            // There is no filter here: all descriptors of the characteristic are copied, because
            // the report runs after the lock is released.
            found = c->descriptors;
        }
        reports.push_back([events = events_, peripheralId, characteristicHandle, found, error] {
            events->descriptorsDiscovered(peripheralId, characteristicHandle, found, error);
        });
    }
    SimulatedWorld::run(reports);
}

void SimulatedCentral::readCharacteristic(const std::string& peripheralId,
                                          const std::string& characteristicHandle) {
    std::vector<SimulatedWorld::Report> reports;
    {
        std::lock_guard lock(world_->mutex);
        const auto [p, c] = characteristicLocked(peripheralId, characteristicHandle);
        if (!c) {
            return;
        }
        // Logged before the permission check, so `reads` holds refused reads too.
        p->reads.push_back(characteristicHandle);
        std::optional<Bytes> value;
        std::optional<Error> error;
        if (c->properties & platform::CharacteristicProperty::Read) {
            value = c->readValue;
        } else {
            error = attributeError(2, "Reading is not permitted.");
        }
        reports.push_back([events = events_, peripheralId, characteristicHandle, value, error] {
            events->characteristicValueUpdated(peripheralId, characteristicHandle, value, error);
        });
    }
    SimulatedWorld::run(reports);
}

void SimulatedCentral::readDescriptor(const std::string& peripheralId,
                                      const std::string& descriptorHandle) {
    std::vector<SimulatedWorld::Report> reports;
    {
        std::lock_guard lock(world_->mutex);
        auto* p = connectedLocked(peripheralId);
        if (!p) {
            return;
        }
        // Descriptors are searched by handle across all characteristics of the peripheral, and a
        // handle that matches none gets no callback. The answer is worked out from the
        // subscription state, not from a stored value.
        for (const auto& entry : p->characteristics) {
            for (const auto& d : entry.second.descriptors) {
                if (d.handle != descriptorHandle) {
                    continue;
                }
                // The client configuration: notifications (bit 0) and
                // indications (bit 1), little-endian.
                const std::uint8_t bits =
                    entry.second.subscribed
                        ? ((entry.second.properties & platform::CharacteristicProperty::Notify) ? 1
                                                                                                : 2)
                        : 0;
                // Subscribed with Notify gives the bytes {1, 0}, subscribed with just Indicate {2,
                // 0}, and not subscribed {0, 0}. If the characteristic has both properties, Notify
                // wins.
                reports.push_back([events = events_, peripheralId, descriptorHandle, bits] {
                    events->descriptorValueUpdated(peripheralId, descriptorHandle, Bytes{bits, 0},
                                                   std::nullopt);
                });
            }
        }
    }
    SimulatedWorld::run(reports);
}

void SimulatedCentral::writeCharacteristic(const std::string& peripheralId,
                                           const std::string& characteristicHandle,
                                           const Bytes& value, platform::WriteType type) {
    std::vector<SimulatedWorld::Report> reports;
    // Sharing ownership keeps the handler alive for the call after the lock is released, even if
    // the characteristic gets another one meanwhile.
    std::shared_ptr<SimulatedPeripheral::WriteHandler> handler;
    {
        std::lock_guard lock(world_->mutex);
        const auto [p, c] = characteristicLocked(peripheralId, characteristicHandle);
        if (!c) {
            return;
        }
        // Each write type needs its own property: a characteristic with just WriteWithoutResponse
        // refuses a write WithResponse, and the other way round.
        const unsigned needed = type == platform::WriteType::WithResponse
                                    ? platform::CharacteristicProperty::Write
                                    : platform::CharacteristicProperty::WriteWithoutResponse;
        const bool permitted = (c->properties & needed) != 0;
        // Refused writes are logged as well, so an entry in `writes` does not prove that the
        // handler got the data.
        p->writes.push_back({characteristicHandle, value, type});
        // A write without response has no callback, so if it is not permitted it is dropped and
        // the client hears nothing.
        if (type == platform::WriteType::WithResponse) {
            std::optional<Error> error;
            if (!permitted) {
                error = attributeError(3, "Writing is not permitted.");
            }
            reports.push_back([events = events_, peripheralId, characteristicHandle, error] {
                events->characteristicWritten(peripheralId, characteristicHandle, error);
            });
        }
        if (permitted) {
            handler = c->writeHandler;
        }
    }
    // The acknowledgement goes first, so that whatever the handler sends back follows
    // characteristicWritten. The handler also runs without the mutex, as it may use the peripheral
    // itself.
    SimulatedWorld::run(reports);
    if (handler && *handler) {
        (*handler)(value);
    }
}

void SimulatedCentral::setNotify(const std::string& peripheralId,
                                 const std::string& characteristicHandle, bool enabled) {
    std::vector<SimulatedWorld::Report> reports;
    {
        std::lock_guard lock(world_->mutex);
        const auto [p, c] = characteristicLocked(peripheralId, characteristicHandle);
        if (!c) {
            return;
        }
        std::optional<Error> error;
        // Either property is enough to subscribe.
        if (c->properties & (platform::CharacteristicProperty::Notify |
                             platform::CharacteristicProperty::Indicate)) {
            c->subscribed = enabled;
        } else {
            error = attributeError(6, "The request is not supported.");
        }
        // `notifying` is read after the change and under the lock. A refused request reports the
        // state as it was, together with the error.
        reports.push_back([events = events_, peripheralId, characteristicHandle,
                           notifying = c->subscribed, error] {
            events->notificationStateUpdated(peripheralId, characteristicHandle, notifying, error);
        });
    }
    SimulatedWorld::run(reports);
}

std::size_t SimulatedCentral::maximumWriteLength(const std::string& peripheralId,
                                                 platform::WriteType type) const {
    // Asks for no connection: a known peripheral gives its limit at any time, and an unknown one
    // gives 0. The limit set on the peripheral applies to writes without response; those with
    // response have a fixed one.
    std::lock_guard lock(world_->mutex);
    const auto it = world_->peripherals.find(peripheralId);
    if (it == world_->peripherals.end()) {
        return 0;
    }
    return type == platform::WriteType::WithResponse ? 512 : it->second.maximumWriteLength;
}

void SimulatedCentral::close() {
    std::shared_ptr<CentralEvents> events;
    {
        std::lock_guard lock(world_->mutex);
        // Emptying events_ is what marks the central as closed, and a second close() finds nothing
        // left to do. A report collected earlier holds its own pointer, so it can still reach the
        // client after this.
        events = std::move(events_);
        scanning_ = false;
        for (auto& entry : world_->peripherals) {
            // Connections held by other centrals stay up.
            if (entry.second.connectedTo.lock().get() == this) {
                SimulatedWorld::disconnectLocked(entry.second);
            }
        }
    }
    // `events` is released here, outside the lock.
}

// --- SimulatedBluetooth ------------------------------------------------------

SimulatedBluetooth::SimulatedBluetooth(State initial) : world_(std::make_shared<SimulatedWorld>()) {
    // No lock is needed, as nothing else has the new world yet.
    world_->state = initial;
}

SimulatedBluetooth::~SimulatedBluetooth() = default;

// Registers a new central and reports the current state to it. `events` must not be null, as it is
// called here.
std::shared_ptr<platform::CentralBackend> SimulatedBluetooth::openCentral(
    std::shared_ptr<CentralEvents> events) {
    auto central = std::make_shared<SimulatedCentral>(world_, events);
    State state;
    {
        std::lock_guard lock(world_->mutex);
        // Entries of destroyed centrals are cleared out here, so the list does not grow with each
        // central ever opened.
        std::erase_if(world_->centrals, [](const auto& weak) { return weak.expired(); });
        world_->centrals.push_back(central);
        state = world_->state;
    }
    // Runs before the caller has the returned central, so a stateChanged handler cannot use it yet
    // during this first call.
    events->stateChanged(state);
    return central;
}

void SimulatedBluetooth::setState(State state) {
    // Events are gathered under the lock and called after it, so a handler can scan or connect
    // from within stateChanged.
    std::vector<std::shared_ptr<CentralEvents>> targets;
    {
        std::lock_guard lock(world_->mutex);
        world_->state = state;
        for (const auto& weak : world_->centrals) {
            const auto central = weak.lock();
            if (!central || !central->events_) {
                continue;
            }
            if (state != State::PoweredOn) {
                central->scanning_ = false;
            }
            targets.push_back(central->events_);
        }
        // Leaving PoweredOn drops connections without a peripheralDisconnected event; stateChanged
        // is the client's sign that they are gone. Returning to PoweredOn restores neither scans
        // nor connections.
        if (state != State::PoweredOn) {
            for (auto& entry : world_->peripherals) {
                SimulatedWorld::disconnectLocked(entry.second);
            }
        }
    }
    // Sent even if the new state equals the old one.
    for (const auto& events : targets) {
        events->stateChanged(state);
    }
}

SimulatedBluetooth::State SimulatedBluetooth::state() const {
    std::lock_guard lock(world_->mutex);
    return world_->state;
}

std::shared_ptr<SimulatedPeripheral> SimulatedBluetooth::addPeripheral(
    const std::string& identifier, const std::optional<std::string>& name,
    const platform::AdvertisementData& advertisementData) {
    std::vector<SimulatedWorld::Report> reports;
    {
        std::lock_guard lock(world_->mutex);
        // An identifier that is already known keeps its entry: its name and advertisement are
        // replaced, while its services, connection and place in `order` stay.
        auto& p = world_->peripherals[identifier];
        if (std::find(world_->order.begin(), world_->order.end(), identifier) ==
            world_->order.end()) {
            world_->order.push_back(identifier);
        }
        p.name = name;
        p.advertisementData = advertisementData;
        // A central that is already scanning hears of the peripheral now, without a new scan,
        // provided that it is advertising.
        world_->advertiseLocked(identifier, reports);
    }
    SimulatedWorld::run(reports);
    return std::shared_ptr<SimulatedPeripheral>(new SimulatedPeripheral(world_, identifier));
}

platform::AdvertisementData SimulatedBluetooth::advertising(
    bool connectable, const std::optional<std::string>& name) {
    platform::AdvertisementData data = platform::AdvertisementData::object();
    data[platform::AdvertisementDataKey::IsConnectable] = connectable;
    // Without a name the LocalName key is left out altogether, not set to an empty string.
    if (name) {
        data[platform::AdvertisementDataKey::LocalName] = *name;
    }
    return data;
}

int SimulatedBluetooth::scanRequests() const {
    std::lock_guard lock(world_->mutex);
    // Includes scans asked for on a closed central or with the radio off, as scan() counts before
    // it checks.
    return world_->scanRequests;
}

int SimulatedBluetooth::stopScanRequests() const {
    std::lock_guard lock(world_->mutex);
    return world_->stopScanRequests;
}

bool SimulatedBluetooth::isScanning() const {
    std::lock_guard lock(world_->mutex);
    for (const auto& weak : world_->centrals) {
        const auto central = weak.lock();
        // close() and a radio that goes off both clear scanning_, so a central that stopped in
        // either way does not count.
        if (central && central->scanning_) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> SimulatedBluetooth::connectRequests() const {
    std::lock_guard lock(world_->mutex);
    // A copy, in the order of the connect calls and with repeats kept, so the caller can look
    // through it without the lock.
    return world_->connectRequests;
}

int SimulatedBluetooth::openCentrals() const {
    std::lock_guard lock(world_->mutex);
    int count = 0;
    for (const auto& weak : world_->centrals) {
        const auto central = weak.lock();
        // A central counts until it is closed or destroyed, whichever comes first; a closed one
        // that someone still holds is left out.
        if (central && central->events_) {
            ++count;
        }
    }
    return count;
}

}  // namespace morvane::tools
