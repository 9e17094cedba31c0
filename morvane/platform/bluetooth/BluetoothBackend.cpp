#include "morvane/platform/bluetooth/BluetoothBackend.h"

#include <utility>

#include "morvane/platform/bluetooth/BluezBackend.h"
#include "morvane/platform/core/Mutex.h"

namespace morvane::platform {

namespace {

// The central of a host without Bluetooth: it reports Unsupported once and
// does nothing else.
class UnsupportedCentral final : public CentralBackend {
  public:
    void scan(const std::optional<std::vector<BluetoothUUID>>&, bool) override {}
    void stopScan() override {}
    void connect(const std::string&) override {}
    void cancelConnection(const std::string&) override {}
    void discoverServices(const std::string&,
                          const std::optional<std::vector<BluetoothUUID>>&) override {}
    void discoverCharacteristics(const std::string&, const std::string&,
                                 const std::optional<std::vector<BluetoothUUID>>&) override {}
    void discoverDescriptors(const std::string&, const std::string&) override {}
    void readCharacteristic(const std::string&, const std::string&) override {}
    void readDescriptor(const std::string&, const std::string&) override {}
    void writeCharacteristic(const std::string&, const std::string&, const Bytes&,
                             WriteType) override {}
    void setNotify(const std::string&, const std::string&, bool) override {}
    std::size_t maximumWriteLength(const std::string&, WriteType) const override { return 0; }
    void close() override {}
};

class UnsupportedBackend final : public BluetoothBackend {
  public:
    std::shared_ptr<CentralBackend> openCentral(std::shared_ptr<CentralEvents> events) override {
        events->stateChanged(CentralManagerState::Unsupported);
        return std::make_shared<UnsupportedCentral>();
    }
};

// What the host installed; none: the default.
struct BackendSlot {
    Mutex mutex;
    std::shared_ptr<BluetoothBackend> backend MORVANE_GUARDED_BY(mutex);
};

BackendSlot& slot() {
    // Never destroyed: centrals may be created during static destruction.
    static BackendSlot* const instance = new BackendSlot{};
    return *instance;
}

// BlueZ on the system bus when it is there, else unsupported: looked at
// once, when first needed (a host that installs its own never pays for it).
std::shared_ptr<BluetoothBackend> systemDefault() {
    static const auto* const backend =
        new std::shared_ptr<BluetoothBackend>(BluezBackend::forBus(""));
    return *backend;
}

}  // namespace

std::shared_ptr<BluetoothBackend> BluetoothBackend::unsupported() {
    static const auto* const backend =
        new std::shared_ptr<BluetoothBackend>(std::make_shared<UnsupportedBackend>());
    return *backend;
}

void BluetoothBackend::install(std::shared_ptr<BluetoothBackend> backend) {
    std::shared_ptr<BluetoothBackend> previous;
    auto& s = slot();
    MutexLock lock(s.mutex);
    previous = std::exchange(s.backend, std::move(backend));
    // `previous` may be the last reference: it goes after the lock (declared
    // before the guard, so destroyed after it).
}

std::shared_ptr<BluetoothBackend> BluetoothBackend::installed() {
    std::shared_ptr<BluetoothBackend> backend;
    {
        auto& s = slot();
        MutexLock lock(s.mutex);
        backend = s.backend;
    }
    return backend ? backend : systemDefault();
}

}  // namespace morvane::platform
