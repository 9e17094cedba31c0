#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bluez_mock/MockBluez.h"
#include "morvane/platform/bluetooth/DBusConnection.h"
#include "pinpad_simulator/PinpadRelay.h"

namespace morvane::tools {

// A PinpadSimulator behind a pinpad of MockBluez: every write that the
// mocked write characteristic accepts goes to the pinpad as it stands; what
// the pinpad sends comes back as Value changes of the read characteristic,
// in values of at most MTU - 3 bytes, as long as the kit asked for
// notifications (else it is lost, as over the air).
//
// A thread of its own, with a bus connection of its own, carries the bytes
// both ways; the destructor stops it.
class BluezBlePinpad : public PinpadRelay {
  public:
    struct Write {
        Bytes data;
        std::string type;  // "command" or "request"
    };

    BluezBlePinpad(MockBluez& bluez, const std::string& address, const std::string& name,
                   std::uint16_t mtu = 23);
    ~BluezBlePinpad() override;

    const std::string& device() const { return device_; }
    const std::string& writeCharacteristic() const { return write_; }
    const std::string& readCharacteristic() const { return read_; }

    // The writes that reached the pinpad, in order.
    std::vector<Write> writes() const;
    // Waits (real time: a guard) until `count` writes reached the pinpad.
    bool waitForWrites(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::size_t bytesWritten() const;
    // Values that the mock sent as notifications.
    int notificationsSent() const;

  private:
    void deliver(const Bytes& value) override;
    Watch extraWatch() override;
    bool onWoken() override;

    MockBluez& bluez_;
    std::string device_;
    std::string write_;
    std::string read_;
    std::unique_ptr<platform::DBusConnection> bus_;

    mutable std::mutex mutex_;
    mutable std::condition_variable written_;
    std::vector<Write> writes_;
    std::size_t bytesWritten_ = 0;
    int notificationsSent_ = 0;
};

}  // namespace morvane::tools
