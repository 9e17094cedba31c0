#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/bluetooth/BluetoothBackend.h"

namespace morvane::tools {

class SimulatedPeripheral;
struct SimulatedWorld;

// A Bluetooth stack that tests and the demo host script: the power state,
// the peripherals in range with what they advertise, their services and
// characteristics, how their connections go, and what centrals asked of
// them. Install it with platform::BluetoothBackend::install before the kit's
// first use (or hand it to CentralManager::create).
//
// Reports reach the layer on the thread of the call that causes them (a
// test's call, or the kit's request); the layer hands them to its queues.
// Peripherals in range are reported to a central at each of its scan
// requests while it is powered on, and at once when they start advertising
// during a scan.
class SimulatedBluetooth : public platform::BluetoothBackend {
  public:
    using State = platform::CentralManagerState;

    explicit SimulatedBluetooth(State initial = State::PoweredOn);
    ~SimulatedBluetooth() override;

    std::shared_ptr<platform::CentralBackend> openCentral(
        std::shared_ptr<platform::CentralEvents> events) override;

    // Reports the state to every open central. Any state but PoweredOn ends
    // scans and connections.
    void setState(State state);
    State state() const;

    // A peripheral in range, advertising `advertisementData` (see
    // platform::AdvertisementDataKey) under `name`.
    std::shared_ptr<SimulatedPeripheral> addPeripheral(
        const std::string& identifier, const std::optional<std::string>& name,
        const platform::AdvertisementData& advertisementData);
    // Advertisement data with the connectable flag and the local name.
    static platform::AdvertisementData advertising(bool connectable,
                                                   const std::optional<std::string>& name);

    // What the centrals asked.
    int scanRequests() const;
    int stopScanRequests() const;
    bool isScanning() const;
    // Peripheral identifiers, in order of the requests.
    std::vector<std::string> connectRequests() const;
    int openCentrals() const;

  private:
    std::shared_ptr<SimulatedWorld> world_;
};

}  // namespace morvane::tools
