#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/log/StandardOutput.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/terminal/DevicesManager.h"
#include "morvane/terminal/EADSessionController.h"
#include "pinpad_simulator/PinpadSimulator.h"

namespace morvane::bench {

// A simulated pinpad on a pseudo-terminal, plugged in as an accessory whose
// protocol the host's Info.plist lists, selected, with its session open:
// what a host has once it found and opened its pinpad. Real clock; no log
// interceptor.
class PinpadBenchSetup {
  public:
    // The simulator runs in this process (`pinpad`).
    PinpadBenchSetup() : PinpadBenchSetup(tools::PinpadSimulator::onPseudoTerminal(), "") {}
    // The simulator runs in another process, behind `streamPath`; `pinpad`
    // is null.
    explicit PinpadBenchSetup(const std::string& streamPath)
        : PinpadBenchSetup(nullptr, streamPath) {}

    ~PinpadBenchSetup() {
        EADSessionController::sharedController().closeSession();
        platform::AccessoryManager::shared().unregisterAccessory(accessory_);
        platform::HostApplication::setResourceDirectory("");
        std::error_code ignored;
        std::filesystem::remove_all(resources_, ignored);
    }

    std::unique_ptr<tools::PinpadSimulator> pinpad;
    std::shared_ptr<Device> device;

  private:
    PinpadBenchSetup(std::unique_ptr<tools::PinpadSimulator> simulator,
                     const std::string& streamPath)
        : pinpad(std::move(simulator)) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "morvane-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        resources_ = pattern;
        std::ofstream(resources_ + "/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>UISupportedExternalAccessoryProtocols</key><array>"
               "<string>com.acme.pinpad</string></array></dict></plist>\n";
        platform::HostApplication::setResourceDirectory(resources_);
        platform::StandardOutput::setCapture([](const std::string&) {});
        platform::Accessory::Configuration c;
        c.manufacturer = "ACME";
        c.serialNumber = "123";
        c.protocolStrings = {"com.acme.pinpad"};
        c.streamPath = pinpad ? pinpad->devicePath() : streamPath;
        accessory_ = platform::AccessoryManager::shared().registerAccessory(c);
        device = DevicesManager::shared().getConnectedDevicesList().front();
        DevicesManager::shared().selectDevice(device);
        device->open();
        if (!EADSessionController::sharedController().getSession()) {
            throw std::runtime_error("no accessory session");
        }
    }

    std::string resources_;
    std::shared_ptr<platform::Accessory> accessory_;
};

}  // namespace morvane::bench
