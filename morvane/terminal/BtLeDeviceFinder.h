#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "morvane/platform/bluetooth/CentralManager.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/terminal/BtLeDevice.h"
#include "morvane/terminal/BtLeDeviceFinderProtocol.h"
#include "morvane/terminal/Device.h"

namespace morvane {

using CentralManagerState = platform::CentralManagerState;

// Finds pinpads that speak Bluetooth LE, connects to the one set up, finds
// its serial service and the two characteristics, and hands received values
// to the selected device. It is the delegate of its central (created with
// it, on the installed Bluetooth backend, reporting on the main queue) and
// of every peripheral a scan reports.
//
// A search scans every 5 s (the first scan 5 s after it starts) on the run
// loop of the thread that started it. Only connectable peripherals whose
// name holds "-" are listed, once per name; the list is never cleared.
class BtLeDeviceFinder : public platform::CentralManagerDelegate,
                         public platform::PeripheralDelegate {
  public:
    static constexpr auto SCAN_INTERVAL = std::chrono::seconds(5);

    // Created on first use, kept for the life of the process.
    static BtLeDeviceFinder& shared();

    BtLeDeviceFinder(const BtLeDeviceFinder&) = delete;
    BtLeDeviceFinder& operator=(const BtLeDeviceFinder&) = delete;

    void setDelegate(std::shared_ptr<BtLeDeviceFinderProtocol> delegate) MORVANE_EXCLUDES(mutex_);

    // Any state but PoweredOn tells the delegate that Bluetooth is off and
    // stops the search; PoweredOn starts nothing.
    void centralManagerDidUpdateState(platform::CentralManager& central)
        MORVANE_EXCLUDES(mutex_) override;
    void centralManagerDidUpdateState(CentralManagerState state) MORVANE_EXCLUDES(mutex_);
    void centralManagerDidDiscover(platform::CentralManager& central,
                                   const std::shared_ptr<platform::Peripheral>& peripheral,
                                   const platform::AdvertisementData& advertisementData, int rssi)
        MORVANE_EXCLUDES(mutex_) override;
    // Discovers the services and stops the search.
    void centralManagerDidConnect(platform::CentralManager& central,
                                  const std::shared_ptr<platform::Peripheral>& peripheral)
        MORVANE_EXCLUDES(mutex_) override;
    void peripheralDidDiscoverServices(const std::shared_ptr<platform::Peripheral>& peripheral,
                                       const std::optional<platform::Error>& error) override;
    // Builds the device that carries the characteristics, subscribes to the
    // read characteristic's values and hands the device to btLeDidConnect.
    void peripheralDidDiscoverCharacteristics(
        const std::shared_ptr<platform::Peripheral>& peripheral,
        const std::shared_ptr<platform::GattService>& service,
        const std::optional<platform::Error>& error) MORVANE_EXCLUDES(mutex_) override;
    void peripheralDidDiscoverDescriptors(
        const std::shared_ptr<platform::Peripheral>& peripheral,
        const std::shared_ptr<platform::GattCharacteristic>& characteristic,
        const std::optional<platform::Error>& error) override;
    // On the layer's value thread: a value without error goes to the
    // selected device when it is a BtLeDevice (which keeps only its own).
    void peripheralDidUpdateValue(
        const std::shared_ptr<platform::Peripheral>& peripheral,
        const std::shared_ptr<platform::GattCharacteristic>& characteristic,
        const std::optional<platform::Error>& error) MORVANE_EXCLUDES(mutex_) override;
    void peripheralDidUpdateDescriptorValue(
        const std::shared_ptr<platform::Peripheral>& peripheral,
        const std::shared_ptr<platform::GattDescriptor>& descriptor,
        const std::optional<platform::Error>& error) override;

    // Named after the peripheral; the manufacturer is the text before the
    // first "-", the serial number the text up to a second one.
    std::shared_ptr<BtLeDevice> createDevice(
        const std::shared_ptr<platform::Peripheral>& peripheral,
        const std::optional<BtLeDevice::Characteristics>& characteristics) MORVANE_EXCLUDES(mutex_);
    // The pinpads found so far, in order of discovery.
    std::vector<std::shared_ptr<Device>> getDevicesList() const MORVANE_EXCLUDES(mutex_);
    // Starts the 5 s scan timer unless a search is under way.
    void startScan() MORVANE_EXCLUDES(mutex_);
    // Stops the search; the list keeps its entries.
    void stopScan() MORVANE_EXCLUDES(mutex_);

    // Tests only: stops the search, empties the list and opens a new
    // central on the backend installed now. The delegate stays.
    void resetForTesting() MORVANE_EXCLUDES(mutex_);

  private:
    BtLeDeviceFinder();
    std::shared_ptr<BtLeDeviceFinderProtocol> delegate() const MORVANE_EXCLUDES(mutex_);
    std::shared_ptr<platform::CentralManager> centralManager() const MORVANE_EXCLUDES(mutex_);

    // A reference that the layer holds weakly; the finder is never destroyed.
    const std::shared_ptr<BtLeDeviceFinder> self_;
    mutable platform::Mutex mutex_;
    std::shared_ptr<platform::CentralManager> centralManager_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<platform::RunLoop::Timer> timer_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<platform::Peripheral> peripheral_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<BtLeDeviceFinderProtocol> delegate_ MORVANE_GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<Device>> devicesList_ MORVANE_GUARDED_BY(mutex_);
};

}  // namespace morvane
