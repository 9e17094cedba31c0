// The demo host: a small host application that links the kit and runs one
// simulated operation end to end: a card sale, a PIX charge, a card void or
// a PIX return. It starts the pinpad simulator behind a pseudo-terminal
// registered as an accessory and the local TLS test server as the Tavo
// server and the confirm/revert service (throw-away CA, loopback only),
// selects the pinpad and starts the operation. It prints the display texts
// with their codes, what the server does, the listener outcome and, with
// --log, the kit's log lines.
//
//   morvane_demo [--amount 10.00] [--instalments 1] [--option 1]
//                [--scenario approved|declined|server-declined|typed|dropped|cancel|
//                            pix|pix-failed|void|void-failed|pix-return|
//                            pix-return-doc|pix-return-failed] [--log]
//
// Exit codes: 0 the operation ended as its scenario expects; 1 it did not
// (another outcome, or none within the time limit), or the demo could not
// set itself up; 2 an argument error (named on standard error); 3 the kit
// refused the operation's arguments (an amount above the maximum, say).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "demo_host/DemoUsage.h"
#include "demo_host/SalePinpadScript.h"
#include "demo_host/SaleScenario.h"
#include "demo_host/SaleServerScript.h"
#include "morvane/api/PeluTerminalPayment.h"
#include "morvane/api/PeluTerminalVoidPayment.h"
#include "morvane/engine/ApplicationDisplayProtocol.h"
#include "morvane/engine/ExtraCardInformationProtocol.h"
#include "morvane/engine/TerminalPaymentProtocol.h"
#include "morvane/engine/VoidTransactionProtocol.h"
#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/core/Error.h"
#include "morvane/platform/net/TlsSettings.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/support/PeluApi.h"
#include "morvane/support/Url.h"
#include "morvane/terminal/DeviceProtocol.h"
#include "morvane/terminal/DevicesManager.h"
#include "pinpad_simulator/PinpadSimulator.h"
#include "test_server/TestServer.h"

namespace {

using namespace morvane;
using namespace std::chrono_literals;
using tools::HostOperation;
using tools::SaleScenario;

constexpr const char* kProtocol = "com.acme.pinpad";
constexpr const char* kMarketplace = "demo-marketplace-0001";
constexpr const char* kSeller = "demo-seller-0001";
constexpr const char* kKey = "pk_demo_not_a_real_key";

// Lines from any thread, whole.
void print(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << line << std::endl;
}

struct Options {
    double amount = 10.00;
    std::int64_t instalments = 1;
    std::int64_t option = 1;
    SaleScenario scenario = SaleScenario::Approved;
    bool log = false;
    bool help = false;
};

// The exit codes, as --help lists them.
constexpr int kAsExpected = 0;
constexpr int kNotAsExpected = 1;
constexpr int kArgumentError = 2;
constexpr int kRefusedByTheKit = 3;

// The longest wait for the operation's end, real time.
constexpr auto kTimeLimit = 60s;

void usage(std::ostream& out) {
    out << tools::kDemoUsage;
}

// Reads the arguments into `options`; the reason, naming the argument, when
// one is wrong.
std::optional<std::string> parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--log") {
            options.log = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg != "--amount" && arg != "--instalments" && arg != "--option" &&
            arg != "--scenario") {
            return "unknown argument " + arg;
        }
        if (i + 1 >= argc) {
            return arg + " needs a value";
        }
        const std::string text = argv[++i];
        const std::string named = arg + " " + text + ": ";
        char* end = nullptr;
        errno = 0;
        if (arg == "--amount") {
            options.amount = std::strtod(text.c_str(), &end);
            if (text.find(',') != std::string::npos) {
                return named + "not a number (decimals take a point: 10.50)";
            }
            if (text.empty() || end != text.c_str() + text.size()) {
                return named + "not a number";
            }
            if (errno == ERANGE) {
                return named + "out of range";
            }
        } else if (arg == "--scenario") {
            const auto scenario = tools::saleScenarioFromName(text);
            if (!scenario) {
                return named + "unknown scenario (one of " + tools::saleScenarioNames() + ")";
            }
            options.scenario = *scenario;
        } else {
            const long long value = std::strtoll(text.c_str(), &end, 10);
            if (text.empty() || end != text.c_str() + text.size()) {
                return named + "not a whole number";
            }
            if (errno == ERANGE) {
                return named + "out of range";
            }
            (arg == "--option" ? options.option : options.instalments) = value;
        }
    }
    return std::nullopt;
}

class PrintingInterceptor : public LogInterceptorProtocolo {
  public:
    void dump(const std::string& log) override { print("  [kit log] " + log); }
};

class PrintingDisplay : public ApplicationDisplayProtocol {
  public:
    explicit PrintingDisplay(bool cancelOnCardRead) : cancelOnCardRead_(cancelOnCardRead) {}

    // Ready once the host has shown the payer a PIX payment code.
    std::shared_future<void> codeShown() const { return codeShown_; }

    void setPayment(std::weak_ptr<PeluTerminalPayment> payment) { payment_ = std::move(payment); }

    void showMessage(const std::string& text, TerminalMessageType code) override {
        print("[display " + std::to_string(rawValue(code)) + "] " + text);
        if (code == TerminalMessageType::pixQrCode) {
            // A real host renders the code as a QR code for the payer.
            print("[host] shows the payer the PIX payment code (" + std::to_string(text.size()) +
                  " characters) as a QR code");
            if (!shown_.exchange(true)) {
                showing_.set_value();
            }
        }
        if (cancelOnCardRead_ && code == TerminalMessageType::insertOrSwipeCard) {
            // The merchant presses cancel while the pinpad reads the card.
            // Not from inside the kit's callback: on the main queue, next.
            print("[host] the merchant cancels the sale");
            platform::DispatchQueue::main()->async([payment = payment_] {
                if (const auto p = payment.lock()) {
                    p->requestCancel();
                }
            });
        }
    }
    void showMessage(const std::string& text, TerminalMessageType code,
                     const std::string& second) override {
        print("[display " + std::to_string(rawValue(code)) + "] " + text + " / " + second);
    }

  private:
    const bool cancelOnCardRead_;
    std::weak_ptr<PeluTerminalPayment> payment_;
    std::atomic<bool> shown_{false};
    std::promise<void> showing_;
    const std::shared_future<void> codeShown_ = showing_.get_future().share();
};

// Answers the server's requests for typed card data, as the cardholder would
// type them on the host's screen.
class TypingCardholder : public ExtraCardInformationProtocol {
  public:
    void setPayment(std::weak_ptr<PeluTerminalPayment> payment) { payment_ = std::move(payment); }
    void cardLast4DigitsRequested() override {
        print("[card data] the server asks for the last 4 digits: typed");
        if (const auto p = payment_.lock()) {
            p->addCardLast4Digits(tools::TestCard::LAST4_TYPED);
        }
    }
    void cardExpirationDateRequested() override {
        print("[card data] the server asks for the expiry date: typed");
        if (const auto p = payment_.lock()) {
            p->addCardExpirationDate(tools::TestCard::EXPIRY_TYPED);
        }
    }
    void cardCVCRequested() override {
        print("[card data] the server asks for the CVC: typed");
        if (const auto p = payment_.lock()) {
            p->addCardCVC(tools::TestCard::CVC_TYPED);
        }
    }

  private:
    std::weak_ptr<PeluTerminalPayment> payment_;
};

// The first listener outcome of the operation, whichever listener hears it.
class Outcome {
  public:
    // `changed` is called after each report, on the listener's thread.
    explicit Outcome(std::function<void()> changed) : changed_(std::move(changed)) {}

    void report(const std::string& what, const nlohmann::json& value) {
        std::string line = "[listener] " + what;
        if (value.is_object()) {
            if (value.contains("responseCode")) {
                line += ": " + value["responseCode"].dump();
            }
            if (value.contains("id")) {
                line += ", transaction " + value["id"].dump();
            }
            if (value.contains("status")) {
                line += ", status " + value["status"].dump();
            }
            if (value.contains("error")) {
                line += ": " + value["error"].dump();
            }
        }
        print(line);
        if (what == "paymentSuccessful" && value.is_object() && value.contains("receipts") &&
            value["receipts"].is_object()) {
            const auto& receipts = value["receipts"];
            if (receipts.contains("sales_receipt_cardholder") &&
                receipts["sales_receipt_cardholder"].is_string()) {
                print("[listener] cardholder receipt:\n" +
                      receipts["sales_receipt_cardholder"].get<std::string>());
            }
        }
        {
            std::lock_guard lock(mutex_);
            if (outcome_.empty()) {
                outcome_ = what;
            }
        }
        changed_();
    }

    std::string outcome() const {
        std::lock_guard lock(mutex_);
        return outcome_;
    }

  private:
    const std::function<void()> changed_;
    mutable std::mutex mutex_;
    std::string outcome_;
};

class PrintingPaymentListener : public TerminalPaymentProtocol {
  public:
    explicit PrintingPaymentListener(std::shared_ptr<Outcome> outcome)
        : outcome_(std::move(outcome)) {}

    void paymentSuccessful(const nlohmann::json& value) override {
        outcome_->report("paymentSuccessful", value);
    }
    void paymentFailed(const nlohmann::json& value) override {
        outcome_->report("paymentFailed", value);
    }
    void paymentAborted() override { outcome_->report("paymentAborted", nullptr); }
    void cardholderSignatureRequested() override {
        print("[listener] cardholderSignatureRequested");
    }
    void currentChargeCanBeAbortedByUser(bool value) override {
        print(std::string("[listener] currentChargeCanBeAbortedByUser: ") +
              (value ? "true" : "false"));
    }
    void signatureResult(std::int64_t) override {}
    void pixPaymentSuccessful(const nlohmann::json& value) override {
        outcome_->report("pixPaymentSuccessful", value);
    }
    void pixPaymentFailed(const nlohmann::json& value) override {
        outcome_->report("pixPaymentFailed", value);
    }
    void paymentDuplicated(const nlohmann::json&) override {}

  private:
    std::shared_ptr<Outcome> outcome_;
};

class PrintingVoidListener : public VoidTransactionProtocol {
  public:
    explicit PrintingVoidListener(std::shared_ptr<Outcome> outcome)
        : outcome_(std::move(outcome)) {}

    void voidTransactionSuccessful(const nlohmann::json& value) override {
        outcome_->report("voidTransactionSuccessful", value);
    }
    void voidTransactionFailed(const nlohmann::json& value) override {
        outcome_->report("voidTransactionFailed", value);
    }
    void voidPixTransactionList(const nlohmann::json&) override {}
    void currentVoidTransactionCanBeAbortedByUser(bool) override {}

  private:
    std::shared_ptr<Outcome> outcome_;
};

class PrintingDeviceListener : public DeviceProtocol {
  public:
    void devicesListDidUpdate() override {}
    void deviceDidConnect(const std::shared_ptr<Device>& device) override {
        print("[device] selected " + device->getName());
    }
    void deviceDidDisconnect(const std::shared_ptr<Device>& device) override {
        print("[device] disconnected " + device->getName());
    }
};

// What the listener should hear, and whether the provider should be told.
struct Expectation {
    std::string outcome;
    std::optional<std::string> action;  // "confirm" or "revert"
};

Expectation expected(SaleScenario scenario) {
    switch (scenario) {
        case SaleScenario::Declined:
            return {"paymentFailed", "revert"};
        case SaleScenario::ServerDeclined:
            return {"paymentFailed", std::nullopt};
        case SaleScenario::LinkDropped:
            return {"paymentSuccessful", "confirm"};
        case SaleScenario::CancelDuringCardRead:
            return {"paymentAborted", std::nullopt};
        case SaleScenario::Pix:
            return {"pixPaymentSuccessful", std::nullopt};
        case SaleScenario::PixFailed:
            return {"pixPaymentFailed", std::nullopt};
        case SaleScenario::VoidFailed:
        case SaleScenario::PixReturnFailed:
            return {"voidTransactionFailed", std::nullopt};
        case SaleScenario::Void:
        case SaleScenario::PixReturn:
        case SaleScenario::PixReturnByDocument:
            return {"voidTransactionSuccessful", std::nullopt};
        case SaleScenario::Approved:
        case SaleScenario::TypedCardData:
            break;
    }
    return {"paymentSuccessful", std::nullopt};
}

// What the demo does, in a line.
std::string operationText(const Options& options) {
    const std::string scenario = tools::saleScenarioName(options.scenario);
    const std::string amount = PeluTerminalPayment::amountText(options.amount);
    switch (tools::hostOperationOf(options.scenario)) {
        case HostOperation::PixCharge:
            return scenario + ": PIX charge of " + amount;
        case HostOperation::CardVoid:
            return scenario + ": void of the card sale tr_demo_0000000000000001";
        case HostOperation::PixReturnById:
            return scenario + ": return of the PIX payment tr_pix_0000000000000001";
        case HostOperation::PixReturnByDocument:
            return scenario + ": return of a PIX payment by the payer's CPF";
        case HostOperation::CardCharge:
            break;
    }
    return scenario + ": card sale of " + amount + " in " + std::to_string(options.instalments) +
           " instalment(s), option " + std::to_string(options.option);
}

// Starts the operation through the kit's message-dispatch forms: false, with
// the refusal printed, when the kit refuses it.
bool start(const Options& options, PeluTerminalPayment& payment,
           PeluTerminalVoidPayment& voidPayment) {
    std::optional<platform::Error> refused;
    bool accepted = true;
    switch (tools::hostOperationOf(options.scenario)) {
        case HostOperation::CardCharge:
            // The option as a plain integer, the refusal as an error value.
            accepted =
                payment.chargeWithValueToCharge(options.amount, options.option, options.instalments,
                                                kMarketplace, kSeller, kKey, refused);
            break;
        case HostOperation::PixCharge:
            accepted = payment.chargepixWithValueToCharge(options.amount, kMarketplace, kSeller,
                                                          kKey, "pedido-0001", refused);
            break;
        case HostOperation::CardVoid:
            accepted = voidPayment.voidTransactionWithTransactionId(
                tools::SaleServerScript::SALE_ID, kMarketplace, kSeller, kKey, refused);
            break;
        case HostOperation::PixReturnById:
            print("[host] the merchant types the last 6 characters of the end-to-end id");
            accepted = voidPayment.voidPixByTransactionIdWithTransactionId(
                tools::SaleServerScript::PIX_PAID_ID, tools::TestPayer::END_TO_END,
                tools::TestPayer::TYPED_LAST_6, kMarketplace, kSeller, true, "demo-log-0001",
                refused);
            break;
        case HostOperation::PixReturnByDocument:
            print("[host] the merchant types the payer's CPF and the last 6 characters");
            accepted = voidPayment.voidPixByCpfWithCpfcnpj(tools::TestPayer::CPF,
                                                           tools::TestPayer::TYPED_LAST_6,
                                                           kMarketplace, kSeller, refused);
            break;
    }
    if (!accepted) {
        print("[host] refused: " + (refused ? refused->description() : std::string()));
    }
    return accepted;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using platform::HostApplication;

    Options options;
    if (const auto error = parse(argc, argv, options)) {
        std::cerr << "morvane_demo: " << *error << "\n"
                  << "usage: morvane_demo [--amount 10.00] [--instalments 1] [--option 1] "
                     "[--scenario NAME] [--log]; see --help\n";
        return kArgumentError;
    }
    if (options.help) {
        usage(std::cout);
        return kAsExpected;
    }
    // A fresh data folder for every run: no confirmation left from an
    // earlier one.
    std::string pattern = (fs::temp_directory_path() / "morvane-demo-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return kNotAsExpected;
    }
    const fs::path dataDir = pattern;
    struct RemoveDir {
        fs::path path;
        ~RemoveDir() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removeDir{dataDir};

    // The host's data folder and its Info.plist, which names its version and
    // the accessory protocol of its pinpad.
    HostApplication::setDataDirectory((dataDir / "data").string());
    const fs::path resources = dataDir / "resources";
    fs::create_directories(resources);
    {
        std::ofstream plist(resources / "Info.plist");
        plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<plist version=\"1.0\"><dict>\n"
                 "<key>CFBundleShortVersionString</key><string>1.0.0</string>\n"
                 "<key>CFBundleVersion</key><string>1</string>\n"
                 "<key>UISupportedExternalAccessoryProtocols</key><array><string>"
              << kProtocol << "</string></array>\n</dict></plist>\n";
    }
    HostApplication::setResourceDirectory(resources.string());
    PeluApi api(options.log ? std::make_shared<PrintingInterceptor>() : nullptr);

    // The pinpad: a simulator behind a pseudo-terminal, plugged in as an
    // accessory.
    auto pinpad = tools::PinpadSimulator::onPseudoTerminal();
    tools::SalePinpadScript::install(*pinpad, options.scenario);
    platform::Accessory::Configuration accessory;
    accessory.manufacturer = "ACME";
    accessory.serialNumber = "123";
    accessory.protocolStrings = {kProtocol};
    accessory.streamPath = pinpad->devicePath();
    const auto plugged = platform::AccessoryManager::shared().registerAccessory(accessory);

    // The Tavo server and the confirm/revert service, on the loopback
    // interface, trusted through its throw-away CA.
    tools::TestServer server;
    Url::setHosts(
        {server.hostAndPort(), server.hostAndPort(), server.hostAndPort(), server.hostAndPort()});
    platform::TlsSettings::setExtraCaFile(server.caFile());

    const auto cents = [&]() -> std::optional<std::uint64_t> {
        try {
            return PeluTerminalPayment::centsToCharge(options.amount);
        } catch (const platform::ErrorException&) {
            return std::nullopt;
        }
    }();
    print("Morvane demo: " + operationText(options));
    print("pinpad: simulator on " + pinpad->devicePath() + ", accessory ACME-123");
    print("server: Tavo server and confirm/revert service on " + server.hostAndPort() +
          " (throw-away CA)");

    // Select the pinpad.
    DevicesManager::shared().setDeviceListener(std::make_shared<PrintingDeviceListener>());
    const auto devices = DevicesManager::shared().getConnectedDevicesList();
    if (devices.empty()) {
        print("no pinpad found");
        return kNotAsExpected;
    }
    DevicesManager::shared().selectDevice(devices.front());

    // The main run loop waits below for what other threads change: the
    // server script's end, a listener called on a background queue, a
    // confirm or revert reaching the server. Each wakes the loop, so that
    // the wait sees it at once.
    const auto wake = [] { platform::RunLoop::main().post([] {}); };
    // The confirm/revert service's requests, printed as they come.
    tools::ConfirmRevertNarrator confirmRevert(
        server, [](const std::string& line) { print("[confirm/revert service] " + line); }, wake);

    auto outcome = std::make_shared<Outcome>(wake);
    auto payment = std::make_shared<PeluTerminalPayment>();
    auto voidPayment = std::make_shared<PeluTerminalVoidPayment>();
    auto display =
        std::make_shared<PrintingDisplay>(options.scenario == SaleScenario::CancelDuringCardRead);
    auto cardholder = std::make_shared<TypingCardholder>();
    display->setPayment(payment);
    cardholder->setPayment(payment);
    payment->setApplicationDisplayListener(display);
    payment->setExtraCardInformationListener(cardholder);
    payment->setTerminalPaymentListener(std::make_shared<PrintingPaymentListener>(outcome));
    voidPayment->setApplicationDisplayListener(display);
    voidPayment->setTerminalPaymentListener(std::make_shared<PrintingVoidListener>(outcome));

    tools::SaleServerScript::Settings settings;
    settings.scenario = options.scenario;
    settings.cents = cents.value_or(0);
    settings.narrate = [](const std::string& line) { print("[server] " + line); };
    settings.onDone = wake;
    // The server sees the host's cancel on the pinpad.
    settings.pinpadCancels = tools::SalePinpadScript::cancelWatch(*pinpad);
    // The payer pays once the host has shown the payment code.
    settings.payerHasCode = [shown = display->codeShown(), guard = settings.guard] {
        return shown.wait_for(guard) == std::future_status::ready;
    };
    // What the demo's void and return undo: the sale of its card scenarios
    // and the payment of `pix`, with the ids the demo charges with. The
    // server refuses a void or return of anything else, as the sandbox's.
    settings.sold = std::make_shared<tools::SoldTransactions>();
    const std::string merchant = std::string(kMarketplace) + kSeller;
    settings.sold->add(tools::SoldTransactions::Kind::CardSale, merchant,
                       tools::SaleServerScript::SALE_ID);
    settings.sold->add(tools::SoldTransactions::Kind::PixPayment, merchant,
                       tools::SaleServerScript::PIX_PAID_ID);
    if (!start(options, *payment, *voidPayment)) {
        DevicesManager::shared().setDeviceListener(nullptr);
        platform::AccessoryManager::shared().unregisterAccessory(plugged);
        return kRefusedByTheKit;
    }
    // The server takes the session that the set-up is opening now.
    tools::SaleServerScript script(server, settings);

    const Expectation expectation = expected(options.scenario);
    // Over once the script has ended (a script that gave up brings nothing
    // more), the listener has heard the outcome and the provider has been
    // told, where it is to be.
    const auto over = [&] {
        if (!script.done()) {
            return false;
        }
        if (!script.failure().empty()) {
            return true;
        }
        return !outcome->outcome().empty() &&
               (!expectation.action || !server.httpRequests().empty());
    };
    const auto waitStart = std::chrono::steady_clock::now();
    bool finished = platform::RunLoop::main().runUntil(over, kTimeLimit);
    // A wait that ran to its limit was woken by nothing: whatever holds now,
    // the run did not end in time.
    if (std::chrono::steady_clock::now() - waitStart >= kTimeLimit) {
        finished = false;
    }
    if (!finished) {
        print("[host] gave up: the operation did not end within 60 s");
    }

    std::string commands;
    for (const auto& command : pinpad->records().commands) {
        commands += (commands.empty() ? "" : " ") + command.substr(0, 3);
    }
    print("[pinpad] commands received: " + (commands.empty() ? std::string("none") : commands));

    bool ok = finished && script.failure().empty() && outcome->outcome() == expectation.outcome;
    if (expectation.action) {
        const auto requests = server.httpRequests();
        ok = ok && requests.size() == 1 &&
             tools::ConfirmRevertNarrator::actionOf(requests.front().body) == *expectation.action;
    } else {
        ok = ok && server.httpRequests().empty();
    }
    if (!script.failure().empty()) {
        print("[server] failed: waited in vain for " + script.failure());
    }
    print(std::string("outcome: ") + (outcome->outcome().empty() ? "none" : outcome->outcome()) +
          (ok ? " (as expected)" : " (NOT as expected)"));

    payment.reset();
    voidPayment.reset();
    DevicesManager::shared().setDeviceListener(nullptr);
    platform::AccessoryManager::shared().unregisterAccessory(plugged);
    return ok ? kAsExpected : kNotAsExpected;
}
