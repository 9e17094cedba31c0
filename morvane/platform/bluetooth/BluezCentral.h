#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/bluetooth/BluetoothBackend.h"

namespace morvane::platform {

// One central on BlueZ: a connection of its own to the bus BlueZ is on
// (BlueZ keeps discovery and notification sessions per connection) and a
// thread of its own that does all the D-Bus work, so that no call of the
// layer waits for the bus. Internal to BluezBackend.
//
// Peripherals are named by their Device1 object path, attributes by their
// GATT object paths. The state follows the chosen adapter: PoweredOn or
// PoweredOff with its Powered property; Unsupported without a bus, BlueZ
// or an adapter; Unauthorized when the bus refuses BlueZ to this user;
// Resetting while BlueZ, or the bus, is gone after it was there (it is
// waited for and taken up again when it comes back). Any state but
// PoweredOn ends the scan and every connection without a report of its own.
class BluezCentral final : public CentralBackend {
  public:
    // `busAddress` empty: the system bus. `adapter` empty: the first one
    // BlueZ lists ("hci0" names /org/bluez/hci0).
    BluezCentral(std::string busAddress, std::string adapter,
                 std::shared_ptr<CentralEvents> events);
    ~BluezCentral() override;
    BluezCentral(const BluezCentral&) = delete;
    BluezCentral& operator=(const BluezCentral&) = delete;

    void scan(const std::optional<std::vector<BluetoothUUID>>& services,
              bool allowDuplicates) override;
    void stopScan() override;
    void connect(const std::string& peripheralId) override;
    void cancelConnection(const std::string& peripheralId) override;
    void discoverServices(const std::string& peripheralId,
                          const std::optional<std::vector<BluetoothUUID>>& uuids) override;
    void discoverCharacteristics(const std::string& peripheralId, const std::string& serviceHandle,
                                 const std::optional<std::vector<BluetoothUUID>>& uuids) override;
    void discoverDescriptors(const std::string& peripheralId,
                             const std::string& characteristicHandle) override;
    void readCharacteristic(const std::string& peripheralId,
                            const std::string& characteristicHandle) override;
    void readDescriptor(const std::string& peripheralId,
                        const std::string& descriptorHandle) override;
    void writeCharacteristic(const std::string& peripheralId,
                             const std::string& characteristicHandle, const Bytes& value,
                             WriteType type) override;
    void setNotify(const std::string& peripheralId, const std::string& characteristicHandle,
                   bool enabled) override;
    std::size_t maximumWriteLength(const std::string& peripheralId, WriteType type) const override;
    void close() override;

  private:
    class Worker;
    const std::shared_ptr<Worker> worker_;
};

}  // namespace morvane::platform
