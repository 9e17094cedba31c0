// A small host application: it charges a card on a serial pinpad with the
// Morvane kit and prints what its listeners hear.
//
//   charge_card [--pinpad /dev/ttyACM0] [--amount 10.00] [--host pay.example.com]
//
// It ends with the sale's outcome line ("[payment] ...") and exits with 0
// when the sale was approved, 1 for any other outcome (also when the server
// cannot be reached), 2 for a refused argument and 3 without a pinpad.
//
// Build it against an installed kit, with CMake (find_package(morvane)) or
// with pkg-config:
//   g++ -std=c++20 main.cpp $(pkg-config --cflags --libs morvane) -o charge_card
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <morvane/api/PeluTerminalPayment.h>
#include <morvane/engine/ApplicationDisplayProtocol.h>
#include <morvane/engine/TerminalPaymentProtocol.h>
#include <morvane/platform/accessory/AccessoryManager.h>
#include <morvane/platform/runloop/RunLoop.h>
#include <morvane/platform/settings/HostApplication.h>
#include <morvane/support/Url.h>
#include <morvane/support/Version.h>
#include <morvane/terminal/DevicesManager.h>

using namespace morvane;

namespace {

// The accessory protocol the pinpad speaks, as the host declares it.
constexpr const char* kPinpadProtocol = "com.example.pinpad";

// Texts the kit shows while a sale runs: for the merchant's screen.
class Display : public ApplicationDisplayProtocol {
  public:
    void showMessage(const std::string& text, TerminalMessageType code) override {
        std::cout << "[display " << static_cast<int>(code) << "] " << text << std::endl;
    }
    void showMessage(const std::string& text, TerminalMessageType code,
                     const std::string& second) override {
        std::cout << "[display " << static_cast<int>(code) << "] " << text << " / " << second
                  << std::endl;
    }
};

// The sale's outcome: exactly one of the first three calls. The kit makes
// it on its main run loop, or on the WebSocket client's thread when it gives
// the server up after its reconnects; the host leaves the loop once it knows
// the outcome.
class Outcome : public TerminalPaymentProtocol {
  public:
    void paymentSuccessful(const nlohmann::json& result) override { finish("approved", result); }
    void paymentFailed(const nlohmann::json& result) override { finish("failed", result); }
    void paymentAborted() override { finish("aborted", nullptr); }
    void pixPaymentSuccessful(const nlohmann::json&) override {}
    void pixPaymentFailed(const nlohmann::json&) override {}
    void paymentDuplicated(const nlohmann::json&) override {}
    void cardholderSignatureRequested() override {}
    void signatureResult(std::int64_t) override {}
    void currentChargeCanBeAbortedByUser(bool) override {}

    // Whether the sale was approved; read once the run loop has stopped.
    bool approved() const { return approved_; }

  private:
    void finish(const char* what, const nlohmann::json& result) {
        std::cout << "[payment] " << what;
        // The result's code, or the kit's own error text; never the rest of
        // the result.
        if (result.is_object() && result.contains("responseCode") &&
            result["responseCode"].is_string()) {
            std::cout << " (" << result["responseCode"].get<std::string>() << ")";
        } else if (result.is_object() && result.contains("error") && result["error"].is_string()) {
            std::cout << " (" << result["error"].get<std::string>() << ")";
        }
        std::cout << std::endl;
        approved_ = std::string(what) == "approved";
        platform::RunLoop::main().stop();
    }

    std::atomic<bool> approved_{false};
};

std::string option(int argc, char** argv, const std::string& name, std::string fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) {
            return argv[i + 1];
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string pinpadPath = option(argc, argv, "--pinpad", "/dev/ttyACM0");
    const double amount = std::strtod(option(argc, argv, "--amount", "10.00").c_str(), nullptr);
    const std::string host = option(argc, argv, "--host", "pay.example.com");

    // 1. Who the host is: its version and the accessory protocols it speaks
    //    (the kit stores its settings in the default data directory), and
    //    where the provider's services are.
    platform::HostApplication::setInfoDictionary(nlohmann::json{
        {"CFBundleShortVersionString", "1.0.0"},
        {"CFBundleVersion", "1"},
        {"UISupportedExternalAccessoryProtocols", {kPinpadProtocol}},
    });
    try {
        Url::setHosts({host, host, host, host});
    } catch (const platform::ErrorException& refused) {
        std::cout << "host refused: " << refused.error().localizedDescription() << std::endl;
        return 2;
    }
    std::cout << "Morvane " << Version::getVersion() << ", provider " << host << std::endl;

    // 2. The pinpad: a serial line the host knows by its device path.
    struct stat info {};
    if (::stat(pinpadPath.c_str(), &info) != 0) {
        std::cout << "no pinpad at " << pinpadPath << ": plug one in or pass --pinpad <path>"
                  << std::endl;
        return 3;
    }
    platform::Accessory::Configuration pinpad;
    pinpad.manufacturer = "PINPAD";
    pinpad.serialNumber = "0001";
    pinpad.protocolStrings = {kPinpadProtocol};
    pinpad.streamPath = pinpadPath;
    const auto accessory = platform::AccessoryManager::shared().registerAccessory(pinpad);

    const auto devices = DevicesManager::shared().getConnectedDevicesList();
    if (devices.empty()) {
        std::cout << "no pinpad found" << std::endl;
        return 3;
    }
    DevicesManager::shared().selectDevice(devices.front());
    std::cout << "pinpad " << devices.front()->getName() << " on " << pinpadPath << std::endl;

    // 3. The charge. Its listeners hear the rest on the main run loop.
    auto payment = std::make_shared<PeluTerminalPayment>();
    const auto outcome = std::make_shared<Outcome>();
    payment->setApplicationDisplayListener(std::make_shared<Display>());
    payment->setTerminalPaymentListener(outcome);
    try {
        payment->charge(amount, PaymentType::option1, 1, "my-marketplace-id", "my-seller-id",
                        "my-publishable-key");
    } catch (const platform::ErrorException& refused) {
        std::cout << "charge refused: " << refused.error().description() << std::endl;
        return 2;
    }

    // 4. Drive the kit's main run loop until the outcome is known: every
    //    charge ends in one, also when the server cannot be reached.
    platform::RunLoop::main().run();
    platform::AccessoryManager::shared().unregisterAccessory(accessory);
    return outcome->approved() ? 0 : 1;
}
