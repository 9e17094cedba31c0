// A small host application that does every task of the README's table with
// the installed Morvane kit, one after the other: set up, pick a pinpad
// (through udev, or by its device path), charge a card (answering the
// server's card-data requests), cancel a charge, take a PIX payment, void
// the card sale, return the PIX payment, query the provider's REST API,
// fetch and send the receipt, upload the log file and capture a signature.
//
//   host_tasks [--dry-run] [--pinpad /dev/ttyACM0] [--host pay.example.com]
//              [--ca extra-ca.pem] [--token TOKEN] [--marketplace ID]
//              [--seller ID] [--key KEY] [--amount 10.00] [--email ADDRESS]
//              [--adapter hci1] [--help]
//
// --dry-run does the set-up and stops there: every other task is compiled
// and linked, none runs, so the program starts and ends without a pinpad or
// network. Otherwise it needs a pinpad (exit code 3 when there is none) and
// the provider's services.
//
// Exit codes: 0 the set-up and every task ran (each task's outcome is
// printed), or the dry run ended; 2 an argument error, named on standard
// error (also a --host that Url::setHosts refuses); 3 no pinpad.
//
// Standard output carries only the host's own lines: the kit's log lines go
// to standard error through the log interceptor, its console lines through
// the console sink.
//
// Build it against an installed kit, with CMake (find_package(morvane)) or
// with pkg-config:
//   g++ -std=c++20 main.cpp $(pkg-config --cflags --libs morvane) -o host_tasks
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <morvane/KitVersion.h>
#include <morvane/api/PeluTerminalPayment.h>
#include <morvane/api/PeluTerminalVoidPayment.h>
#include <morvane/engine/ApplicationDisplayProtocol.h>
#include <morvane/engine/ExtraCardInformationProtocol.h>
#include <morvane/engine/TerminalPaymentProtocol.h>
#include <morvane/engine/VoidTransactionProtocol.h>
#include <morvane/platform/accessory/AccessoryManager.h>
#include <morvane/platform/accessory/UdevAccessorySource.h>
#include <morvane/platform/bluetooth/BluetoothBackend.h>
#include <morvane/platform/bluetooth/BluezBackend.h>
#include <morvane/platform/core/Error.h>
#include <morvane/platform/log/ConsoleOutput.h>
#include <morvane/platform/net/TlsSettings.h>
#include <morvane/platform/runloop/RunLoop.h>
#include <morvane/platform/settings/HostApplication.h>
#include <morvane/services/LogDispatcher.h>
#include <morvane/services/PeluSession.h>
#include <morvane/services/PeluSignatureView.h>
#include <morvane/services/Receipt.h>
#include <morvane/support/LogInterceptorProtocolo.h>
#include <morvane/support/PeluApi.h>
#include <morvane/support/Url.h>
#include <morvane/support/Version.h>
#include <morvane/terminal/DeviceProtocol.h>
#include <morvane/terminal/DevicesManager.h>

using namespace morvane;
using namespace std::chrono_literals;

namespace {

// The accessory protocol the pinpad speaks, as the host declares it, and the
// USB ids of the pinpads it looks for through udev.
constexpr const char* kPinpadProtocol = "com.example.pinpad";
constexpr const char* kPinpadVendorId = "0b00";

// How long the host waits for each outcome: a person at the pinpad, or the
// kit's own 60 s network time-out.
constexpr auto kPinpadTask = 180s;
constexpr auto kNetworkTask = 75s;
// How long the host looks for a Bluetooth LE pinpad when no serial one is
// there.
constexpr auto kSearch = 15s;

constexpr const char* kUsage =
    "usage: host_tasks [--dry-run] [--pinpad /dev/ttyACM0] [--host pay.example.com]\n"
    "                  [--ca extra-ca.pem] [--token TOKEN] [--marketplace ID] [--seller ID]\n"
    "                  [--key KEY] [--amount 10.00] [--email ADDRESS] [--adapter hci1]\n"
    "Does every host task in turn: set up, pick a pinpad, charge, cancel, PIX charge,\n"
    "void, PIX return, REST query, receipt, log upload and signature.\n"
    "  --dry-run   set up and stop: no pinpad or network needed\n"
    "  --host      the provider's host name, with an optional port (127.0.0.1:8443)\n"
    "  --ca        a PEM file of CA certificates to trust beside the system's\n"
    "exit codes:\n"
    "  0  the set-up and every task ran (each outcome is printed), or the dry run ended\n"
    "  2  an argument error, named on standard error\n"
    "  3  no pinpad\n";

struct Options {
    bool help = false;
    bool dryRun = false;
    std::string pinpad = "/dev/ttyACM0";
    std::string host = "pay.example.com";
    std::string ca;
    std::string token = "my-token";
    std::string marketplace = "my-marketplace-id";
    std::string seller = "my-seller-id";
    std::string key = "my-publishable-key";
    double amount = 10.00;
    std::string email;
    std::string adapter;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dry-run") {
            o.dryRun = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
        std::string* text = arg == "--pinpad"        ? &o.pinpad
                            : arg == "--host"        ? &o.host
                            : arg == "--ca"          ? &o.ca
                            : arg == "--token"       ? &o.token
                            : arg == "--marketplace" ? &o.marketplace
                            : arg == "--seller"      ? &o.seller
                            : arg == "--key"         ? &o.key
                            : arg == "--email"       ? &o.email
                            : arg == "--adapter"     ? &o.adapter
                                                     : nullptr;
        if (arg != "--amount" && !text) {
            std::cerr << "host_tasks: unknown argument " << arg << "\n";
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            std::cerr << "host_tasks: " << arg << " needs a value\n";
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
            std::cerr << "host_tasks: --amount " << value << ": not a number\n";
            return std::nullopt;
        }
    }
    return o;
}

void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << line << std::endl;
}

// Wakes the main run loop, so that a wait below sees at once what a
// listener called on another thread has changed.
void wake() {
    platform::RunLoop::main().post([] {});
}

// A flag set by a listener on any thread, waited for on the main run loop.
class Outcome {
  public:
    void set(std::string what) {
        {
            std::lock_guard lock(mutex_);
            if (what_.empty()) {
                what_ = std::move(what);
            }
        }
        wake();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        what_.clear();
    }
    std::string what() const {
        std::lock_guard lock(mutex_);
        return what_;
    }
    // Drives the main run loop until the outcome is known; "none" after
    // `limit`.
    std::string wait(std::chrono::milliseconds limit) {
        platform::RunLoop::main().runUntil([this] { return !what().empty(); }, limit);
        const auto known = what();
        return known.empty() ? "none" : known;
    }

  private:
    mutable std::mutex mutex_;
    std::string what_;
};

class LogToStandardError : public LogInterceptorProtocolo {
  public:
    // Log lines carry no card data, keys or tokens.
    void dump(const std::string& log) override {
        std::lock_guard lock(mutex_);
        std::cerr << "[kit log] " << log << std::endl;
    }

  private:
    std::mutex mutex_;
};

// The texts for the merchant's screen. A charge to cancel is cancelled when
// the pinpad asks for the card.
class Display : public ApplicationDisplayProtocol {
  public:
    // Any thread: the kit calls the display from several.
    void setOnCardPrompt(std::function<void()> onCardPrompt) {
        std::lock_guard lock(mutex_);
        onCardPrompt_ = std::move(onCardPrompt);
    }

    void showMessage(const std::string& text, TerminalMessageType code) override {
        if (code == TerminalMessageType::pixQrCode) {
            say("[display] PIX payment code to show as a QR code (" + std::to_string(text.size()) +
                " characters)");
        } else {
            say("[display " + std::to_string(rawValue(code)) + "] " + text);
        }
        std::function<void()> onCardPrompt;
        {
            std::lock_guard lock(mutex_);
            onCardPrompt = onCardPrompt_;
        }
        if (code == TerminalMessageType::insertOrSwipeCard && onCardPrompt) {
            // Not from inside the kit's call: next, on the main run loop.
            platform::RunLoop::main().post(onCardPrompt);
        }
    }
    void showMessage(const std::string& text, TerminalMessageType code,
                     const std::string& second) override {
        say("[display " + std::to_string(rawValue(code)) + "] " + text + " / " + second);
    }

  private:
    std::mutex mutex_;
    std::function<void()> onCardPrompt_;
};

// The outcome of card charges and PIX charges.
class PaymentListener : public TerminalPaymentProtocol {
  public:
    explicit PaymentListener(std::shared_ptr<Outcome> outcome) : outcome_(std::move(outcome)) {}

    void paymentSuccessful(const nlohmann::json& result) override { done("approved", result); }
    void paymentFailed(const nlohmann::json& result) override { done("failed", result); }
    void paymentAborted() override { done("aborted", nullptr); }
    void pixPaymentSuccessful(const nlohmann::json& result) override { done("paid", result); }
    void pixPaymentFailed(const nlohmann::json& result) override { done("unpaid", result); }
    void cardholderSignatureRequested() override { say("[payment] the cardholder should sign"); }
    void currentChargeCanBeAbortedByUser(bool can) override {
        say(std::string("[payment] the charge can ") + (can ? "" : "no longer ") + "be cancelled");
    }
    void signatureResult(std::int64_t) override {}
    void paymentDuplicated(const nlohmann::json&) override {}

    std::optional<std::string> lastId() const {
        std::lock_guard lock(mutex_);
        return lastId_;
    }

  private:
    void done(const char* what, const nlohmann::json& result) {
        if (result.is_object() && result.contains("id") && result["id"].is_string()) {
            std::lock_guard lock(mutex_);
            lastId_ = result["id"].get<std::string>();
        }
        outcome_->set(what);
    }

    const std::shared_ptr<Outcome> outcome_;
    mutable std::mutex mutex_;
    std::optional<std::string> lastId_;
};

class VoidListener : public VoidTransactionProtocol {
  public:
    explicit VoidListener(std::shared_ptr<Outcome> outcome) : outcome_(std::move(outcome)) {}

    void voidTransactionSuccessful(const nlohmann::json&) override { outcome_->set("voided"); }
    void voidTransactionFailed(const nlohmann::json&) override { outcome_->set("not voided"); }
    void voidPixTransactionList(const nlohmann::json&) override {}
    void currentVoidTransactionCanBeAbortedByUser(bool) override {}

  private:
    const std::shared_ptr<Outcome> outcome_;
};

// The server asks for card data the cardholder types. This console host
// reads it from standard input; a host with a screen would show a field
// and answer from its own event. The values go to the server as they are
// and are never printed.
class CardDataListener : public ExtraCardInformationProtocol {
  public:
    std::weak_ptr<PeluTerminalTransaction> payment;

    void cardLast4DigitsRequested() override {
        answer("the card's last 4 digits", &PeluTerminalTransaction::addCardLast4Digits);
    }
    void cardExpirationDateRequested() override {
        answer("the card's expiry date (MMYY)", &PeluTerminalTransaction::addCardExpirationDate);
    }
    void cardCVCRequested() override {
        answer("the card's CVC", &PeluTerminalTransaction::addCardCVC);
    }

  private:
    void answer(const std::string& what, void (PeluTerminalTransaction::*add)(const std::string&)) {
        std::cerr << "type " << what << ": " << std::flush;
        std::string typed;
        std::getline(std::cin, typed);
        if (const auto p = payment.lock()) {
            (p.get()->*add)(typed);
        }
    }
};

class DeviceListener : public DeviceProtocol {
  public:
    Outcome listChanged;

    void devicesListDidUpdate() override {
        say("[pinpad] the list of pinpads changed");
        listChanged.set("changed");
    }
    void deviceDidConnect(const std::shared_ptr<Device>& device) override {
        say("[pinpad] selected " + device->getName());
    }
    void deviceDidDisconnect(const std::shared_ptr<Device>& device) override {
        say("[pinpad] " + device->getName() + " went away");
    }
};

// The tasks after the set-up, in the README's order.
class Tasks {
  public:
    explicit Tasks(const Options& options) : options_(options) {
        for (const auto& payment : {payment_, cancelled_}) {
            payment->setApplicationDisplayListener(display_);
            payment->setTerminalPaymentListener(paymentListener_);
            payment->setExtraCardInformationListener(cardData_);
        }
        cardData_->payment = payment_;
        voidPayment_->setApplicationDisplayListener(display_);
        voidPayment_->setTerminalPaymentListener(voidListener_);
    }

    // Pick a pinpad: serial pinpads announced by udev, else the one at
    // --pinpad registered by hand; Bluetooth LE pinpads through BlueZ.
    bool pickPinpad() {
        if (!options_.adapter.empty()) {
            platform::BluetoothBackend::install(std::make_shared<platform::BluezBackend>(
                platform::BluezBackend::Options{.busAddress = "", .adapter = options_.adapter}));
        }
        DevicesManager::shared().setDeviceListener(deviceListener_);
        std::string why;
        udev_ = platform::UdevAccessorySource::start(
            {{.vendorId = kPinpadVendorId, .protocolStrings = {kPinpadProtocol}}}, why);
        if (!udev_) {
            say("[pinpad] no udev (" + why + "): registering " + options_.pinpad + " by hand");
        }
        struct stat info {};
        if ((!udev_ || udev_->accessories().empty()) &&
            ::stat(options_.pinpad.c_str(), &info) == 0) {
            platform::Accessory::Configuration pinpad;
            pinpad.manufacturer = "PINPAD";
            pinpad.serialNumber = "0001";
            pinpad.protocolStrings = {kPinpadProtocol};
            pinpad.streamPath = options_.pinpad;
            byHand_ = platform::AccessoryManager::shared().registerAccessory(pinpad);
        }
        DevicesManager::shared().searchDevice();
        auto devices = DevicesManager::shared().getConnectedDevicesList();
        if (devices.empty()) {
            // A Bluetooth LE pinpad may be found while the search runs.
            deviceListener_->listChanged.wait(kSearch);
            devices = DevicesManager::shared().getConnectedDevicesList();
        }
        if (devices.empty()) {
            DevicesManager::shared().stopSearching();
            return false;
        }
        // Selecting stops the search.
        DevicesManager::shared().selectDevice(devices.front());
        return true;
    }

    void chargeACard() {
        outcome_->reset();
        try {
            payment_->charge(options_.amount, PaymentType::option1, 1, options_.marketplace,
                             options_.seller, options_.key);
        } catch (const platform::ErrorException& refused) {
            say("[charge] refused: " + refused.error().description());
            return;
        }
        say("[charge] " + outcome_->wait(kPinpadTask));
        if (const auto details = payment_->getLastTransactionDetails()) {
            say("[charge] the server's last result has " + std::to_string(details->size()) +
                " fields");
        }
        saleId_ = paymentListener_->lastId();
    }

    void cancelACharge() {
        outcome_->reset();
        const std::weak_ptr<PeluTerminalPayment> payment = cancelled_;
        display_->setOnCardPrompt([payment] {
            if (const auto p = payment.lock()) {
                say("[cancel] the merchant cancels");
                p->requestCancel();
            }
        });
        std::optional<platform::Error> refused;
        if (!cancelled_->chargeWithValueToCharge(options_.amount, rawValue(PaymentType::option1), 1,
                                                 options_.marketplace, options_.seller,
                                                 options_.key, refused)) {
            say("[cancel] refused: " + refused->description());
        } else {
            say("[cancel] " + outcome_->wait(kPinpadTask));
        }
        display_->setOnCardPrompt(nullptr);
    }

    void takeAPixPayment() {
        outcome_->reset();
        try {
            payment_->chargepix(options_.amount, options_.marketplace, options_.seller,
                                options_.key, "order-0001");
        } catch (const platform::ErrorException& refused) {
            say("[pix] refused: " + refused.error().description());
            return;
        }
        say("[pix] " + outcome_->wait(kPinpadTask));
        pixId_ = paymentListener_->lastId();
    }

    void voidTheCardSale() {
        if (!saleId_) {
            say("[void] no card sale to void");
            return;
        }
        outcome_->reset();
        try {
            voidPayment_->voidTransaction(*saleId_, options_.marketplace, options_.seller,
                                          options_.key);
        } catch (const platform::ErrorException& refused) {
            say("[void] refused: " + refused.error().description());
            return;
        }
        say("[void] " + outcome_->wait(kPinpadTask));
    }

    void returnThePixPayment() {
        if (!pixId_) {
            say("[pix return] no PIX payment to return");
            return;
        }
        // The merchant types the last six characters of the payment's
        // end-to-end id, from the payer's proof of payment.
        std::cerr << "type the last 6 characters of the end-to-end id: " << std::flush;
        std::string typed;
        std::getline(std::cin, typed);
        outcome_->reset();
        // Without the end-to-end id at hand the typed characters are not
        // checked here; voidPixByCpf returns a payment by the payer's CPF or
        // CNPJ instead.
        // Ids the kit cannot send (not UTF-8, a control character, too long
        // for the message) are refused at the call, as for a charge.
        try {
            voidPayment_->voidPixByTransactionId(*pixId_, "", typed, options_.marketplace,
                                                 options_.seller, false, "host-log-0001");
        } catch (const platform::ErrorException& refused) {
            say("[pix return] refused: " + refused.error().description());
            return;
        }
        say("[pix return] " + outcome_->wait(kPinpadTask));
    }

    // The callbacks hold their outcome: one that came after the host gave
    // up waiting finds it still there.
    void queryTheRestApi() {
        const auto answered = std::make_shared<Outcome>();
        PeluSession::sharedInstance().getTransactions(
            options_.token, options_.marketplace, options_.seller,
            [answered](const std::optional<nlohmann::json>& answer) {
                answered->set(answer
                                  ? "an answer with " + std::to_string(answer->size()) + " fields"
                                  : "no answer");
            });
        say("[rest] transactions: " + answered->wait(kNetworkTask));
    }

    void fetchAndSendTheReceipt() {
        const std::string receipt = saleId_.value_or("no-sale");
        const auto fetched = std::make_shared<Outcome>();
        // Called on a background thread: Outcome wakes the main run loop.
        Receipt::sharedInstance().getReceiptText(
            receipt, options_.marketplace, options_.token,
            [fetched](const std::optional<std::string>& text) {
                fetched->set(text ? std::to_string(text->size()) + " characters" : "none");
            });
        say("[receipt] cardholder's text: " + fetched->wait(kNetworkTask));
        if (!options_.email.empty()) {
            const auto sent = std::make_shared<Outcome>();
            Receipt::sharedInstance().sendEmailReceipt(
                receipt, options_.marketplace, options_.token, options_.email,
                [sent](bool ok) { sent->set(ok ? "sent" : "not sent"); });
            say("[receipt] by e-mail: " + sent->wait(kNetworkTask));
        }
    }

    void uploadTheLog() {
        const auto file = std::filesystem::path(platform::HostApplication::documentsDirectory()) /
                          LogDispatcher::LOG_FILE_NAME;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::app) << "host_tasks ran its tasks\n";
        // Returns at once; the upload's outcome shows in the log lines only.
        LogDispatcher::sharedInstance().dispatchLog();
        say("[log] upload of " + file.string() + " started");
    }

    void captureASignature() {
        PeluSignatureView view({0, 0, 300, 120});
        // A host that shows the view calls view.draw(cairo_t*) here.
        view.setNeedsDisplayHandler([] {});
        view.touchesBegan({{20, 80}});
        // A wave from left to right, as a finger would draw it.
        for (int step = 1; step <= 18; ++step) {
            view.touchesMoved({{20.0 + 10 * step, 80.0 - 8 * (step % 5)}});
        }
        view.touchesEnded({});
        const std::string text = view.getSignatureData(1);
        const auto image = view.getSignature(0);
        const auto cropped = view.getCroppedSignature(1);
        const auto pdf = view.getPDFSignature();
        say("[signature] \"v03\" text of " + std::to_string(text.size()) + " characters, PNG of " +
            std::to_string(image ? image->pngData().size() : 0) + " bytes, cropped " +
            std::to_string(cropped ? cropped->pixelWidth() : 0) + " pixels wide, PDF of " +
            std::to_string(pdf.size()) + " bytes");
        PeluSignatureView shown({0, 0, 300, 120});
        shown.setSignatureData(text);
        // Uploads it to the sale's receipt; the outcome shows in the log lines.
        payment_->addSignature(text, saleId_.value_or("no-sale"), options_.token,
                               options_.marketplace);
    }

    void finish() {
        DevicesManager::shared().setDeviceListener(nullptr);
        if (byHand_) {
            platform::AccessoryManager::shared().unregisterAccessory(byHand_);
        }
        udev_.reset();
    }

  private:
    const Options& options_;
    // Held by the listeners too: the kit's sessions may outlive this object.
    const std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
    std::shared_ptr<Display> display_ = std::make_shared<Display>();
    std::shared_ptr<PaymentListener> paymentListener_ = std::make_shared<PaymentListener>(outcome_);
    std::shared_ptr<VoidListener> voidListener_ = std::make_shared<VoidListener>(outcome_);
    std::shared_ptr<CardDataListener> cardData_ = std::make_shared<CardDataListener>();
    std::shared_ptr<DeviceListener> deviceListener_ = std::make_shared<DeviceListener>();
    std::shared_ptr<PeluTerminalPayment> payment_ = std::make_shared<PeluTerminalPayment>();
    std::shared_ptr<PeluTerminalPayment> cancelled_ = std::make_shared<PeluTerminalPayment>();
    std::shared_ptr<PeluTerminalVoidPayment> voidPayment_ =
        std::make_shared<PeluTerminalVoidPayment>();
    std::unique_ptr<platform::UdevAccessorySource> udev_;
    std::shared_ptr<platform::Accessory> byHand_;
    std::optional<std::string> saleId_;
    std::optional<std::string> pixId_;
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "see host_tasks --help\n";
        return 2;
    }
    if (options->help) {
        std::cout << kUsage;
        return 0;
    }

    // Set up: who the host is (its version and the accessory protocols it
    // speaks), where the kit keeps its data, where the provider's services
    // are, and where the kit's log and console lines go.
    platform::HostApplication::setInfoDictionary(nlohmann::json{
        {"CFBundleShortVersionString", "1.0.0"},
        {"CFBundleVersion", "1"},
        {"UISupportedExternalAccessoryProtocols", nlohmann::json::array({kPinpadProtocol})},
    });
    try {
        Url::setHosts({options->host, options->host, options->host, options->host});
    } catch (const platform::ErrorException& refused) {
        // Neither the kit's error nor this line holds the value: a mistaken
        // one may carry a password ("https://user:secret@...").
        std::cerr << "host_tasks: --host refused: " << refused.error().localizedDescription()
                  << "; give a bare host name with an optional port (pay.example.com, "
                     "127.0.0.1:8443), without a scheme, path or user\n";
        return 2;
    }
    if (!options->ca.empty()) {
        platform::TlsSettings::setExtraCaFile(options->ca);
    }
    PeluApi api(std::make_shared<LogToStandardError>());
    platform::ConsoleOutput::setSink(
        [](const std::string& line) { std::cerr << "[kit console] " << line << std::endl; });
    say(std::string("Morvane kit ") + kitVersion() + " (headers " MORVANE_VERSION_STRING "), " +
        Version::getVersion() + ", data in " + platform::HostApplication::dataDirectory() +
        ", provider " + options->host);

    Tasks tasks(*options);
    const std::vector<std::pair<const char*, std::function<void()>>> steps{
        {"charge a card", [&] { tasks.chargeACard(); }},
        {"cancel a charge", [&] { tasks.cancelACharge(); }},
        {"take a PIX payment", [&] { tasks.takeAPixPayment(); }},
        {"void the card sale", [&] { tasks.voidTheCardSale(); }},
        {"return the PIX payment", [&] { tasks.returnThePixPayment(); }},
        {"query the REST API", [&] { tasks.queryTheRestApi(); }},
        {"fetch and send the receipt", [&] { tasks.fetchAndSendTheReceipt(); }},
        {"upload the log file", [&] { tasks.uploadTheLog(); }},
        {"capture a signature", [&] { tasks.captureASignature(); }},
    };
    if (options->dryRun) {
        say("dry run: set up; not run: pick a pinpad");
        for (const auto& [name, run] : steps) {
            say(std::string("dry run: not run: ") + name);
        }
        platform::ConsoleOutput::setSink({});
        return 0;
    }

    int status = 0;
    if (!tasks.pickPinpad()) {
        say("no pinpad at " + options->pinpad + ": plug one in or pass --pinpad <path>");
        status = 3;
    } else {
        for (const auto& [name, run] : steps) {
            say(std::string("=== ") + name);
            run();
        }
    }
    tasks.finish();
    platform::ConsoleOutput::setSink({});
    return status;
}
