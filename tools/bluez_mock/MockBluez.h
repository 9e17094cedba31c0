#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bluez_mock/ChildProcess.h"
#include "morvane/platform/bluetooth/DBusConnection.h"
#include "morvane/platform/core/Bytes.h"

namespace morvane::tools {

// BlueZ for tests: a private D-Bus daemon that the object starts, with
// python3-dbusmock's bluez5 template on it as org.bluez, the pinpad objects
// of bluez_pinpad.py beside it, and the adapter hci0, powered on. Hand
// address() to platform::BluezBackend. Needs no Bluetooth hardware, no root
// and no system bus; everything it starts ends with it (or with the test
// process). Any thread may call it.
class MockBluez {
  public:
    static constexpr const char* kAdapter = "hci0";
    static constexpr const char* kAdapterPath = "/org/bluez/hci0";

    // Throws std::runtime_error when the bus or the mock cannot be started.
    MockBluez();
    ~MockBluez();
    MockBluez(const MockBluez&) = delete;
    MockBluez& operator=(const MockBluez&) = delete;

    // The private bus.
    const std::string& address() const { return address_; }

    // A pinpad in range advertising the serial service (see
    // bluez_pinpad.py): the Device1 path. Its characteristics are
    // `device + "/service0010/char0011"` (write) and `"/char0013"` (read).
    std::string addPinpad(const std::string& address, const std::string& name,
                          std::uint16_t mtu = 23);
    // A device in range that is no pinpad (no services advertised): the
    // Device1 path.
    std::string addDevice(const std::string& address, const std::string& name);
    static std::string writeCharacteristic(const std::string& device);
    static std::string readCharacteristic(const std::string& device);
    // The pinpad notifies `value`; false when no client asked for
    // notifications (nothing is sent).
    bool send(const std::string& characteristic, const Bytes& value);
    // The pinpad ends the link.
    void drop(const std::string& device);
    void setPowered(bool powered);
    // The next Device1.Connect of `device` fails with org.bluez.Error.Failed
    // and `message`.
    void failNextConnect(const std::string& device, const std::string& message);
    // bluetoothd ends as in a crash: its name leaves the bus.
    void stopBluez();
    // bluetoothd comes back: the adapter, powered on, and no devices.
    void startBluez();

    // How often `method` was called on the object at `path`.
    int calls(const std::string& path, const std::string& method);
    // Waits (real time: a guard) until it was called `count` times; false
    // when the time ran out first.
    bool waitForCalls(const std::string& path, const std::string& method, int count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The dictionaries given to Adapter1.SetDiscoveryFilter, in order.
    std::vector<platform::DBusProperties> discoveryFilters();

    // What the mock logged, for a failing test's message.
    std::string log() const;

  private:
    platform::DBusConnection::Result call(platform::DBusMessage& message);
    int callsLocked(const std::string& path, const std::string& method);
    // Handles what the control connection has, then waits for more until
    // `deadline` at the latest.
    void waitOnControl(std::chrono::steady_clock::time_point deadline);
    platform::DBusMessage methodCall(const std::string& path, const std::string& interface,
                                     const std::string& member);

    std::string directory_;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<ChildProcess> mock_;
    mutable std::mutex mutex_;
    std::unique_ptr<platform::DBusConnection> control_;
    // Whether org.bluez has an owner, as the control connection last heard.
    bool bluezOwned_ = false;
    // MethodCalled signals seen.
    std::uint64_t methodsCalled_ = 0;
};

}  // namespace morvane::tools
