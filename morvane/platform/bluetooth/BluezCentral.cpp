/*
 * Runs one Bluetooth LE central against BlueZ on a thread of its own. Requests are copied into
 * tasks that the thread runs in the order they were posted, between handling bus messages and
 * trying to reopen a lost bus. Signals keep a local copy of BlueZ's objects, keyed by object path,
 * and discovery requests are answered from that copy. Calls on a device or attribute go to the
 * bus, and their replies are matched to the link that made them by a generation number. Results
 * reach the layer through CentralEvents, on the worker's thread, until the central closes.
 */
#include "morvane/platform/bluetooth/BluezCentral.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "morvane/platform/bluetooth/DBusConnection.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/log/SystemLog.h"

namespace morvane::platform {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kDescriptor = "org.bluez.GattDescriptor1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";

// The ATT default MTU, while BlueZ gives none; 3 bytes of it are the header
// of a write or a notification.
constexpr std::int64_t kDefaultMtu = 23;
constexpr std::size_t kAttHeader = 3;
// The longest attribute value: a write with response of more is split.
constexpr std::size_t kLongestValue = 512;
// BlueZ ends an LE connection attempt by itself (le-connection-timeout);
// this only guards against a bus that never answers.
constexpr auto kConnectTimeout = 120s;
// ATT's own transaction timeout is 30 s.
constexpr auto kAttributeTimeout = 35s;
// For calls that need no answer from a peripheral's attribute: listing the objects, starting and
// stopping discovery, and disconnecting.
constexpr auto kBusTimeout = 25s;
constexpr auto kFirstRetry = 1s;
constexpr auto kLastRetry = 30s;

// CBErrorDomain codes.
constexpr long long kCentralUnknown = 0;
constexpr long long kCentralInvalidHandle = 2;
constexpr long long kCentralNotConnected = 3;
constexpr long long kCentralConnectionTimeout = 6;
constexpr long long kCentralPeripheralDisconnected = 7;
constexpr long long kCentralConnectionFailed = 10;
constexpr long long kCentralUnknownDevice = 12;
// CBATTErrorDomain codes (the ATT error codes).
constexpr long long kAttReadNotPermitted = 2;
constexpr long long kAttWriteNotPermitted = 3;
constexpr long long kAttInsufficientAuthentication = 5;
constexpr long long kAttRequestNotSupported = 6;
constexpr long long kAttInvalidOffset = 7;
constexpr long long kAttInsufficientAuthorization = 8;
constexpr long long kAttInvalidValueLength = 13;

// What a failed call was for, to choose the error's code.
enum class Operation { Connect, Read, Write, Notify, Other };

// A text shorter than the prefix compares as different, so it gives false and no exception.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Several bus errors share one code, so the D-Bus name travels along in the error's details. An
// empty message is replaced by that name, so the description has some text whenever the name does.
Error makeError(const char* domain, long long code, const DBusError& e) {
    return Error(domain, code,
                 {{Error::kLocalizedDescriptionKey, e.message.empty() ? e.name : e.message},
                  {"DBusErrorName", e.name}});
}

// A BlueZ or bus error in the layer's domains.
Error mapError(const DBusError& e, Operation op) {
    using D = BluetoothErrorDomain;
    const std::string bluez = "org.bluez.Error.";
    // Errors of the bus itself leave `name` empty. They pass by the BlueZ cases and are matched by
    // their full name further down.
    const std::string name = startsWith(e.name, bluez) ? e.name.substr(bluez.size()) : "";
    if (name == "Failed") {
        const std::string att = "Operation failed with ATT error: 0x";
        if (startsWith(e.message, att)) {
            try {
                // "Operation failed with ATT error: 0x0e" is cut to "0e", read as hexadecimal and
                // becomes code 14 in the attribute domain. When no number can be read, stoll
                // throws and the tests below decide.
                return makeError(D::Attribute,
                                 std::stoll(e.message.substr(att.size()), nullptr, 16), e);
            } catch (const std::exception&) {
            }
        }
        // Tested before the operation, so even a failed Connect with this message is reported as
        // not connected.
        if (e.message == "Not connected") {
            return makeError(D::Central, kCentralNotConnected, e);
        }
        if (op == Operation::Connect) {
            // A message with "timeout" in it gives code 6, other connection failures code 10.
            const bool timedOut = e.message.find("timeout") != std::string::npos;
            return makeError(D::Central,
                             timedOut ? kCentralConnectionTimeout : kCentralConnectionFailed, e);
        }
        return makeError(D::Central, kCentralUnknown, e);
    }
    if (name == "NotPermitted") {
        // The first letters are left out so that "Paired" and "paired", or "Encryption" and
        // "encryption", both match.
        if (e.message.find("aired") != std::string::npos ||
            e.message.find("ncrypt") != std::string::npos) {
            return makeError(D::Attribute, kAttInsufficientAuthentication, e);
        }
        // Failed notification requests get the write code as well, since reading is the only
        // operation told apart.
        return makeError(D::Attribute,
                         op == Operation::Read ? kAttReadNotPermitted : kAttWriteNotPermitted, e);
    }
    if (name == "NotAuthorized") {
        return makeError(D::Attribute, kAttInsufficientAuthorization, e);
    }
    if (name == "NotSupported") {
        return makeError(D::Attribute, kAttRequestNotSupported, e);
    }
    if (name == "InvalidArguments" || name == "InvalidOffset") {
        return makeError(D::Attribute, kAttInvalidOffset, e);
    }
    if (name == "InvalidValueLength") {
        return makeError(D::Attribute, kAttInvalidValueLength, e);
    }
    if (name == "NotConnected") {
        return makeError(D::Central, kCentralNotConnected, e);
    }
    // For other operations these two names fall through to the unknown code at the end; a write
    // refused with InProgress gets code 0.
    if (op == Operation::Connect && (name == "NotReady" || name == "InProgress")) {
        return makeError(D::Central, kCentralConnectionFailed, e);
    }
    // Holds for reads and writes too: an attribute call the bus gives up on is a timeout in the
    // central's domain, not an ATT error.
    if (e.name == "org.freedesktop.DBus.Error.NoReply" ||
        e.name == "org.freedesktop.DBus.Error.Timeout") {
        return makeError(D::Central, kCentralConnectionTimeout, e);
    }
    // The object path the call named is no longer there, which to the layer means a stale handle.
    if (e.name == "org.freedesktop.DBus.Error.UnknownObject" ||
        e.name == "org.freedesktop.DBus.Error.UnknownMethod") {
        return makeError(D::Central, kCentralInvalidHandle, e);
    }
    return makeError(D::Central, kCentralUnknown, e);
}

// For failures found here without a bus error behind them, so no D-Bus name is added.
Error localError(long long code, const std::string& text) {
    return Error(BluetoothErrorDomain::Central, code, {{Error::kLocalizedDescriptionKey, text}});
}

// Combines BlueZ's flag strings into one bit mask: "read" and "notify" together give Read |
// Notify. Three of the strings set the extended-properties bit, and strings not in the table are
// skipped.
unsigned propertiesOf(const std::vector<std::string>& flags) {
    static const std::map<std::string, unsigned> kBits = {
        {"broadcast", CharacteristicProperty::Broadcast},
        {"read", CharacteristicProperty::Read},
        {"write-without-response", CharacteristicProperty::WriteWithoutResponse},
        {"write", CharacteristicProperty::Write},
        {"notify", CharacteristicProperty::Notify},
        {"indicate", CharacteristicProperty::Indicate},
        {"authenticated-signed-writes", CharacteristicProperty::AuthenticatedSignedWrites},
        {"extended-properties", CharacteristicProperty::ExtendedProperties},
        {"reliable-write", CharacteristicProperty::ExtendedProperties},
        {"writable-auxiliaries", CharacteristicProperty::ExtendedProperties},
    };
    unsigned bits = 0;
    for (const auto& f : flags) {
        const auto it = kBits.find(f);
        if (it != kBits.end()) {
            bits |= it->second;
        }
    }
    return bits;
}

bool wanted(const std::optional<std::vector<BluetoothUUID>>& filter,
            const std::optional<BluetoothUUID>& uuid) {
    // No filter accepts everything, even an object whose UUID did not parse, so callers that need
    // the UUID test it themselves. An empty filter is a filter too, and accepts nothing.
    if (!filter) {
        return true;
    }
    return uuid && std::find(filter->begin(), filter->end(), *uuid) != filter->end();
}

std::string lowerCase(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Whether `path` is `parent` or lies under it.
bool under(const std::string& path, const std::string& parent) {
    // The slash keeps siblings apart: "/org/bluez/hci10" starts with "/org/bluez/hci1" but does
    // not lie under it.
    return path == parent || startsWith(path, parent + "/");
}

// Builds a D-Bus match rule. `extra` is appended as it stands, so it has to bring its own leading
// comma.
std::string signalRule(const char* sender, const char* interface, const char* member,
                       const std::string& extra = "") {
    return std::string("type='signal',sender='") + sender + "',interface='" + interface +
           "',member='" + member + "'" + extra;
}

}  // namespace

// Everything of one central that runs on its thread: the bus connection,
// the record of BlueZ's objects, the links this central made and what is
// under way on them. Only the task queue, the closing flag and the write
// lengths are shared with the callers' threads.
class BluezCentral::Worker : public std::enable_shared_from_this<Worker> {
  public:
    // The eventfd does not block, so neither waking the thread nor draining the count can hang,
    // and close-on-exec keeps it out of programs started by the process. The thread is left to
    // start(), since shared_from_this needs a shared_ptr that owns the object already.
    Worker(std::string address, std::string adapter, std::shared_ptr<CentralEvents> events)
        : address_(std::move(address)),
          adapterName_(std::move(adapter)),
          events_(std::move(events)),
          wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wakeFd_ < 0) {
            throw std::runtime_error("Bluetooth LE: no eventfd for the BlueZ central");
        }
    }

    // Runs when the last owner lets go, and the thread is one of the owners, so the descriptor
    // stays open for as long as the loop polls it.
    ~Worker() { ::close(wakeFd_); }

    void start() {
        // The thread holds its own reference. When the central is closed from a report, the worker
        // therefore lives on until run() returns.
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }

    // Runs `task` on the worker's thread, after the tasks posted before.
    void post(std::function<void(Worker&)> task) MORVANE_EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            // Tasks posted after stop() are dropped without an event.
            if (closing_) {
                return;
            }
            tasks_.push_back(std::move(task));
        }
        // Woken after the lock is released, so the thread does not wake only to wait for it.
        wake();
    }

    // The first call sets the flag and ends the thread; a later one returns at once, without
    // waiting. This lets close() be followed by the destructor.
    void stop() MORVANE_EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            if (closing_) {
                return;
            }
            closing_ = true;
        }
        wake();
        // A thread cannot join itself, so a stop from one of its own reports must not wait.
        if (std::this_thread::get_id() == thread_.get_id()) {
            // Closed from a report on this thread: it ends once the report
            // returns.
            thread_.detach();
        } else if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Called from the callers' threads as well as the worker's, hence the lock. Gives 0 for a
    // device that is not known.
    std::size_t writeLength(const std::string& device, WriteType type) const
        MORVANE_EXCLUDES(mtuMutex_) {
        MutexLock lock(mtuMutex_);
        const auto it = mtus_.find(device);
        if (it == mtus_.end()) {
            return 0;
        }
        if (type == WriteType::WithResponse) {
            return kLongestValue;
        }
        // An MTU of 23 leaves 23 - 3 = 20 bytes. The comparison is signed, so an MTU of 3 or less
        // cannot wrap to a huge length; it gives 1, which keeps the splitting of a value moving
        // forward.
        return it->second > static_cast<std::int64_t>(kAttHeader)
                   ? static_cast<std::size_t>(it->second) - kAttHeader
                   : 1;
    }

    // --- The layer's requests, on the worker's thread -----------------------

    void scan(std::optional<std::vector<BluetoothUUID>> services, bool allowDuplicates)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        // Unless powered on, the request is dropped without an event and is not kept for later.
        if (state_ != CentralManagerState::PoweredOn) {
            return;
        }
        scanWanted_ = true;
        scanServices_ = std::move(services);
        scanDuplicates_ = allowDuplicates;
        // Each scan reports its devices afresh, also when it replaces one that is still running.
        reportedThisScan_.clear();
        startDiscovery();
        // What BlueZ has seen lately (it keeps the RSSI of a device seen by
        // a running discovery) counts as advertised now.
        for (const auto& [path, device] : devices_) {
            // Requests the layer makes from a report are queued, so devices_ does not change
            // during this loop.
            if (device.rssi) {
                reportDiscovered(path);
            }
        }
    }

    void stopScan() {
        // Cleared first and in every case: advertisements that still arrive while BlueZ is
        // stopping are no longer reported.
        scanWanted_ = false;
        if (discovering_ && conn_) {
            discovering_ = false;
            auto call = conn_->methodCall(kBluez, adapter_, kAdapter, "StopDiscovery");
            conn_->callAsync(call, kBusTimeout, nullptr);
        }
    }

    void connect(const std::string& id) MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        // A second request for a device that is connecting or connected gets no event of its own.
        // conn_ needs no test here, since losing the bus moves state_ away from PoweredOn before
        // the next task runs.
        if (state_ != CentralManagerState::PoweredOn || links_.count(id)) {
            return;
        }
        const auto it = devices_.find(id);
        // A device recorded under another adapter counts as unknown, because this central works
        // with one adapter at a time.
        if (it == devices_.end() || it->second.adapter != adapter_) {
            emit([&](CentralEvents& e) {
                e.peripheralFailedToConnect(id,
                                            localError(kCentralUnknownDevice, "Unknown device"));
            });
            return;
        }
        // Tells attempts on the same device apart. After connect, cancel and connect, the late
        // reply to the first attempt carries the older number and is ignored.
        const auto generation = ++linkGeneration_;
        // Recorded as still connecting before the call goes out, so that the reply finds its link.
        links_[id] = Link{false, generation, std::nullopt};
        auto call = conn_->methodCall(kBluez, id, kDevice, "Connect");
        const bool sent = conn_->callAsync(call, kConnectTimeout, [this, id, generation](auto& r) {
            onConnectReply(id, generation, r);
        });
        if (!sent) {
            links_.erase(id);
            emit([&](CentralEvents& e) {
                e.peripheralFailedToConnect(id, localError(kCentralConnectionFailed,
                                                           "The connection could not be started"));
            });
        }
    }

    void cancelConnection(const std::string& id) MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        // A link that is still connecting can be cancelled too, and also ends with a disconnected
        // event.
        if (!links_.count(id) || !conn_) {
            return;
        }
        // The link is forgotten before BlueZ acts. The Connected change that follows finds no
        // link, so the layer does not hear of a second disconnection.
        endLink(id);
        auto call = conn_->methodCall(kBluez, id, kDevice, "Disconnect");
        conn_->callAsync(call, kBusTimeout, nullptr);
        emit([&](CentralEvents& e) { e.peripheralDisconnected(id, std::nullopt); });
    }

    void discoverServices(const std::string& id, std::optional<std::vector<BluetoothUUID>> uuids)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        // Requests on a device that is not connected through this central are dropped without an
        // event, here and in the attribute requests below.
        auto* link = connectedLink(id);
        if (!link) {
            return;
        }
        const auto it = devices_.find(id);
        // When the services are not resolved yet, the filter waits in the link and onDeviceChanged
        // answers it. One request can wait at a time; a newer one takes its place.
        if (it != devices_.end() && it->second.connected && it->second.servicesResolved) {
            reportServices(id, uuids);
        } else {
            // BlueZ lists the services once it has resolved them all.
            link->pendingServices = std::move(uuids);
        }
    }

    void discoverCharacteristics(const std::string& id, const std::string& service,
                                 const std::optional<std::vector<BluetoothUUID>>& uuids)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        if (!connectedLink(id)) {
            return;
        }
        std::vector<CharacteristicInfo> found;
        std::optional<Error> error;
        const auto s = services_.find(service);
        // The service must belong to this very device; a handle from another one is an error,
        // which is reported together with an empty list.
        if (s == services_.end() || s->second.device != id) {
            error = localError(kCentralInvalidHandle, "Unknown service");
        } else {
            for (const auto& [path, c] : characteristics_) {
                // A characteristic whose UUID did not parse is left out, even without a filter.
                // The results come in path order, since the map is sorted by path.
                if (c.service == service && c.uuid && wanted(uuids, c.uuid)) {
                    found.push_back({path, *c.uuid, c.properties});
                }
            }
        }
        emit([&](CentralEvents& e) { e.characteristicsDiscovered(id, service, found, error); });
    }

    void discoverDescriptors(const std::string& id, const std::string& characteristic)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        if (!connectedLink(id)) {
            return;
        }
        std::vector<DescriptorInfo> found;
        std::optional<Error> error;
        // Walks from the characteristic to its service and on to the device, so the handle of
        // another peripheral is refused here.
        if (!ownsCharacteristic(id, characteristic)) {
            error = localError(kCentralInvalidHandle, "Unknown characteristic");
        } else {
            for (const auto& [path, d] : descriptors_) {
                if (d.characteristic == characteristic && d.uuid) {
                    found.push_back({path, *d.uuid});
                }
            }
        }
        emit([&](CentralEvents& e) { e.descriptorsDiscovered(id, characteristic, found, error); });
    }

    void readCharacteristic(const std::string& id, const std::string& characteristic)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        auto* link = connectedLink(id);
        if (!link || !ownsCharacteristic(id, characteristic)) {
            return;
        }
        auto call = conn_->methodCall(kBluez, characteristic, kCharacteristic, "ReadValue");
        // BlueZ's ReadValue takes a dictionary of options; an empty one reads from the start of
        // the value.
        call.appendDictionary({});
        const auto generation = link->generation;
        if (conn_->callAsync(call, kAttributeTimeout,
                             [this, id, characteristic, generation](auto& r) {
                                 onReadReply(id, characteristic, generation, r);
                             })) {
            // Counted only when the call went out, because onReadReply counts it down again. While
            // the count is above 0, onValue lets value changes through even without a
            // subscription.
            ++uses_[characteristic].readsPending;
        }
    }

    void readDescriptor(const std::string& id, const std::string& descriptor)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        auto* link = connectedLink(id);
        const auto d = descriptors_.find(descriptor);
        if (!link || d == descriptors_.end() || !ownsCharacteristic(id, d->second.characteristic)) {
            return;
        }
        auto call = conn_->methodCall(kBluez, descriptor, kDescriptor, "ReadValue");
        call.appendDictionary({});
        const auto generation = link->generation;
        // The reply is the one source of a descriptor's value: onPropertiesChanged passes on Value
        // changes of characteristics only, so no pending count is kept here.
        conn_->callAsync(call, kAttributeTimeout, [this, id, descriptor, generation](auto& r) {
            // The link ended or was made anew since the request, and its result no longer concerns
            // the layer.
            if (!linkIs(id, generation)) {
                return;
            }
            // At most one of the two is set; a reply that holds no bytes leaves both empty.
            std::optional<Bytes> value;
            std::optional<Error> error;
            Bytes bytes;
            if (r.error) {
                error = mapError(*r.error, Operation::Read);
            } else if (r.reply.readBytes(bytes)) {
                value = std::move(bytes);
            }
            emit([&](CentralEvents& e) { e.descriptorValueUpdated(id, descriptor, value, error); });
        });
    }

    void writeCharacteristic(const std::string& id, const std::string& characteristic,
                             const Bytes& value, WriteType type)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        auto* link = connectedLink(id);
        if (!link || !ownsCharacteristic(id, characteristic)) {
            return;
        }
        // A write without response carries at most MTU - 3 bytes on the link
        // (BlueZ refuses a longer "command"): the value goes out in pieces of
        // that size, one after the other.
        std::size_t piece = writeLength(id, type);
        if (piece == 0) {
            piece = static_cast<std::size_t>(kDefaultMtu) - kAttHeader;  // no MTU known yet
        }
        Write write{type, link->generation, {}};
        std::size_t at = 0;
        // The body runs at least once, so an empty value still makes one write with an empty
        // piece. With 20 bytes a piece, 50 bytes become 20, 20 and 10; with response, 600 bytes
        // become 512 and 88.
        do {
            const auto end = std::min(value.size(), at + piece);
            write.pieces.emplace_back(value.begin() + static_cast<std::ptrdiff_t>(at),
                                      value.begin() + static_cast<std::ptrdiff_t>(end));
            at = end;
        } while (at < value.size());
        // The queue belongs to one characteristic, so its writes keep their order. Writes to
        // different characteristics may overlap.
        uses_[characteristic].writes.push_back(std::move(write));
        pumpWrites(id, characteristic);
    }

    void setNotify(const std::string& id, const std::string& characteristic, bool enabled)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        auto* link = connectedLink(id);
        if (!link || !ownsCharacteristic(id, characteristic)) {
            return;
        }
        // Values count as notifications from the request on: BlueZ may pass
        // on the first ones before its reply.
        uses_[characteristic].notify = enabled;
        auto call = conn_->methodCall(kBluez, characteristic, kCharacteristic,
                                      enabled ? "StartNotify" : "StopNotify");
        const auto generation = link->generation;
        conn_->callAsync(call, kAttributeTimeout,
                         [this, id, characteristic, enabled, generation](auto& r) {
                             // A reply that belongs to an earlier link must not change the use
                             // record of the present one.
                             if (!linkIs(id, generation)) {
                                 return;
                             }
                             std::optional<Error> error;
                             if (r.error) {
                                 error = mapError(*r.error, Operation::Notify);
                                 if (enabled) {
                                     uses_[characteristic].notify = false;
                                 }
                             }
                             // On an error the state reported is the opposite of the one asked
                             // for: a refused StartNotify is reported as not notifying.
                             const bool notifying = error ? !enabled : enabled;
                             emit([&](CentralEvents& e) {
                                 e.notificationStateUpdated(id, characteristic, notifying, error);
                             });
                         });
    }

  private:
    // A service UUID a device advertises, as BlueZ wrote it and as parsed
    // (none when it does not parse), so that each advertisement is matched
    // and reported without parsing again.
    struct AdvertisedUuid {
        std::string text;
        std::optional<BluetoothUUID> uuid;
    };
    // A copy of BlueZ's Device1 properties. The optional fields are empty until BlueZ gives a
    // value and again once it withdraws one; `connected` is also set by the reply to Connect,
    // which may come before the property change.
    struct Device {
        std::string adapter;
        std::optional<std::string> name;
        std::vector<AdvertisedUuid> uuids;
        std::optional<std::int64_t> rssi;
        std::optional<std::int64_t> txPower;
        bool connected = false;
        bool servicesResolved = false;
    };
    // `uuid` stays empty when the text does not parse, and such a service is not reported. It
    // counts as primary until BlueZ says otherwise.
    struct Service {
        std::string device;
        std::optional<BluetoothUUID> uuid;
        bool primary = true;
    };
    // Holds the path of its service and not that of its device, so finding the device takes a
    // second lookup, in deviceOf.
    struct Characteristic {
        std::string service;
        std::optional<BluetoothUUID> uuid;
        unsigned properties = 0;
        std::optional<std::int64_t> mtu;
    };
    struct Descriptor {
        std::string characteristic;
        std::optional<BluetoothUUID> uuid;
    };
    // A connection this central asked for.
    struct Link {
        bool connected = false;  // else still connecting
        // Taken from linkGeneration_, which only counts up, so no two links of one worker share a
        // number.
        std::uint64_t generation = 0;
        // A service discovery that waits for BlueZ to resolve the services.
        std::optional<std::optional<std::vector<BluetoothUUID>>> pendingServices;
    };
    // One value on its way out. The front piece stays in the queue until its reply has come, and
    // the generation is the one of the link the value was meant for.
    struct Write {
        WriteType type;
        std::uint64_t generation;
        std::deque<Bytes> pieces;
    };
    // What this central does with one characteristic of a link.
    struct Use {
        bool notify = false;
        int readsPending = 0;
        // A value change came while a read was pending: that was the read's
        // answer (BlueZ updates Value before it replies).
        bool valueWhileReading = false;
        std::deque<Write> writes;
        // True while the front piece waits for its reply. This holds each characteristic to one
        // WriteValue call at a time.
        bool writing = false;
    };

    // Adds 1 to the eventfd's count; several wakes before the thread reads it merge into one. The
    // result can be ignored, since the write fails with a full count only, and a full count is
    // readable already.
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
    }

    bool closing() const MORVANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return closing_;
    }

    // Reports to the layer, unless the central is closing; never with one of
    // this worker's locks held (the layer may call back into it).
    template <typename F>
    void emit(F&& report) MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        // The flag is read under the lock, the report made without it. A stop from another thread
        // may slip in between, but it joins this thread and so returns after the report has ended.
        if (!closing()) {
            report(*events_);
        }
    }

    // --- The thread ----------------------------------------------------------

    void run() MORVANE_EXCLUDES(mutex_) {
        // The first attempt comes before any task. Its state report follows later, with BlueZ's
        // answer or the failure to open the bus.
        openBus();
        for (;;) {
            std::deque<std::function<void(Worker&)>> tasks;
            {
                MutexLock lock(mutex_);
                // Tasks still queued at this point are dropped, and pending calls get no further
                // event.
                if (closing_) {
                    break;
                }
                // The whole queue is taken in one step, so tasks run without the lock and may
                // cause new ones to be posted. Those have woken the eventfd, so the wait below
                // ends at once and the next round runs them.
                tasks.swap(tasks_);
            }
            for (auto& task : tasks) {
                task(*this);
            }
            // Delivers signals and replies, whose callbacks run here on this thread. A false
            // result is treated as the end of the connection.
            if (conn_ && !conn_->process()) {
                busLost();
            }
            // Also tried after a loss in this same round, but busLost() has set a time in the
            // future by then.
            if (!conn_ && SteadyClock::now() >= retryAt_) {
                openBus();
            }
            waitForWork();
        }
        shutDown();
        // The events sink goes on this thread, after the last report.
        events_.reset();
    }

    void waitForWork() {
        // The wake descriptor comes first and is polled in every case; the bus takes the second
        // place while there is a connection.
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        std::optional<SteadyClock::time_point> deadline;
        if (conn_) {
            // Asked anew each round, because what the connection waits for, and until when,
            // changes with the calls under way.
            fds[1] = {conn_->descriptor(), conn_->events(), 0};
            deadline = conn_->deadline();
        } else {
            deadline = retryAt_;
        }
        int timeout = -1;
        if (deadline) {
            // Rounded up: with 0.4 ms left, rounding down would give 0, and the loop would spin
            // until the deadline had truly passed.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            // An overdue deadline gives 0, which only looks at the descriptors. One further away
            // than a minute ends the wait early, and the next round works it out again. Without a
            // deadline the timeout stays at -1 and the wait has no limit.
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        }
        // The count must be read, or the descriptor would stay readable and every later poll would
        // return at once. An interrupted poll gives -1 and just leads to another round.
        if (::poll(fds, conn_ ? 2 : 1, timeout) > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto n = ::read(wakeFd_, &count, sizeof count);
        }
    }

    void shutDown() {
        if (!conn_) {
            return;
        }
        // The links this central made end with it, as its scan does (BlueZ
        // ends the discovery and notification sessions of a connection that
        // closes by itself).
        for (const auto& [id, link] : links_) {
            auto call = conn_->methodCall(kBluez, id, kDevice, "Disconnect");
            // Sent without a callback, because the loop has ended and no reply would be handled.
            // Links that are still connecting are ended as well.
            conn_->send(call);
        }
        if (discovering_) {
            auto call = conn_->methodCall(kBluez, adapter_, kAdapter, "StopDiscovery");
            conn_->send(call);
        }
        // Writes out what is queued; without it the calls above could be lost when the connection
        // is destroyed.
        conn_->flush();
        conn_.reset();
    }

    // --- The bus and BlueZ ---------------------------------------------------

    void openBus() MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        std::string failure;
        conn_ = DBusConnection::open(address_, failure);
        if (!conn_) {
            // The next attempt is timed from now. The state becomes Resetting if the bus was open
            // before, else Unsupported.
            retryLater();
            updateState();
            return;
        }
        // The connection is open, so the next loss starts again from the shortest wait.
        retryDelay_ = kFirstRetry;
        busUp_ = true;
        // Signals first, then the objects: nothing that happens in between
        // is missed (BlueZ's signals and replies come in order).
        const bool matched =
            conn_->addMatch(signalRule("org.freedesktop.DBus", "org.freedesktop.DBus",
                                       "NameOwnerChanged", ",arg0='org.bluez'"),
                            [this](DBusMessage& m) { onNameOwnerChanged(m); }) &&
            conn_->addMatch(signalRule(kBluez, kObjectManager, "InterfacesAdded"),
                            [this](DBusMessage& m) { onInterfacesAdded(m); }) &&
            conn_->addMatch(signalRule(kBluez, kObjectManager, "InterfacesRemoved"),
                            [this](DBusMessage& m) { onInterfacesRemoved(m); }) &&
            conn_->addMatch(signalRule(kBluez, kProperties, "PropertiesChanged",
                                       ",path_namespace='/org/bluez'"),
                            [this](DBusMessage& m) { onPropertiesChanged(m); });
        // Without one of the rules the local copy would go stale unnoticed, so the connection is
        // given up and tried again later.
        if (!matched) {
            busLost();
            return;
        }
        synchronize();
    }

    // The waits between failed attempts grow as 1, 2, 4, 8, 16 and then 30 s: doubling 16 gives
    // 32, which the limit cuts down.
    void retryLater() {
        retryAt_ = SteadyClock::now() + retryDelay_;
        retryDelay_ = std::min<SteadyClock::duration>(retryDelay_ * 2, kLastRetry);
    }

    void busLost() MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        // Goes first, because currentState() looks at it: with the connection gone, the state
        // reported at the end is Resetting.
        conn_.reset();
        forgetBluez();
        retryLater();
        updateState();
    }

    // Takes BlueZ's objects anew.
    void synchronize() MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        // A restart of BlueZ can start a second listing while the first is under way; only the
        // answer to the latest one is used.
        const auto generation = ++syncGeneration_;
        // While the first listing runs the state is Unknown, and updateState() then reports
        // nothing instead of a hasty Unsupported.
        syncing_ = true;
        auto call = conn_->methodCall(kBluez, "/", kObjectManager, "GetManagedObjects");
        conn_->callAsync(call, kBusTimeout, [this, generation](DBusConnection::Result& r) {
            if (generation != syncGeneration_) {
                return;
            }
            syncing_ = false;
            std::map<std::string, DBusInterfaces> objects;
            if (r.error) {
                // A refusal by the bus's policy has a state of its own. After any other error
                // BlueZ counts as absent.
                denied_ = r.error->name == "org.freedesktop.DBus.Error.AccessDenied";
                if (!denied_) {
                    forgetBluez();
                }
                updateState();
                return;
            }
            if (!r.reply.readManagedObjects(objects)) {
                return;
            }
            // The answer holds every change signalled before it.
            clearObjects();
            // The map is sorted, so a parent path comes before the paths under it. A service is
            // thus known by the time its characteristic's MTU looks for the device.
            for (const auto& [path, interfaces] : objects) {
                for (const auto& [interface, properties] : interfaces) {
                    applyProperties(path, interface, properties, {});
                }
            }
            // The flags are set before the two calls below, since the state is worked out from
            // them.
            denied_ = false;
            bluezUp_ = true;
            bluezSeen_ = true;
            synced_ = true;
            chooseAdapter();
            updateState();
        });
    }

    void forgetBluez() MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        // Makes the answer to a listing still under way count as outdated, so that it cannot bring
        // the old objects back.
        ++syncGeneration_;
        syncing_ = false;
        bluezUp_ = false;
        synced_ = false;
        clearObjects();
        // No adapter is left, so this clears adapter_ and drops its links. Reporting the new state
        // is left to the callers.
        chooseAdapter();
    }

    // Clears the copy of BlueZ's objects but not the links or their uses. With the MTUs gone,
    // writeLength() gives 0 until the devices are recorded again.
    void clearObjects() MORVANE_EXCLUDES(mtuMutex_) {
        devices_.clear();
        services_.clear();
        characteristics_.clear();
        descriptors_.clear();
        adapters_.clear();
        MutexLock lock(mtuMutex_);
        mtus_.clear();
    }

    void chooseAdapter() MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        std::string chosen;
        // With a name given, no other adapter will do: if it is missing, the path stays empty and
        // the state becomes Unsupported.
        if (!adapterName_.empty()) {
            const std::string path = "/org/bluez/" + adapterName_;
            if (adapters_.count(path)) {
                chosen = path;
            }
        } else if (!adapters_.empty()) {
            // The lowest path wins, and this is looked up again whenever an adapter comes or goes.
            // With hci1 in use, an hci0 that appears later takes its place.
            chosen = adapters_.begin()->first;
        }
        if (chosen != adapter_) {
            // Links on another adapter are gone with it.
            dropLinks();
            adapter_ = chosen;
        }
    }

    // The tests go from the outside in: the bus, then the permission, then BlueZ, then the
    // adapter. Each one relies on those before it having passed.
    CentralManagerState currentState() const {
        if (!conn_) {
            return busUp_ ? CentralManagerState::Resetting : CentralManagerState::Unsupported;
        }
        if (denied_) {
            return CentralManagerState::Unauthorized;
        }
        if (!bluezUp_) {
            if (syncing_) {
                return CentralManagerState::Unknown;
            }
            // BlueZ that was seen once is expected back, so its absence is Resetting and not
            // Unsupported.
            return bluezSeen_ ? CentralManagerState::Resetting : CentralManagerState::Unsupported;
        }
        if (!synced_) {
            return CentralManagerState::Unknown;
        }
        const auto it = adapters_.find(adapter_);
        // This also covers an empty adapter_, which is the case of no adapter and of a named one
        // that is missing.
        if (it == adapters_.end()) {
            return CentralManagerState::Unsupported;
        }
        return it->second ? CentralManagerState::PoweredOn : CentralManagerState::PoweredOff;
    }

    void updateState() MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        const auto state = currentState();
        // A passing state while BlueZ's objects are read: the last reported state stands, and the
        // scan and links are left alone.
        if (state == CentralManagerState::Unknown) {
            return;
        }
        if (state != CentralManagerState::PoweredOn) {
            // Any other state ends the scan and the links; the layer marks
            // them ended itself.
            dropLinks();
            scanWanted_ = false;
            discovering_ = false;
        }
        // The layer hears of a state when it changes, not each time it is worked out again.
        if (stateReported_ && state == state_) {
            return;
        }
        state_ = state;
        stateReported_ = true;
        emit([&](CentralEvents& e) { e.stateChanged(state); });
    }

    void onNameOwnerChanged(DBusMessage& m) MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        std::string name, previous, owner;
        // The signal carries the name, its old owner and its new owner, in this order; all three
        // are read to reach the last.
        if (!m.readString(name) || !m.readString(previous) || !m.readString(owner) ||
            name != kBluez) {
            return;
        }
        if (owner.empty()) {
            // bluetoothd went away: what it had is gone.
            forgetBluez();
            updateState();
        } else {
            // A new owner is a fresh BlueZ, whose objects have to be listed from the start.
            synchronize();
        }
    }

    void onInterfacesAdded(DBusMessage& m) MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        std::string path;
        DBusInterfaces interfaces;
        if (!m.readObjectPath(path) || !m.readInterfaces(interfaces)) {
            return;
        }
        // Recorded even before the first listing is in; its answer clears the copy and fills it
        // anew.
        for (const auto& [interface, properties] : interfaces) {
            applyProperties(path, interface, properties, {});
        }
        if (!synced_) {
            return;
        }
        if (interfaces.count(kAdapter)) {
            chooseAdapter();
            updateState();
        }
        // The first advertisement of a new device shows as its object appearing and not as a
        // property change, so it is reported from here.
        if (interfaces.count(kDevice) && scanWanted_) {
            reportDiscovered(path);
        }
    }

    void onInterfacesRemoved(DBusMessage& m) MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        std::string path;
        std::vector<std::string> interfaces;
        if (!m.readObjectPath(path) || !m.readStrings(interfaces)) {
            return;
        }
        for (const auto& interface : interfaces) {
            if (interface == kAdapter) {
                adapters_.erase(path);
                // What lay under it went with it.
                eraseUnder(path);
                if (synced_) {
                    chooseAdapter();
                    updateState();
                }
            } else if (interface == kDevice) {
                // Before the records are erased: endLink() finds the device's uses through its
                // characteristics and services, and without those records the uses would be left
                // behind.
                if (links_.count(path)) {
                    linkLost(path);
                }
                eraseUnder(path);
            } else if (interface == kService) {
                services_.erase(path);
            } else if (interface == kCharacteristic) {
                characteristics_.erase(path);
                // Writes still queued for it go as well, without an event. A reply that comes
                // later finds an empty queue.
                uses_.erase(path);
            } else if (interface == kDescriptor) {
                descriptors_.erase(path);
            }
        }
    }

    // Removes the object at `parent` and those below it from the maps with one lambda, generic
    // because their value types differ. adapters_ is not among them: the caller erases its entry
    // itself.
    void eraseUnder(const std::string& parent) MORVANE_EXCLUDES(mtuMutex_) {
        const auto erase = [&](auto& map) {
            std::erase_if(map, [&](const auto& entry) { return under(entry.first, parent); });
        };
        erase(devices_);
        erase(services_);
        erase(characteristics_);
        erase(descriptors_);
        MutexLock lock(mtuMutex_);
        erase(mtus_);
    }

    void onPropertiesChanged(DBusMessage& m) MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        std::string interface;
        DBusProperties changed;
        std::vector<std::string> invalidated;
        // The signal's three parts are read in the order in which they are sent: interface, new
        // values, names without a value.
        if (!m.readString(interface) || !m.readProperties(changed) || !m.readStrings(invalidated)) {
            return;
        }
        const std::string path = m.path();
        if (interface == kAdapter) {
            applyProperties(path, interface, changed, invalidated);
            // The power of adapters this central does not use is recorded but does not change its
            // state.
            if (synced_ && path == adapter_) {
                updateState();
            }
        } else if (interface == kDevice) {
            onDeviceChanged(path, changed, invalidated);
        } else if (interface == kCharacteristic) {
            applyProperties(path, interface, changed, invalidated);
            // BlueZ passes on notifications and the results of reads as changes of Value;
            // onValue() sorts out which of them concern this central.
            if (const auto value = propertyBytes(changed, "Value")) {
                onValue(path, *value);
            }
        } else {
            applyProperties(path, interface, changed, invalidated);
        }
    }

    void onDeviceChanged(const std::string& path, const DBusProperties& changed,
                         const std::vector<std::string>& invalidated)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        const auto device = devices_.find(path);
        // A change of an unknown device is dropped. Recording it would make a device with just the
        // changed fields; its full record comes from the listing or from InterfacesAdded.
        if (device == devices_.end()) {
            return;
        }
        // Read before the new values are applied, so that the step from connected to disconnected
        // can be seen.
        const bool wasConnected = device->second.connected;
        applyProperties(path, kDevice, changed, invalidated);
        if (!synced_) {
            return;
        }
        // The reference stays valid across the call above, since inserting into a std::map does
        // not move its other entries.
        const Device& now = device->second;
        if (changed.count("Name")) {
            emit([&](CentralEvents& e) { e.peripheralNameChanged(path, now.name); });
        }
        // An advertisement shows as new RSSI, data or names.
        static const char* const kAdvertised[] = {
            "RSSI", "ManufacturerData", "ServiceData",    "UUIDs",
            "Name", "TxPower",          "AdvertisingData"};
        if (scanWanted_ && std::any_of(std::begin(kAdvertised), std::end(kAdvertised),
                                       [&](const char* k) { return changed.count(k) > 0; })) {
            reportDiscovered(path);
        }
        const auto link = links_.find(path);
        if (link == links_.end()) {
            return;
        }
        // A link that is still connecting is left to the reply to Connect, which reports its
        // failure.
        if (wasConnected && !now.connected && link->second.connected) {
            linkLost(path);
            return;
        }
        if (link->second.connected && now.connected && now.servicesResolved &&
            link->second.pendingServices) {
            // The outer optional says that a request waits, the inner one is its filter, where
            // none means all services. It is cleared before the report, so one request is answered
            // once.
            auto uuids = std::move(*link->second.pendingServices);
            link->second.pendingServices.reset();
            reportServices(path, uuids);
        }
    }

    // Records what `properties` say of the object at `path`; `invalidated`
    // names properties that no longer have a value.
    void applyProperties(const std::string& path, const std::string& interface,
                         const DBusProperties& properties,
                         const std::vector<std::string>& invalidated) MORVANE_EXCLUDES(mtuMutex_) {
        const auto gone = [&](const char* name) {
            return std::find(invalidated.begin(), invalidated.end(), name) != invalidated.end();
        };
        // A property that can lose its value: taken when given, dropped when
        // invalidated.
        const auto follow = [&](auto& field, auto value, const char* name) {
            if (value) {
                field = std::move(value);
            } else if (gone(name)) {
                field.reset();
            }
        };
        if (interface == kAdapter) {
            // A new entry starts as not powered and stays so until BlueZ gives the property.
            auto& powered = adapters_[path];
            if (const auto v = propertyBool(properties, "Powered")) {
                powered = *v;
            }
        } else if (interface == kDevice) {
            auto& d = devices_[path];
            if (const auto v = propertyText(properties, "Adapter")) {
                d.adapter = *v;
            } else if (d.adapter.empty()) {
                // Without the property, the parent path serves: "/org/bluez/hci0/dev_AA" gives
                // "/org/bluez/hci0".
                d.adapter = path.substr(0, path.rfind('/'));
            }
            follow(d.name, propertyText(properties, "Name"), "Name");
            if (const auto v = propertyTexts(properties, "UUIDs")) {
                d.uuids.clear();
                for (const auto& text : *v) {
                    d.uuids.push_back({text, BluetoothUUID::parse(text)});
                }
            }
            follow(d.rssi, propertyInteger(properties, "RSSI"), "RSSI");
            follow(d.txPower, propertyInteger(properties, "TxPower"), "TxPower");
            if (const auto v = propertyBool(properties, "Connected")) {
                d.connected = *v;
            }
            if (const auto v = propertyBool(properties, "ServicesResolved")) {
                d.servicesResolved = *v;
            }
            MutexLock lock(mtuMutex_);
            // Adds the default of 23 for a new device only. This runs at every change of the
            // device, and plain assignment would undo a larger MTU learned from a characteristic
            // each time a new RSSI arrives.
            mtus_.try_emplace(path, kDefaultMtu);
        } else if (interface == kService) {
            auto& s = services_[path];
            if (const auto v = propertyText(properties, "Device")) {
                s.device = *v;
            }
            if (const auto v = propertyText(properties, "UUID")) {
                s.uuid = BluetoothUUID::parse(*v);
            }
            if (const auto v = propertyBool(properties, "Primary")) {
                s.primary = *v;
            }
        } else if (interface == kCharacteristic) {
            auto& c = characteristics_[path];
            if (const auto v = propertyText(properties, "Service")) {
                c.service = *v;
            }
            if (const auto v = propertyText(properties, "UUID")) {
                c.uuid = BluetoothUUID::parse(*v);
            }
            if (const auto v = propertyTexts(properties, "Flags")) {
                c.properties = propertiesOf(*v);
            }
            if (const auto v = propertyInteger(properties, "MTU")) {
                c.mtu = *v;
                // One ATT bearer per device: its characteristics share the
                // MTU.
                const auto s = services_.find(c.service);
                // When the service is not recorded, two parts are cut from the path instead:
                // ".../dev_AA/service0001/char0002" gives ".../dev_AA".
                const std::string device =
                    s != services_.end() ? s->second.device
                                         : path.substr(0, path.rfind('/', path.rfind('/') - 1));
                MutexLock lock(mtuMutex_);
                mtus_[device] = *v;
            } else if (gone("MTU")) {
                c.mtu.reset();
            }
        } else if (interface == kDescriptor) {
            auto& d = descriptors_[path];
            if (const auto v = propertyText(properties, "Characteristic")) {
                d.characteristic = *v;
            }
            if (const auto v = propertyText(properties, "UUID")) {
                d.uuid = BluetoothUUID::parse(*v);
            }
        }
    }

    // --- Scanning ------------------------------------------------------------

    void startDiscovery() {
        if (!conn_) {
            return;
        }
        // The filter is built in full each time, so nothing of an earlier scan's settings is
        // carried over from here.
        std::map<std::string, DBusArgument> filter{{"Transport", std::string("le")},
                                                   {"DuplicateData", scanDuplicates_}};
        if (scanServices_) {
            std::vector<std::string> uuids;
            for (const auto& u : *scanServices_) {
                // The full form in lower case: "FFE0" is sent as
                // "0000ffe0-0000-1000-8000-00805f9b34fb".
                uuids.push_back(lowerCase(u.fullString()));
            }
            filter["UUIDs"] = uuids;
        }
        // Sent before StartDiscovery, and also when discovery runs already, which is how a new
        // scan changes the filter of the one before.
        auto setFilter = conn_->methodCall(kBluez, adapter_, kAdapter, "SetDiscoveryFilter");
        setFilter.appendDictionary(filter);
        conn_->callAsync(setFilter, kBusTimeout, nullptr);
        if (discovering_) {
            return;
        }
        // Set before the reply comes, so that a scan requested meanwhile does not start discovery
        // twice. A refusal clears it again.
        discovering_ = true;
        auto start = conn_->methodCall(kBluez, adapter_, kAdapter, "StartDiscovery");
        conn_->callAsync(start, kBusTimeout, [this](DBusConnection::Result& r) {
            // InProgress: this connection's discovery runs already.
            if (r.error && r.error->name != "org.bluez.Error.InProgress") {
                SystemLog::write("Bluetooth LE: BlueZ did not start discovery: " + r.error->name +
                                 " " + r.error->message);
                discovering_ = false;
            }
        });
    }

    // One matching UUID is enough. With an empty list of services no device matches, and UUIDs
    // that did not parse match nothing.
    bool matchesScan(const Device& d) const {
        if (d.adapter != adapter_) {
            return false;
        }
        if (!scanServices_) {
            return true;
        }
        return std::any_of(d.uuids.begin(), d.uuids.end(),
                           [&](const AdvertisedUuid& u) { return wanted(scanServices_, u.uuid); });
    }

    void reportDiscovered(const std::string& path) MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        const auto it = devices_.find(path);
        // BlueZ merges the filters of all its clients: each device is
        // checked against this scan's own.
        if (!scanWanted_ || it == devices_.end() || !matchesScan(it->second)) {
            return;
        }
        // insert() says whether the path is new, so test and mark are one step. It follows the
        // filter test, so a device whose matching UUID arrives late can still be reported then.
        if (!scanDuplicates_ && !reportedThisScan_.insert(path).second) {
            return;
        }
        const Device& d = it->second;
        // BlueZ keeps LE devices one can connect to; it does not say more.
        AdvertisementData data = {{AdvertisementDataKey::IsConnectable, true}};
        if (d.name) {
            data[AdvertisementDataKey::LocalName] = *d.name;
        }
        if (!d.uuids.empty()) {
            auto uuids = nlohmann::json::array();
            for (const auto& u : d.uuids) {
                // A UUID that did not parse is passed on as BlueZ wrote it and not left out.
                uuids.push_back(u.uuid ? u.uuid->uuidString() : u.text);
            }
            data[AdvertisementDataKey::ServiceUUIDs] = uuids;
        }
        if (d.txPower) {
            data[AdvertisementDataKey::TxPowerLevel] = *d.txPower;
        }
        // 127: no RSSI known.
        const int rssi = static_cast<int>(d.rssi.value_or(127));
        emit([&](CentralEvents& e) { e.peripheralDiscovered(path, d.name, data, rssi); });
    }

    // --- Links -----------------------------------------------------------------

    Link* connectedLink(const std::string& id) {
        const auto it = links_.find(id);
        return it != links_.end() && it->second.connected && conn_ ? &it->second : nullptr;
    }

    // Also true while the link is still connecting, as the reply to Connect needs.
    bool linkIs(const std::string& id, std::uint64_t generation) const {
        const auto it = links_.find(id);
        return it != links_.end() && it->second.generation == generation;
    }

    // The device whose service holds `characteristic`; none when either is
    // unknown.
    const std::string* deviceOf(const std::string& characteristic) const {
        const auto c = characteristics_.find(characteristic);
        if (c == characteristics_.end()) {
            return nullptr;
        }
        const auto s = services_.find(c->second.service);
        return s == services_.end() ? nullptr : &s->second.device;
    }

    // An unknown characteristic, or one whose service is unknown, belongs to no device and gives
    // false.
    bool ownsCharacteristic(const std::string& id, const std::string& characteristic) const {
        const std::string* device = deviceOf(characteristic);
        return device && *device == id;
    }

    void onConnectReply(const std::string& id, std::uint64_t generation, DBusConnection::Result& r)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        if (!linkIs(id, generation)) {
            return;  // cancelled meanwhile, or BlueZ went away
        }
        // A device that is connected already, for example through another program, counts as a
        // success, and this central takes it as its own link.
        if (r.error && r.error->name != "org.bluez.Error.AlreadyConnected") {
            links_.erase(id);
            const auto error = mapError(*r.error, Operation::Connect);
            emit([&](CentralEvents& e) { e.peripheralFailedToConnect(id, error); });
            return;
        }
        links_[id].connected = true;
        // The reply comes once the link is up, whatever the property said.
        devices_[id].connected = true;
        emit([&](CentralEvents& e) { e.peripheralConnected(id); });
    }

    // Forgets what was under way on the link to `id`.
    void endLink(const std::string& id) {
        links_.erase(id);
        // Works through the characteristic and service records, so it has to run while they still
        // exist. Queued writes and pending reads go without an event of their own.
        std::erase_if(uses_,
                      [&](const auto& entry) { return ownsCharacteristic(id, entry.first); });
    }

    // The peripheral ended the link, or BlueZ lost it.
    void linkLost(const std::string& id) MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        endLink(id);
        emit([&](CentralEvents& e) {
            e.peripheralDisconnected(id,
                                     localError(kCentralPeripheralDisconnected,
                                                "The specified device has disconnected from us."));
        });
    }

    // Clears everything without looking at the object records, which forgetBluez() has already
    // emptied when this runs. Nothing is sent to BlueZ and no event is made for a single link.
    void dropLinks() {
        links_.clear();
        uses_.clear();
    }

    void reportServices(const std::string& id,
                        const std::optional<std::vector<BluetoothUUID>>& uuids)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        std::vector<ServiceInfo> found;
        for (const auto& [path, s] : services_) {
            // Secondary services are included, with the flag that tells them apart.
            if (s.device == id && s.uuid && wanted(uuids, s.uuid)) {
                found.push_back({path, *s.uuid, s.primary});
            }
        }
        emit([&](CentralEvents& e) { e.servicesDiscovered(id, found, std::nullopt); });
    }

    // --- Values ----------------------------------------------------------------

    void onValue(const std::string& characteristic, const Bytes& value)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        const std::string* device = deviceOf(characteristic);
        const auto use = uses_.find(characteristic);
        // A use record exists once this central has read, written or subscribed to the
        // characteristic. Without one, the change is the doing of another program.
        if (!device || device->empty() || !connectedLink(*device) || use == uses_.end()) {
            return;
        }
        const std::string id = *device;
        if (!use->second.notify && use->second.readsPending == 0) {
            return;  // another client's read
        }
        if (use->second.readsPending > 0) {
            // Tells onReadReply() that the value is out already. For one read: the count goes to
            // 1, the change is reported here, and the reply then adds no second report.
            use->second.valueWhileReading = true;
        }
        emit([&](CentralEvents& e) {
            e.characteristicValueUpdated(id, characteristic, value, std::nullopt);
        });
    }

    void onReadReply(const std::string& id, const std::string& characteristic,
                     std::uint64_t generation, DBusConnection::Result& r)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        if (!linkIs(id, generation)) {
            return;
        }
        auto& use = uses_[characteristic];
        // Kept at 0 or above: if the characteristic was removed and came back meanwhile, its
        // record is new and its count is 0 already.
        use.readsPending = std::max(0, use.readsPending - 1);
        // Read and reset in one step, so the mark does not carry over to the next read.
        const bool reported = std::exchange(use.valueWhileReading, false);
        // An error is reported even when a value change came during the read.
        if (r.error) {
            const auto error = mapError(*r.error, Operation::Read);
            emit([&](CentralEvents& e) {
                e.characteristicValueUpdated(id, characteristic, std::nullopt, error);
            });
            return;
        }
        Bytes value;
        // No change was signalled while the read was pending, so the value is taken from the
        // reply.
        if (!reported && r.reply.readBytes(value)) {
            emit([&](CentralEvents& e) {
                e.characteristicValueUpdated(id, characteristic, value, std::nullopt);
            });
        }
    }

    void pumpWrites(const std::string& id, const std::string& characteristic)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        auto& use = uses_[characteristic];
        // Returns while a piece is under way; its reply calls this again. Callers can therefore
        // call it after any change of the queue.
        if (use.writing || use.writes.empty()) {
            return;
        }
        auto& write = use.writes.front();
        const bool command = write.type == WriteType::WithoutResponse;
        auto call = conn_->methodCall(kBluez, characteristic, kCharacteristic, "WriteValue");
        // The piece is copied from the front and not removed yet; onWriteReply() removes it once
        // BlueZ has taken it.
        call.appendBytes(write.pieces.front());
        call.appendDictionary({{"type", std::string(command ? "command" : "request")}});
        const auto generation = write.generation;
        const bool sent = conn_->callAsync(call, kAttributeTimeout,
                                           [this, id, characteristic, generation](auto& r) {
                                               onWriteReply(id, characteristic, generation, r);
                                           });
        if (sent) {
            use.writing = true;
        } else {
            // finishWrite() drops this write and calls back here for the next, so on a dead
            // connection the queued writes fail one after the other until the queue is empty.
            finishWrite(id, characteristic,
                        DBusError{"org.freedesktop.DBus.Error.Disconnected", "not sent"});
        }
    }

    void onWriteReply(const std::string& id, const std::string& characteristic,
                      std::uint64_t generation, DBusConnection::Result& r)
        MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        if (!linkIs(id, generation)) {
            return;
        }
        auto& use = uses_[characteristic];
        // Cleared before anything else, since pumpWrites() does nothing while it is set.
        use.writing = false;
        // The characteristic was removed while the piece was under way, and its queue went with
        // it.
        if (use.writes.empty()) {
            return;
        }
        if (r.error) {
            finishWrite(id, characteristic, *r.error);
            return;
        }
        auto& write = use.writes.front();
        write.pieces.pop_front();
        if (write.pieces.empty()) {
            finishWrite(id, characteristic, std::nullopt);
            return;
        }
        // Sends the next piece of the same value. For pieces of 20, 20 and 10 bytes, the first two
        // replies come here and the third finishes the write.
        pumpWrites(id, characteristic);
    }

    // The front write is done (or failed: its other pieces are dropped, so
    // that the peripheral never gets a value with a hole); the next starts.
    void finishWrite(const std::string& id, const std::string& characteristic,
                     const std::optional<DBusError>& failure) MORVANE_EXCLUDES(mutex_, mtuMutex_) {
        auto& use = uses_[characteristic];
        // Needs a write at the front of the queue. Its type is copied because the next line
        // destroys it.
        const WriteType type = use.writes.front().type;
        use.writes.pop_front();
        std::optional<Error> error;
        if (failure) {
            error = mapError(*failure, Operation::Write);
            SystemLog::write("Bluetooth LE: a write failed: " + failure->name + " " +
                             failure->message);
        }
        // A value gives one event, however many pieces it had. A failed write without response
        // shows in the log alone.
        if (type == WriteType::WithResponse) {
            emit([&](CentralEvents& e) { e.characteristicWritten(id, characteristic, error); });
        }
        // No piece is under way here, after a success as after a failure, so the next queued write
        // can start.
        pumpWrites(id, characteristic);
    }

    const std::string address_;
    const std::string adapterName_;
    // Held until the end of run(), which releases it on the worker's thread.
    std::shared_ptr<CentralEvents> events_;
    const int wakeFd_;
    std::thread thread_;

    mutable Mutex mutex_;
    bool closing_ MORVANE_GUARDED_BY(mutex_) = false;
    std::deque<std::function<void(Worker&)>> tasks_ MORVANE_GUARDED_BY(mutex_);

    mutable Mutex mtuMutex_;
    // The ATT MTU of each device known.
    std::map<std::string, std::int64_t> mtus_ MORVANE_GUARDED_BY(mtuMutex_);

    // Everything below belongs to the worker's thread.
    std::unique_ptr<DBusConnection> conn_;
    SteadyClock::time_point retryAt_{};
    SteadyClock::duration retryDelay_ = kFirstRetry;
    // Stays true after the first success. It tells a bus that went away from one that was not
    // there at all.
    bool busUp_ = false;
    bool bluezUp_ = false;
    // Stays true too, and makes the same distinction for BlueZ on a working bus.
    bool bluezSeen_ = false;
    bool denied_ = false;
    bool synced_ = false;
    bool syncing_ = false;
    std::uint64_t syncGeneration_ = 0;

    std::map<std::string, bool> adapters_;  // path -> Powered
    // The object path of the adapter in use, empty when there is none.
    std::string adapter_;
    std::map<std::string, Device> devices_;
    std::map<std::string, Service> services_;
    std::map<std::string, Characteristic> characteristics_;
    std::map<std::string, Descriptor> descriptors_;

    // The state last reported, which may lag behind currentState() while that one is Unknown.
    CentralManagerState state_ = CentralManagerState::Unknown;
    bool stateReported_ = false;

    // What the layer asked for, while the flag below is what was asked of BlueZ. They part when
    // BlueZ refuses to start discovery.
    bool scanWanted_ = false;
    bool discovering_ = false;
    std::optional<std::vector<BluetoothUUID>> scanServices_;
    bool scanDuplicates_ = false;
    std::set<std::string> reportedThisScan_;

    // Keyed by device path. A link is here from the request to connect on, not just once it is up.
    std::map<std::string, Link> links_;
    std::uint64_t linkGeneration_ = 0;
    // Keyed by characteristic path. An entry appears with the first read, write or subscription
    // and goes with the link or the characteristic.
    std::map<std::string, Use> uses_;
};

BluezCentral::BluezCentral(std::string busAddress, std::string adapter,
                           std::shared_ptr<CentralEvents> events)
    : worker_(
          std::make_shared<Worker>(std::move(busAddress), std::move(adapter), std::move(events))) {
    // Starts once make_shared has returned, because the thread takes its own shared reference to
    // the worker. Events can arrive before this constructor ends.
    worker_->start();
}

BluezCentral::~BluezCentral() {
    // Waits for the thread, unless the central is destroyed from one of its own reports. No report
    // is under way once a waiting stop returns.
    worker_->stop();
}

void BluezCentral::scan(const std::optional<std::vector<BluetoothUUID>>& services,
                        bool allowDuplicates) {
    // The arguments are captured by value here and in the requests below, since the caller's
    // objects may be gone by the time the task runs.
    worker_->post([services, allowDuplicates](Worker& w) { w.scan(services, allowDuplicates); });
}

void BluezCentral::stopScan() {
    worker_->post([](Worker& w) { w.stopScan(); });
}

void BluezCentral::connect(const std::string& peripheralId) {
    worker_->post([peripheralId](Worker& w) { w.connect(peripheralId); });
}

void BluezCentral::cancelConnection(const std::string& peripheralId) {
    worker_->post([peripheralId](Worker& w) { w.cancelConnection(peripheralId); });
}

void BluezCentral::discoverServices(const std::string& peripheralId,
                                    const std::optional<std::vector<BluetoothUUID>>& uuids) {
    worker_->post([peripheralId, uuids](Worker& w) { w.discoverServices(peripheralId, uuids); });
}

void BluezCentral::discoverCharacteristics(const std::string& peripheralId,
                                           const std::string& serviceHandle,
                                           const std::optional<std::vector<BluetoothUUID>>& uuids) {
    worker_->post([peripheralId, serviceHandle, uuids](Worker& w) {
        w.discoverCharacteristics(peripheralId, serviceHandle, uuids);
    });
}

void BluezCentral::discoverDescriptors(const std::string& peripheralId,
                                       const std::string& characteristicHandle) {
    worker_->post([peripheralId, characteristicHandle](Worker& w) {
        w.discoverDescriptors(peripheralId, characteristicHandle);
    });
}

void BluezCentral::readCharacteristic(const std::string& peripheralId,
                                      const std::string& characteristicHandle) {
    worker_->post([peripheralId, characteristicHandle](Worker& w) {
        w.readCharacteristic(peripheralId, characteristicHandle);
    });
}

void BluezCentral::readDescriptor(const std::string& peripheralId,
                                  const std::string& descriptorHandle) {
    worker_->post([peripheralId, descriptorHandle](Worker& w) {
        w.readDescriptor(peripheralId, descriptorHandle);
    });
}

void BluezCentral::writeCharacteristic(const std::string& peripheralId,
                                       const std::string& characteristicHandle, const Bytes& value,
                                       WriteType type) {
    // Holds a full copy of the value, so the caller may reuse its buffer at once.
    worker_->post([peripheralId, characteristicHandle, value, type](Worker& w) {
        w.writeCharacteristic(peripheralId, characteristicHandle, value, type);
    });
}

void BluezCentral::setNotify(const std::string& peripheralId,
                             const std::string& characteristicHandle, bool enabled) {
    worker_->post([peripheralId, characteristicHandle, enabled](Worker& w) {
        w.setNotify(peripheralId, characteristicHandle, enabled);
    });
}

std::size_t BluezCentral::maximumWriteLength(const std::string& peripheralId,
                                             WriteType type) const {
    // Answered at once from the shared MTU table and not queued, so it may already see an MTU that
    // arrived after the caller's last event. It gives 0 for an unknown device.
    return worker_->writeLength(peripheralId, type);
}

void BluezCentral::close() {
    // The object stays usable afterwards: later requests are dropped without an event, and the
    // destructor's own stop finds nothing left to do.
    worker_->stop();
}

}  // namespace morvane::platform
