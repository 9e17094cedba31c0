// A small host application: it charges a card on a serial pinpad with the
// Morvane kit and prints what its listeners hear.
//
//   charge_card [--pinpad /dev/ttyACM0] [--amount 10.00] [--host pay.example.com]
//               [--ca extra-ca.pem] [--help]
//
// --ca names a PEM file of CA certificates to trust beside the system's
// (a private CA, or the sandbox's throw-away one). It prints the sale's one
// outcome line ("[payment] ..."), stays until the server has ended the
// session, and exits with 0 when the sale was approved, 1 for any other
// outcome (also when the server cannot be reached), 2 for an argument error
// (named on standard error: an unknown option, a --host that Url::setHosts
// refuses, an amount that the kit refuses, with the kit's reason and limit:
// "--amount refused: valueToCharge is above its maximum: 100000000000000
// cents, at most 2147483647 cents") and 3 without a pinpad at
// --pinpad (the kit's NO_PINPAD_ERROR: the path cannot be opened, say).
//
// Against the sandbox (morvane_sandbox, see the README's "Try your own
// host"): charge_card --pinpad <its pseudo-terminal> --host 127.0.0.1:<port>
// --ca <its CA file>, as the sandbox prints them.
//
// Build it against an installed kit, with CMake (find_package(morvane)) or
// with pkg-config:
//   g++ -std=c++20 main.cpp $(pkg-config --cflags --libs morvane) -o charge_card
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <morvane/KitVersion.h>
#include <morvane/api/PeluTerminalPayment.h>
#include <morvane/engine/ApplicationDisplayProtocol.h>
#include <morvane/engine/TerminalPaymentProtocol.h>
#include <morvane/platform/accessory/AccessoryManager.h>
#include <morvane/platform/core/Error.h>
#include <morvane/platform/net/TlsSettings.h>
#include <morvane/platform/runloop/RunLoop.h>
#include <morvane/platform/settings/HostApplication.h>
#include <morvane/support/Url.h>
#include <morvane/support/Version.h>
#include <morvane/terminal/DevicesManager.h>

using namespace morvane;

namespace {

// The accessory protocol the pinpad speaks, as the host declares it, and
// the manufacturer it registers the pinpad with: the kit opens the pinpad
// for the host's last protocol string that contains the manufacturer in
// lower case ("pinpad"), and only when the pinpad declares that string too.
constexpr const char* kPinpadProtocol = "com.example.pinpad";
constexpr const char* kPinpadManufacturer = "PINPAD";

constexpr const char* kUsage =
    "usage: charge_card [--pinpad /dev/ttyACM0] [--amount 10.00] [--host pay.example.com]\n"
    "                   [--ca extra-ca.pem]\n"
    "Charges a card on the serial pinpad at --pinpad through the provider at --host\n"
    "(a bare host name with an optional port), trusting the CA file --ca beside the\n"
    "system's certificates.\n"
    "exit codes:\n"
    "  0  the sale was approved\n"
    "  1  any other outcome (declined, aborted, the server could not be reached)\n"
    "  2  an argument error, named on standard error\n"
    "  3  no pinpad\n";

// One whole line: the kit writes its own console lines ("Scan Stopped") to
// standard output from its threads too.
void say(const std::string& line) {
    std::cout << line + "\n" << std::flush;
}

// Texts the kit shows while a sale runs: for the merchant's screen. The
// last, "CONEXÃO LIBERADA" (35), says that the server has ended the session.
class Display : public ApplicationDisplayProtocol {
  public:
    void showMessage(const std::string& text, TerminalMessageType code) override {
        say("[display " + std::to_string(static_cast<int>(code)) + "] " + text);
        if (code == TerminalMessageType::connectionReleased) {
            released_ = true;
        }
    }
    void showMessage(const std::string& text, TerminalMessageType code,
                     const std::string& second) override {
        say("[display " + std::to_string(static_cast<int>(code)) + "] " + text + " / " + second);
    }

    bool released() const { return released_; }

  private:
    std::atomic<bool> released_{false};
};

// The sale's outcome: exactly one of the first three calls. The kit makes
// it on its main run loop, also when it gives the server up after its
// reconnects; the host leaves the loop once it knows the outcome.
class Outcome : public TerminalPaymentProtocol {
  public:
    void paymentSuccessful(const nlohmann::json& result) override { finish("approved", result); }
    void paymentFailed(const nlohmann::json& result) override {
        noPinpad_ = result == PeluTerminalPayment::NO_PINPAD_ERROR;
        finish("failed", result);
    }
    void paymentAborted() override { finish("aborted", nullptr); }
    void pixPaymentSuccessful(const nlohmann::json&) override {}
    void pixPaymentFailed(const nlohmann::json&) override {}
    void paymentDuplicated(const nlohmann::json&) override {}
    void cardholderSignatureRequested() override {}
    void signatureResult(std::int64_t) override {}
    void currentChargeCanBeAbortedByUser(bool) override {}

    // Whether the sale was approved, and whether the outcome is the
    // server's result (rather than the kit's own failure, such as a server
    // that cannot be reached); read once the run loop has stopped.
    bool approved() const { return approved_; }
    bool fromServer() const { return fromServer_; }
    // The kit found no pinpad to charge on, or could not open its session
    // (a device path that does not exist, say): nothing reached the server.
    bool noPinpad() const { return noPinpad_; }

  private:
    void finish(const char* what, const nlohmann::json& result) {
        std::string line = std::string("[payment] ") + what;
        // The result's code, or the kit's own error text; never the rest of
        // the result.
        if (result.is_object() && result.contains("responseCode") &&
            result["responseCode"].is_string()) {
            line += " (" + result["responseCode"].get<std::string>() + ")";
        } else if (result.is_object() && result.contains("error") && result["error"].is_string()) {
            line += " (" + result["error"].get<std::string>() + ")";
        }
        say(line);
        approved_ = std::string(what) == "approved";
        fromServer_ = result.is_object() && result.contains("responseCode");
        platform::RunLoop::main().stop();
    }

    std::atomic<bool> approved_{false};
    std::atomic<bool> fromServer_{false};
    std::atomic<bool> noPinpad_{false};
};

struct Options {
    bool help = false;
    std::string pinpad = "/dev/ttyACM0";
    double amount = 10.00;
    std::string host = "pay.example.com";
    std::string ca;
};

// The options; none, with the reason on standard error, for a wrong one.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
        std::string* text = arg == "--pinpad" ? &o.pinpad
                            : arg == "--host" ? &o.host
                            : arg == "--ca"   ? &o.ca
                                              : nullptr;
        if (arg != "--amount" && !text) {
            std::cerr << "charge_card: unknown argument " << arg << "\n";
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            std::cerr << "charge_card: " << arg << " needs a value\n";
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (text) {
            *text = value;
            continue;
        }
        char* end = nullptr;
        o.amount = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0') {
            std::cerr << "charge_card: --amount " << value << ": not a number\n";
            return std::nullopt;
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "see charge_card --help\n";
        return 2;
    }
    if (options->help) {
        std::cout << kUsage;
        return 0;
    }
    const std::string& pinpadPath = options->pinpad;
    const std::string& host = options->host;

    // 1. Who the host is: its version and the accessory protocols it speaks
    //    (the kit stores its settings in the default data directory), where
    //    the provider's services are, and which CA to trust beside the
    //    system's.
    platform::HostApplication::setInfoDictionary(nlohmann::json{
        {"CFBundleShortVersionString", "1.0.0"},
        {"CFBundleVersion", "1"},
        {"UISupportedExternalAccessoryProtocols", nlohmann::json::array({kPinpadProtocol})},
    });
    try {
        Url::setHosts({host, host, host, host});
    } catch (const platform::ErrorException& refused) {
        // The value is not echoed: a mistaken one may carry a password.
        std::cerr << "charge_card: --host refused: " << refused.error().localizedDescription()
                  << "; give a bare host name with an optional port (127.0.0.1:8443)\n";
        return 2;
    }
    if (!options->ca.empty()) {
        platform::TlsSettings::setExtraCaFile(options->ca);
    }
    // Version::getVersion() is this host's own version (from its
    // information dictionary); kitVersion() is the kit's.
    say("charge_card " + Version::getVersionNumber() + " with Morvane " + kitVersion() +
        ", provider " + host);

    // 2. The pinpad: a serial line the host knows by its device path. A
    //    path that cannot be opened fails the charge below with
    //    NO_PINPAD_ERROR, before anything reaches the server.
    platform::Accessory::Configuration pinpad;
    pinpad.manufacturer = kPinpadManufacturer;
    pinpad.serialNumber = "0001";
    pinpad.protocolStrings = {kPinpadProtocol};
    pinpad.streamPath = pinpadPath;
    const auto accessory = platform::AccessoryManager::shared().registerAccessory(pinpad);

    const auto devices = DevicesManager::shared().getConnectedDevicesList();
    if (devices.empty()) {
        say("no pinpad found");
        return 3;
    }
    DevicesManager::shared().selectDevice(devices.front());
    say("pinpad " + devices.front()->getName() + " on " + pinpadPath);

    // 3. The charge. Its listeners hear the rest on the main run loop.
    auto payment = std::make_shared<PeluTerminalPayment>();
    const auto outcome = std::make_shared<Outcome>();
    const auto display = std::make_shared<Display>();
    payment->setApplicationDisplayListener(display);
    payment->setTerminalPaymentListener(outcome);
    try {
        payment->charge(options->amount, PaymentType::option1, 1, "my-marketplace-id",
                        "my-seller-id", "my-publishable-key");
    } catch (const platform::ErrorException& refused) {
        // The kit's description names the argument, the reason and the limit.
        std::cerr << "charge_card: --amount refused: " << refused.error().localizedDescription()
                  << "\n";
        platform::AccessoryManager::shared().unregisterAccessory(accessory);
        return 2;
    }

    // 4. Drive the kit's main run loop until the outcome is known: every
    //    charge ends in one, also when the server cannot be reached. After
    //    the server's result, go on until the server ends the session (its
    //    END, display 35): the kit then settles the sale with the provider
    //    and closes the pinpad and the link. A long-running host simply
    //    keeps its loop running; this one-shot host waits 15 s at most (a
    //    link that dropped after the result gets its confirmation posted by
    //    the kit 10 s after the result).
    auto& loop = platform::RunLoop::main();
    loop.run();
    if (outcome->fromServer()) {
        loop.runUntil([&] { return display->released(); }, std::chrono::seconds(15));
    }
    platform::AccessoryManager::shared().unregisterAccessory(accessory);
    if (outcome->noPinpad()) {
        say("no pinpad at " + pinpadPath + ": plug one in or pass --pinpad <path>");
        return 3;
    }
    return outcome->approved() ? 0 : 1;
}
