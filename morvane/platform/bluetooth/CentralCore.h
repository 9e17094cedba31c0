#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/bluetooth/BluetoothBackend.h"
#include "morvane/platform/core/Mutex.h"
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
              BluetoothBackend& backend) MORVANE_EXCLUDES(mutex_);
    void close() MORVANE_EXCLUDES(mutex_);
    void setDelegate(std::weak_ptr<CentralManagerDelegate> delegate) MORVANE_EXCLUDES(mutex_);
    // None once closed.
    std::shared_ptr<CentralBackend> backend() const MORVANE_EXCLUDES(mutex_);

    CentralManagerState state() const MORVANE_EXCLUDES(mutex_);
    bool isScanning() const MORVANE_EXCLUDES(mutex_);
    // Marks the scan as running; false (and nothing marked) unless powered on.
    bool beginScan() MORVANE_EXCLUDES(mutex_);
    void endScan() MORVANE_EXCLUDES(mutex_);
    bool isPoweredOn() const MORVANE_EXCLUDES(mutex_);
    // Ignored for a peripheral of another central, or unless powered on.
    void connect(const std::shared_ptr<Peripheral>& peripheral) MORVANE_EXCLUDES(mutex_);
    void cancelConnection(const std::shared_ptr<Peripheral>& peripheral) MORVANE_EXCLUDES(mutex_);

    // CentralEvents.
    void stateChanged(CentralManagerState state) MORVANE_EXCLUDES(mutex_) override;
    void peripheralDiscovered(const std::string& peripheralId,
                              const std::optional<std::string>& name,
                              const AdvertisementData& advertisementData, int rssi)
        MORVANE_EXCLUDES(mutex_) override;
    void peripheralNameChanged(const std::string& peripheralId,
                               const std::optional<std::string>& name)
        MORVANE_EXCLUDES(mutex_) override;
    void peripheralConnected(const std::string& peripheralId) MORVANE_EXCLUDES(mutex_) override;
    void peripheralFailedToConnect(const std::string& peripheralId, const Error& error)
        MORVANE_EXCLUDES(mutex_) override;
    void peripheralDisconnected(const std::string& peripheralId, const std::optional<Error>& error)
        MORVANE_EXCLUDES(mutex_) override;
    void servicesDiscovered(const std::string& peripheralId,
                            const std::vector<ServiceInfo>& services,
                            const std::optional<Error>& error) MORVANE_EXCLUDES(mutex_) override;
    void characteristicsDiscovered(const std::string& peripheralId,
                                   const std::string& serviceHandle,
                                   const std::vector<CharacteristicInfo>& characteristics,
                                   const std::optional<Error>& error)
        MORVANE_EXCLUDES(mutex_) override;
    void descriptorsDiscovered(const std::string& peripheralId,
                               const std::string& characteristicHandle,
                               const std::vector<DescriptorInfo>& descriptors,
                               const std::optional<Error>& error) MORVANE_EXCLUDES(mutex_) override;
    void characteristicValueUpdated(const std::string& peripheralId,
                                    const std::string& characteristicHandle,
                                    const std::optional<Bytes>& value,
                                    const std::optional<Error>& error)
        MORVANE_EXCLUDES(mutex_) override;
    void descriptorValueUpdated(const std::string& peripheralId,
                                const std::string& descriptorHandle,
                                const std::optional<Bytes>& value,
                                const std::optional<Error>& error)
        MORVANE_EXCLUDES(mutex_) override;
    void characteristicWritten(const std::string& peripheralId,
                               const std::string& characteristicHandle,
                               const std::optional<Error>& error) MORVANE_EXCLUDES(mutex_) override;
    void notificationStateUpdated(const std::string& peripheralId,
                                  const std::string& characteristicHandle, bool isNotifying,
                                  const std::optional<Error>& error)
        MORVANE_EXCLUDES(mutex_) override;

  private:
    using CentralCall = std::function<void(CentralManager&, CentralManagerDelegate&)>;
    using PeripheralCall = std::function<void(PeripheralDelegate&)>;

    // The peripheral known under `id`, made when `create` and unknown.
    std::shared_ptr<Peripheral> peripheral(const std::string& id, bool create)
        MORVANE_EXCLUDES(mutex_);
    void toCentralDelegate(CentralCall call) MORVANE_EXCLUDES(mutex_);
    void toPeripheralDelegate(DispatchQueue& queue, std::shared_ptr<Peripheral> peripheral,
                              std::function<void()> before, PeripheralCall call)
        MORVANE_EXCLUDES(mutex_);
    static void markDisconnected(Peripheral& peripheral);

    const std::shared_ptr<DispatchQueue> queue_;
    const std::shared_ptr<DispatchQueue> valueQueue_;

    mutable Mutex mutex_;
    bool closed_ MORVANE_GUARDED_BY(mutex_) = false;
    std::weak_ptr<CentralManager> manager_ MORVANE_GUARDED_BY(mutex_);
    std::weak_ptr<CentralManagerDelegate> delegate_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<CentralBackend> backend_ MORVANE_GUARDED_BY(mutex_);
    CentralManagerState state_ MORVANE_GUARDED_BY(mutex_) = CentralManagerState::Unknown;
    bool stateReported_ MORVANE_GUARDED_BY(mutex_) = false;
    bool scanning_ MORVANE_GUARDED_BY(mutex_) = false;
    std::map<std::string, std::weak_ptr<Peripheral>> peripherals_ MORVANE_GUARDED_BY(mutex_);
};

}  // namespace morvane::platform
