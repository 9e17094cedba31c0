// A small host that installs the simulated Bluetooth stack with one pinpad
// in range, finds it, selects it, and runs a pinpad session over Bluetooth
// LE: open, a text on the display, close.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "ble_simulator/SimulatedBlePinpad.h"
#include "ble_simulator/SimulatedBluetooth.h"
#include "morvane/platform/bluetooth/BluetoothBackend.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/support/PLog.h"
#include "morvane/support/PeluApi.h"
#include "morvane/terminal/BtLeDevice.h"
#include "morvane/terminal/DevicesManager.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace {

class PrintingInterceptor : public morvane::LogInterceptorProtocolo {
  public:
    void dump(const std::string& log) override { std::cout << "[log] " << log << '\n'; }
};

class PrintingListener : public morvane::DeviceProtocol {
  public:
    void devicesListDidUpdate() override { std::cout << "pinpad found\n"; }
    void deviceDidConnect(const std::shared_ptr<morvane::Device>& device) override {
        std::cout << "selected " << device->getName() << '\n';
    }
    void deviceDidDisconnect(const std::shared_ptr<morvane::Device>&) override {}
};

}  // namespace

int main() {
    using namespace std::chrono_literals;
    using morvane::DevicesManager;
    using morvane::platform::RunLoop;

    // A host installs its Bluetooth backend before the kit's first use.
    auto bluetooth = std::make_shared<morvane::tools::SimulatedBluetooth>();
    morvane::tools::SimulatedBlePinpad pinpad(*bluetooth, "demo-pinpad", "ACME-0042");
    morvane::platform::BluetoothBackend::install(bluetooth);

    morvane::PeluApi api(std::make_shared<PrintingInterceptor>());
    auto& devices = DevicesManager::shared();
    devices.setDeviceListener(std::make_shared<PrintingListener>());

    // The first scan comes 5 s after the search starts.
    devices.searchDevice();
    if (!RunLoop::main().runUntil([&] { return !devices.getConnectedDevicesList().empty(); },
                                  10s)) {
        std::cout << "no pinpad found\n";
        return EXIT_FAILURE;
    }
    devices.selectDevice(devices.getConnectedDevicesList().front());
    // Connection and discovery replace the selection with the device that
    // carries the characteristics.
    const bool connected = RunLoop::main().runUntil(
        [&] {
            const auto d =
                std::dynamic_pointer_cast<morvane::BtLeDevice>(devices.getSelectedDevice());
            return d && d->writeCharacteristic();
        },
        10s);
    if (!connected) {
        std::cout << "pinpad not connected\n";
        return EXIT_FAILURE;
    }
    devices.getSelectedDevice()->open();

    auto& link = morvane::TerminalProtocolChannel::shared();
    link.terminalOpen([](int code) { std::cout << "OPN: " << code << '\n'; });
    link.terminalDisplay("Ola pelo Bluetooth",
                         [](int code) { std::cout << "DSP: " << code << '\n'; });
    link.terminalClose("", [](int code) { std::cout << "CLO: " << code << '\n'; });

    for (const auto& command : pinpad.pinpad().records().commands) {
        std::cout << "pinpad received " << command.substr(0, 3) << '\n';
    }
    return EXIT_SUCCESS;
}
