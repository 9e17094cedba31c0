#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ble_simulator/SimulatedBluetooth.h"
#include "ble_simulator/SimulatedPeripheral.h"
#include "pinpad_simulator/PinpadSimulator.h"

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
class SimulatedBlePinpad {
  public:
    SimulatedBlePinpad(SimulatedBluetooth& bluetooth, const std::string& identifier,
                       const std::string& name, std::size_t valueLength = 20,
                       bool readable = false);
    ~SimulatedBlePinpad();
    SimulatedBlePinpad(const SimulatedBlePinpad&) = delete;
    SimulatedBlePinpad& operator=(const SimulatedBlePinpad&) = delete;

    PinpadSimulator& pinpad() { return *pinpad_; }
    SimulatedPeripheral& peripheral() { return *peripheral_; }
    const std::string& writeCharacteristic() const { return write_; }
    const std::string& readCharacteristic() const { return read_; }

    // The pinpad has answered everything written to it and every byte it
    // sent has been handed to the central.
    bool isQuiet() const;

  private:
    void run();

    std::unique_ptr<PinpadSimulator> pinpad_;
    std::shared_ptr<SimulatedPeripheral> peripheral_;
    std::string write_;
    std::string read_;
    const std::size_t valueLength_;
    const bool readable_;
    const int wakeFd_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    bool forwarding_ = false;
    std::thread thread_;
};

}  // namespace morvane::tools
