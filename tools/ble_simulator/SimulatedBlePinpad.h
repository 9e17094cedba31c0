#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "ble_simulator/SimulatedBluetooth.h"
#include "ble_simulator/SimulatedPeripheral.h"
#include "pinpad_simulator/PinpadRelay.h"

namespace morvane::tools {

// A PinpadSimulator behind the serial service of a simulated peripheral:
// each write to the write characteristic goes to the pinpad as it stands;
// what the pinpad sends comes back as notifications of the read
// characteristic (the kit subscribes to them), in values of at most
// `valueLength` bytes, as a link with a small MTU splits them. Bytes sent
// while nobody subscribed are lost, as over the air. A `readable` read
// characteristic also answers read requests, with the last value it sent.
//
// A thread of its own carries the pinpad's bytes to the peripheral; the
// destructor stops it.
class SimulatedBlePinpad : public PinpadRelay {
  public:
    SimulatedBlePinpad(SimulatedBluetooth& bluetooth, const std::string& identifier,
                       const std::string& name, std::size_t valueLength = 20,
                       bool readable = false);
    ~SimulatedBlePinpad() override;

    SimulatedPeripheral& peripheral() { return *peripheral_; }
    const std::string& writeCharacteristic() const { return write_; }
    const std::string& readCharacteristic() const { return read_; }

  private:
    void deliver(const Bytes& value) override;

    std::shared_ptr<SimulatedPeripheral> peripheral_;
    std::string write_;
    std::string read_;
    const bool readable_;
};

}  // namespace morvane::tools
