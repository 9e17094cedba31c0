#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/RunLoop.h"
#include "terminal/BtLeDeviceFinderProtocol.h"
#include "terminal/Device.h"

namespace morvane {

// The states a Bluetooth LE central reports.
enum class CentralManagerState : int {
    Unknown = 0,
    Resetting = 1,
    Unsupported = 2,
    Unauthorized = 3,
    PoweredOff = 4,
    PoweredOn = 5,
};

// Finds pinpads that speak Bluetooth LE. A search scans every 5 s (the first
// scan 5 s after it starts) on the run loop of the thread that started it.
// This build has no Bluetooth: its central reports the state Unsupported
// once, on the main queue, after creation, and its scans find nothing.
class BtLeDeviceFinder {
  public:
    static constexpr auto SCAN_INTERVAL = std::chrono::seconds(5);

    static BtLeDeviceFinder& shared();

    BtLeDeviceFinder(const BtLeDeviceFinder&) = delete;
    BtLeDeviceFinder& operator=(const BtLeDeviceFinder&) = delete;

    void setDelegate(std::shared_ptr<BtLeDeviceFinderProtocol> delegate);
    // The central's state report (on the main queue). Any state but
    // PoweredOn tells the delegate that Bluetooth is off and stops the search.
    void centralManagerDidUpdateState(CentralManagerState state);
    // The pinpads found so far, in order of discovery.
    std::vector<std::shared_ptr<Device>> getDevicesList() const;
    // Starts the 5 s scan timer unless a search is under way.
    void startScan();
    // Stops the search; the list keeps its entries.
    void stopScan();

  private:
    BtLeDeviceFinder();
    std::shared_ptr<BtLeDeviceFinderProtocol> delegate() const;

    class Central;
    std::shared_ptr<Central> centralManager_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::RunLoop::Timer> timer_;
    std::shared_ptr<BtLeDeviceFinderProtocol> delegate_;
    std::vector<std::shared_ptr<Device>> devicesList_;
};

}  // namespace morvane
