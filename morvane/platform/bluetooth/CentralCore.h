#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/bluetooth/BluetoothBackend.h"
#include "morvane/platform/runloop/DispatchQueue.h"

namespace morvane::platform {

class CentralManager;
class CentralManagerDelegate;
class GattCharacteristic;
class GattDescriptor;
class GattService;
class Peripheral;
class PeripheralDelegate;

// The inside of one CentralManager: the events sink that its backend
// reports to, the record of its peripherals and their attributes, and the
// hand-over of each report to the delegates' queues. Internal to the layer.
//
// Reports are recorded on the reporting thread; the state is recorded on the
// delegate queue, just before the delegate hears of it, so that a delegate
// reads the state it is told about. Characteristic values are set on the
// value queue just before each value update is delivered. No lock is held
// while a backend or a delegate is called.
class CentralCore final : public CentralEvents, public std::enable_shared_from_this<CentralCore> {
  public:
    explicit CentralCore(std::shared_ptr<DispatchQueue> queue);

    void open(std::weak_ptr<CentralManager> manager, std::weak_ptr<CentralManagerDelegate> delegate,
              BluetoothBackend& backend);
    void close();
    void setDelegate(std::weak_ptr<CentralManagerDelegate> delegate);
    // None once closed.
    std::shared_ptr<CentralBackend> backend() const;

    CentralManagerState state() const;
    bool isScanning() const;
    // Marks the scan as running; false (and nothing marked) unless powered on.
    bool beginScan();
    void endScan();
    bool isPoweredOn() const;
    // Ignored for a peripheral of another central, or unless powered on.
    void connect(const std::shared_ptr<Peripheral>& peripheral);
    void cancelConnection(const std::shared_ptr<Peripheral>& peripheral);

    // CentralEvents.
    void stateChanged(CentralManagerState state) override;
    void peripheralDiscovered(const std::string& peripheralId,
                              const std::optional<std::string>& name,
                              const AdvertisementData& advertisementData, int rssi) override;
    void peripheralNameChanged(const std::string& peripheralId,
                               const std::optional<std::string>& name) override;
    void peripheralConnected(const std::string& peripheralId) override;
    void peripheralFailedToConnect(const std::string& peripheralId, const Error& error) override;
    void peripheralDisconnected(const std::string& peripheralId,
                                const std::optional<Error>& error) override;
    void servicesDiscovered(const std::string& peripheralId,
                            const std::vector<ServiceInfo>& services,
                            const std::optional<Error>& error) override;
    void characteristicsDiscovered(const std::string& peripheralId,
                                   const std::string& serviceHandle,
                                   const std::vector<CharacteristicInfo>& characteristics,
                                   const std::optional<Error>& error) override;
    void descriptorsDiscovered(const std::string& peripheralId,
                               const std::string& characteristicHandle,
                               const std::vector<DescriptorInfo>& descriptors,
                               const std::optional<Error>& error) override;
    void characteristicValueUpdated(const std::string& peripheralId,
                                    const std::string& characteristicHandle,
                                    const std::optional<Bytes>& value,
                                    const std::optional<Error>& error) override;
    void descriptorValueUpdated(const std::string& peripheralId,
                                const std::string& descriptorHandle,
                                const std::optional<Bytes>& value,
                                const std::optional<Error>& error) override;
    void characteristicWritten(const std::string& peripheralId,
                               const std::string& characteristicHandle,
                               const std::optional<Error>& error) override;
    void notificationStateUpdated(const std::string& peripheralId,
                                  const std::string& characteristicHandle, bool isNotifying,
                                  const std::optional<Error>& error) override;

  private:
    using CentralCall = std::function<void(CentralManager&, CentralManagerDelegate&)>;
    using PeripheralCall = std::function<void(PeripheralDelegate&)>;

    // The peripheral known under `id`, made when `create` and unknown.
    std::shared_ptr<Peripheral> peripheral(const std::string& id, bool create);
    void toCentralDelegate(CentralCall call);
    void toPeripheralDelegate(DispatchQueue& queue, std::shared_ptr<Peripheral> peripheral,
                              std::function<void()> before, PeripheralCall call);
    static void markDisconnected(Peripheral& peripheral);

    const std::shared_ptr<DispatchQueue> queue_;
    const std::shared_ptr<DispatchQueue> valueQueue_;

    mutable std::mutex mutex_;
    bool closed_ = false;
    std::weak_ptr<CentralManager> manager_;
    std::weak_ptr<CentralManagerDelegate> delegate_;
    std::shared_ptr<CentralBackend> backend_;
    CentralManagerState state_ = CentralManagerState::Unknown;
    bool stateReported_ = false;
    bool scanning_ = false;
    std::map<std::string, std::weak_ptr<Peripheral>> peripherals_;
};

}  // namespace morvane::platform
