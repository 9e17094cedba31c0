#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble_simulator/SimulatedPeripheral.h"
#include "morvane/platform/bluetooth/BluetoothBackend.h"

namespace morvane::tools {

class SimulatedCentral;

// Everything a SimulatedBluetooth knows, under one mutex. Reports to the
// layer are collected under the mutex and made after it is released.
struct SimulatedWorld {
    using Report = std::function<void()>;

    struct Characteristic {
        std::string handle;
        platform::BluetoothUUID uuid;
        unsigned properties = 0;
        std::string service;
        Bytes readValue;
        bool subscribed = false;
        std::shared_ptr<SimulatedPeripheral::WriteHandler> writeHandler;
        std::vector<platform::DescriptorInfo> descriptors;
    };
    struct Service {
        std::string handle;
        platform::BluetoothUUID uuid;
        std::vector<std::string> characteristics;
    };
    struct PeripheralData {
        std::optional<std::string> name;
        platform::AdvertisementData advertisementData = platform::AdvertisementData::object();
        bool advertising = true;
        SimulatedPeripheral::Connect connect = SimulatedPeripheral::Connect::Succeed;
        std::vector<Service> services;
        std::map<std::string, Characteristic> characteristics;
        std::map<SimulatedPeripheral::Discovery, platform::Error> failNext;
        std::map<SimulatedPeripheral::Discovery, int> discoveries;
        std::weak_ptr<SimulatedCentral> connectedTo;
        std::vector<SimulatedPeripheral::Write> writes;
        std::vector<std::string> reads;
        int notificationsSent = 0;
        std::size_t maximumWriteLength = 20;
        int nextHandle = 1;
    };

    // The central's events when it is open; none after close. Needs mutex.
    std::shared_ptr<platform::CentralEvents> eventsOf(const std::shared_ptr<SimulatedCentral>& c);
    // Reports `id`'s discovery to every open scanning central. Needs mutex.
    void advertiseLocked(const std::string& id, std::vector<Report>& reports);
    // Drops the peripheral's connection and subscriptions. Needs mutex.
    static void disconnectLocked(PeripheralData& p);
    static void run(std::vector<Report>& reports) {
        for (auto& report : reports) {
            report();
        }
    }

    mutable std::mutex mutex;
    platform::CentralManagerState state = platform::CentralManagerState::PoweredOn;
    std::vector<std::string> order;
    std::map<std::string, PeripheralData> peripherals;
    std::vector<std::weak_ptr<SimulatedCentral>> centrals;
    int scanRequests = 0;
    int stopScanRequests = 0;
    std::vector<std::string> connectRequests;
};

// One central opened on a SimulatedBluetooth.
class SimulatedCentral final : public platform::CentralBackend,
                               public std::enable_shared_from_this<SimulatedCentral> {
  public:
    SimulatedCentral(std::shared_ptr<SimulatedWorld> world,
                     std::shared_ptr<platform::CentralEvents> events)
        : world_(std::move(world)), events_(std::move(events)) {}

    void scan(const std::optional<std::vector<platform::BluetoothUUID>>& services,
              bool allowDuplicates) override;
    void stopScan() override;
    void connect(const std::string& peripheralId) override;
    void cancelConnection(const std::string& peripheralId) override;
    void discoverServices(
        const std::string& peripheralId,
        const std::optional<std::vector<platform::BluetoothUUID>>& uuids) override;
    void discoverCharacteristics(
        const std::string& peripheralId, const std::string& serviceHandle,
        const std::optional<std::vector<platform::BluetoothUUID>>& uuids) override;
    void discoverDescriptors(const std::string& peripheralId,
                             const std::string& characteristicHandle) override;
    void readCharacteristic(const std::string& peripheralId,
                            const std::string& characteristicHandle) override;
    void readDescriptor(const std::string& peripheralId,
                        const std::string& descriptorHandle) override;
    void writeCharacteristic(const std::string& peripheralId,
                             const std::string& characteristicHandle, const Bytes& value,
                             platform::WriteType type) override;
    void setNotify(const std::string& peripheralId, const std::string& characteristicHandle,
                   bool enabled) override;
    std::size_t maximumWriteLength(const std::string& peripheralId,
                                   platform::WriteType type) const override;
    void close() override;

  private:
    friend struct SimulatedWorld;
    friend class SimulatedBluetooth;
    // The peripheral when it is connected to this central. Needs the mutex.
    SimulatedWorld::PeripheralData* connectedLocked(const std::string& peripheralId);
    // The connected peripheral and its characteristic `handle`: both none
    // when the peripheral is not connected to this central or has no such
    // characteristic. Needs the mutex.
    std::pair<SimulatedWorld::PeripheralData*, SimulatedWorld::Characteristic*>
    characteristicLocked(const std::string& peripheralId, const std::string& handle);

    const std::shared_ptr<SimulatedWorld> world_;
    // Guarded by the world's mutex.
    std::shared_ptr<platform::CentralEvents> events_;
    bool scanning_ = false;
};

}  // namespace morvane::tools
