#pragma once

#include <memory>
#include <string>
#include <utility>

#include "morvane/Export.h"
#include "morvane/platform/bluetooth/BluetoothBackend.h"

namespace morvane::platform {

// The Bluetooth stack of Linux: BlueZ (bluetoothd), over D-Bus. The layer
// installs it by itself when the system bus and BlueZ's service are there
// (see BluetoothBackend); a host installs one of its own to choose the bus
// or the adapter:
//
//     BluetoothBackend::install(std::make_shared<BluezBackend>(
//         BluezBackend::Options{.adapter = "hci1"}));
//
// Each central has its own bus connection and thread: nothing of the layer
// waits for the bus. Peripherals are named by their BlueZ object path
// ("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"), attributes by theirs. The
// central is PoweredOn or PoweredOff with the adapter's Powered property;
// Unsupported without a bus, BlueZ or adapter; Unauthorized when the bus's
// policy keeps BlueZ from this user; Resetting while BlueZ (or the bus) is
// away after it was there. A restarted BlueZ is taken up again by itself.
//
// Threads: the events of a central come from its own thread; its calls
// return without waiting for the bus. The static functions may be called
// from any thread and wait for the bus on it.
class MORVANE_EXPORT BluezBackend final : public BluetoothBackend {
  public:
    struct Options {
        // The bus BlueZ is on; empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS
        // when set, else the standard socket).
        std::string busAddress;
        // The adapter ("hci0"); empty: the first one BlueZ lists.
        std::string adapter;
    };

    BluezBackend() = default;
    explicit BluezBackend(Options options) : options_(std::move(options)) {}

    std::shared_ptr<CentralBackend> openCentral(std::shared_ptr<CentralEvents> events) override;

    // Whether the bus at `busAddress` (empty: the system bus) can be reached
    // and BlueZ's service is on it, running or startable. When not, `why`
    // says what is missing. Waits for the bus (a few seconds at most).
    static bool isAvailable(const std::string& busAddress, std::string& why);
    // A BluezBackend on that bus when isAvailable; else
    // BluetoothBackend::unsupported(), after one line to the system log that
    // says why. The layer's default is forBus("") (the system bus), chosen
    // once, at its first use.
    static std::shared_ptr<BluetoothBackend> forBus(const std::string& busAddress);

  private:
    Options options_;
};

}  // namespace morvane::platform
