#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "morvane/platform/bluetooth/BluetoothBackend.h"
#include "morvane/platform/bluetooth/BluetoothUUID.h"
#include "morvane/platform/bluetooth/GattCharacteristic.h"
#include "morvane/platform/bluetooth/GattDescriptor.h"
#include "morvane/platform/bluetooth/GattService.h"
#include "morvane/platform/bluetooth/Peripheral.h"
#include "morvane/platform/core/Error.h"
#include "morvane/platform/runloop/DispatchQueue.h"

namespace morvane::platform {

class CentralCore;
class CentralManager;

// What a central reports to its delegate, on the central's delegate queue.
// All methods but the state report do nothing by default.
class CentralManagerDelegate {
  public:
    virtual ~CentralManagerDelegate() = default;

    // Once soon after the central is created, then on every change.
    virtual void centralManagerDidUpdateState(CentralManager& central) = 0;
    virtual void centralManagerDidDiscover(CentralManager&, const std::shared_ptr<Peripheral>&,
                                           const AdvertisementData&, int /*rssi*/) {}
    virtual void centralManagerDidConnect(CentralManager&, const std::shared_ptr<Peripheral>&) {}
    virtual void centralManagerDidFailToConnect(CentralManager&, const std::shared_ptr<Peripheral>&,
                                                const std::optional<Error>&) {}
    virtual void centralManagerDidDisconnect(CentralManager&, const std::shared_ptr<Peripheral>&,
                                             const std::optional<Error>&) {}
};

struct ScanOptions {
    // Report a peripheral at every advertisement, not once per scan.
    bool allowDuplicates = false;
};

// A Bluetooth LE central: scans for peripherals and connects to them, on the
// installed BluetoothBackend. Any thread may call it. Delegates are held
// weakly. Scan and connect requests made while the state is not PoweredOn
// are ignored; a state other than PoweredOn ends the scan and every
// connection.
class CentralManager {
  public:
    // Delegate calls go to `queue` (the main queue when none), except the
    // peripherals' value updates (PeripheralDelegate). `backend`: the
    // installed one when none.
    static std::shared_ptr<CentralManager> create(
        std::weak_ptr<CentralManagerDelegate> delegate,
        std::shared_ptr<DispatchQueue> queue = nullptr,
        std::shared_ptr<BluetoothBackend> backend = nullptr);
    // Closes the backend's central; reports still queued are dropped.
    ~CentralManager();
    CentralManager(const CentralManager&) = delete;
    CentralManager& operator=(const CentralManager&) = delete;

    void setDelegate(std::weak_ptr<CentralManagerDelegate> delegate);
    CentralManagerState state() const;
    bool isScanning() const;

    // `services` none: every peripheral.
    void scanForPeripherals(const std::optional<std::vector<BluetoothUUID>>& services,
                            const ScanOptions& options = {});
    void stopScan();
    void connect(const std::shared_ptr<Peripheral>& peripheral);
    void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral);

  private:
    explicit CentralManager(std::shared_ptr<CentralCore> core) : core_(std::move(core)) {}
    const std::shared_ptr<CentralCore> core_;
};

}  // namespace morvane::platform
