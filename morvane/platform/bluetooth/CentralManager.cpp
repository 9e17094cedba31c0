/*
 * Forwards each call on a central to a shared CentralCore, which keeps the scan state, the
 * delegate and the backend central. Scans also go straight to the backend, once the core has
 * recorded them; connects and cancels go through the core alone.
 */
#include "morvane/platform/bluetooth/CentralManager.h"

#include <utility>

#include "morvane/platform/bluetooth/CentralCore.h"

namespace morvane::platform {

std::shared_ptr<CentralManager> CentralManager::create(
    std::weak_ptr<CentralManagerDelegate> delegate, std::shared_ptr<DispatchQueue> queue,
    std::shared_ptr<BluetoothBackend> backend) {
    if (!backend) {
        backend = BluetoothBackend::installed();
    }
    auto core = std::make_shared<CentralCore>(std::move(queue));
    // The constructor is private, so std::make_shared cannot reach it. The manager must exist
    // before open(), which is handed both it and the backend.
    auto manager = std::shared_ptr<CentralManager>(new CentralManager(core));
    core->open(manager, std::move(delegate), *backend);
    return manager;
}

CentralManager::~CentralManager() {
    // The core is shared and may outlive this object, so it is closed here explicitly rather than
    // left to its own destructor.
    core_->close();
}

void CentralManager::setDelegate(std::weak_ptr<CentralManagerDelegate> delegate) {
    core_->setDelegate(std::move(delegate));
}

CentralManagerState CentralManager::state() const {
    return core_->state();
}

bool CentralManager::isScanning() const {
    return core_->isScanning();
}

void CentralManager::scanForPeripherals(const std::optional<std::vector<BluetoothUUID>>& services,
                                        const ScanOptions& options) {
    // A scan the core refuses never reaches the backend.
    if (!core_->beginScan()) {
        return;
    }
    if (const auto backend = core_->backend()) {
        backend->scan(services, options.allowDuplicates);
    }
}

void CentralManager::stopScan() {
    core_->endScan();
    if (const auto backend = core_->backend()) {
        backend->stopScan();
    }
}

void CentralManager::connect(const std::shared_ptr<Peripheral>& peripheral) {
    core_->connect(peripheral);
}

void CentralManager::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
    core_->cancelConnection(peripheral);
}

}  // namespace morvane::platform
