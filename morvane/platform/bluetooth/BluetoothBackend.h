#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/Export.h"
#include "morvane/platform/bluetooth/BluetoothUUID.h"
#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/core/Error.h"

namespace morvane::platform {

// The states a Bluetooth LE central reports, with the platform's raw values.
enum class CentralManagerState : int {
    Unknown = 0,
    Resetting = 1,
    Unsupported = 2,
    Unauthorized = 3,
    PoweredOff = 4,
    PoweredOn = 5,
};

enum class PeripheralState : int { Disconnected = 0, Connecting = 1, Connected = 2 };

// How a characteristic value is written. Raw values as the platform's.
enum class WriteType : int { WithResponse = 0, WithoutResponse = 1 };

// Characteristic property bits, as the platform's.
enum CharacteristicProperty : unsigned {
    Broadcast = 0x01,
    Read = 0x02,
    WriteWithoutResponse = 0x04,
    Write = 0x08,
    Notify = 0x10,
    Indicate = 0x20,
    AuthenticatedSignedWrites = 0x40,
    ExtendedProperties = 0x80,
};

// What a peripheral advertises: a JSON object under the platform's keys
// (AdvertisementDataKey); a key may be missing, or hold a value of another
// type than the usual one.
using AdvertisementData = nlohmann::json;

struct AdvertisementDataKey {
    static constexpr const char* IsConnectable = "kCBAdvDataIsConnectable";  // Boolean
    static constexpr const char* LocalName = "kCBAdvDataLocalName";          // text
    static constexpr const char* ServiceUUIDs = "kCBAdvDataServiceUUIDs";    // list of texts
    static constexpr const char* TxPowerLevel = "kCBAdvDataTxPowerLevel";    // number
};

// Error domains of the layer's errors.
struct BluetoothErrorDomain {
    static constexpr const char* Central = "CBErrorDomain";
    static constexpr const char* Attribute = "CBATTErrorDomain";
};

// What a stack reports of one attribute. `handle` names the attribute within
// its peripheral for the life of the connection (a BlueZ backend may use the
// D-Bus object path); several attributes may share one UUID.
struct ServiceInfo {
    std::string handle;
    BluetoothUUID uuid;
    bool isPrimary = true;
};
struct CharacteristicInfo {
    std::string handle;
    BluetoothUUID uuid;
    unsigned properties = 0;  // CharacteristicProperty bits
};
struct DescriptorInfo {
    std::string handle;
    BluetoothUUID uuid;
};

// What a backend reports to the layer about one central. Every call may come
// from any thread, also from inside a CentralBackend call; the layer only
// records the report there and hands the delegate call to its queues.
// Peripherals are named by the identifier the backend gave at discovery.
class MORVANE_EXPORT CentralEvents {
  public:
    virtual ~CentralEvents() = default;

    // Reported once soon after the central opens, then on every change.
    virtual void stateChanged(CentralManagerState state) = 0;
    virtual void peripheralDiscovered(const std::string& peripheralId,
                                      const std::optional<std::string>& name,
                                      const AdvertisementData& advertisementData, int rssi) = 0;
    virtual void peripheralNameChanged(const std::string& peripheralId,
                                       const std::optional<std::string>& name) = 0;
    virtual void peripheralConnected(const std::string& peripheralId) = 0;
    virtual void peripheralFailedToConnect(const std::string& peripheralId, const Error& error) = 0;
    virtual void peripheralDisconnected(const std::string& peripheralId,
                                        const std::optional<Error>& error) = 0;
    virtual void servicesDiscovered(const std::string& peripheralId,
                                    const std::vector<ServiceInfo>& services,
                                    const std::optional<Error>& error) = 0;
    virtual void characteristicsDiscovered(const std::string& peripheralId,
                                           const std::string& serviceHandle,
                                           const std::vector<CharacteristicInfo>& characteristics,
                                           const std::optional<Error>& error) = 0;
    virtual void descriptorsDiscovered(const std::string& peripheralId,
                                       const std::string& characteristicHandle,
                                       const std::vector<DescriptorInfo>& descriptors,
                                       const std::optional<Error>& error) = 0;
    // A read answer or a notification. Reports of one peripheral must come
    // in the order the stack received them.
    virtual void characteristicValueUpdated(const std::string& peripheralId,
                                            const std::string& characteristicHandle,
                                            const std::optional<Bytes>& value,
                                            const std::optional<Error>& error) = 0;
    virtual void descriptorValueUpdated(const std::string& peripheralId,
                                        const std::string& descriptorHandle,
                                        const std::optional<Bytes>& value,
                                        const std::optional<Error>& error) = 0;
    // The answer to a write with response.
    virtual void characteristicWritten(const std::string& peripheralId,
                                       const std::string& characteristicHandle,
                                       const std::optional<Error>& error) = 0;
    virtual void notificationStateUpdated(const std::string& peripheralId,
                                          const std::string& characteristicHandle, bool isNotifying,
                                          const std::optional<Error>& error) = 0;
};

// One central of a Bluetooth stack, as the layer drives it. Calls come from
// any thread, never with a lock of the layer held, and return without
// waiting for the radio; outcomes come back through CentralEvents.
class MORVANE_EXPORT CentralBackend {
  public:
    virtual ~CentralBackend() = default;

    // `services` none: every peripheral.
    virtual void scan(const std::optional<std::vector<BluetoothUUID>>& services,
                      bool allowDuplicates) = 0;
    virtual void stopScan() = 0;
    virtual void connect(const std::string& peripheralId) = 0;
    virtual void cancelConnection(const std::string& peripheralId) = 0;
    // `uuids` none: all of them.
    virtual void discoverServices(const std::string& peripheralId,
                                  const std::optional<std::vector<BluetoothUUID>>& uuids) = 0;
    virtual void discoverCharacteristics(
        const std::string& peripheralId, const std::string& serviceHandle,
        const std::optional<std::vector<BluetoothUUID>>& uuids) = 0;
    virtual void discoverDescriptors(const std::string& peripheralId,
                                     const std::string& characteristicHandle) = 0;
    virtual void readCharacteristic(const std::string& peripheralId,
                                    const std::string& characteristicHandle) = 0;
    virtual void readDescriptor(const std::string& peripheralId,
                                const std::string& descriptorHandle) = 0;
    // `value` is handed over whole, however long: a backend whose link takes
    // at most maximumWriteLength bytes per write splits it into writes of
    // that size, in order.
    virtual void writeCharacteristic(const std::string& peripheralId,
                                     const std::string& characteristicHandle, const Bytes& value,
                                     WriteType type) = 0;
    virtual void setNotify(const std::string& peripheralId, const std::string& characteristicHandle,
                           bool enabled) = 0;
    // The most bytes that one write of this type carries on the peripheral's
    // link (the ATT MTU less 3 for a write without response).
    virtual std::size_t maximumWriteLength(const std::string& peripheralId,
                                           WriteType type) const = 0;
    // No event is reported after this returns. Called once, when the layer's
    // central goes away.
    virtual void close() = 0;
};

// A Bluetooth stack. The default, chosen once at its first use, is BlueZ
// (BluezBackend) when the system bus and BlueZ's service are there, else one
// that reports Bluetooth as unsupported and finds nothing (with one line to
// the system log saying why). A host may install its own before the kit's
// first use: the pinpad search opens its one central when DevicesManager is
// first used, and keeps it for the life of the process.
//
// Threads: install and installed may be called from any thread; openCentral
// is called on the thread that creates a central (for the pinpad search,
// the one that first uses DevicesManager). Ownership: the installed backend
// is held until another is installed; each central holds the backend's
// central it opened until it closes it.
class MORVANE_EXPORT BluetoothBackend {
  public:
    virtual ~BluetoothBackend() = default;

    // Opens a central that reports to `events` until it is closed. The
    // backend may keep `events` until close() has returned, and may report
    // from inside this call.
    virtual std::shared_ptr<CentralBackend> openCentral(std::shared_ptr<CentralEvents> events) = 0;

    // The backend that centrals created from now on use; nullptr restores
    // the default. Centrals already open keep theirs.
    static void install(std::shared_ptr<BluetoothBackend> backend);
    static std::shared_ptr<BluetoothBackend> installed();
    // The backend of a host without Bluetooth.
    static std::shared_ptr<BluetoothBackend> unsupported();
};

}  // namespace morvane::platform
