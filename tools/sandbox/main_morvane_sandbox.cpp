// The sandbox: the demo's simulated pinpad and local TLS server, for a host
// application of one's own to run against. It starts the pinpad simulator
// on a pseudo-terminal and the test server (the Tavo server and the
// confirm/revert service on one loopback port, with a throw-away CA), prints
// what the host needs to reach them, and plays the chosen scenario of the
// demo's list for each session that opens, one after the other, until
// SIGINT or SIGTERM. It prints what the server does and sees (the session's
// steps, the confirm/revert requests) and the commands the pinpad receives
// (their codes alone). Each card sale or PIX charge is a transaction of its
// own ("tr_demo_<run>_<session>", "tr_pix_<run>_<session>": the run's tag is
// random, so that a confirmation a host kept from an earlier run names no
// sale of this one); its result, receipts and confirm or revert name it. The
// server keeps what the run sold, as a provider does: a card void or PIX
// return of a transaction it did not sell in this run is refused ("VTF",
// transaction_not_found), and a void's or return's result names the
// transaction asked for. So that one run can sell and then undo, the void
// scenarios play a card sale's session as `approved`, and the PIX return
// scenarios a PIX charge's as `pix`. A session the server gives up on is
// closed (1008 for a message it did not expect, 1011 for a reply that did
// not come), with a line saying why.
//
//   morvane_sandbox [--scenario NAME] [--help]
//
// Exit codes: 0 stopped by a signal; 1 it could not set itself up; 2 an
// argument error (named on standard error).
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "demo_host/SalePinpadScript.h"
#include "demo_host/SaleScenario.h"
#include "demo_host/SaleServerScript.h"
#include "pinpad_simulator/PinpadSimulator.h"
#include "test_server/TestServer.h"

namespace {

using namespace morvane;
using namespace std::chrono_literals;
using tools::SaleScenario;

// What the host registers the pinpad with. The kit opens an accessory for
// the host's last declared protocol string that contains the manufacturer
// in lower case, and only when the accessory declares that string too. The
// values are those of the example hosts (examples/charge_card, host_tasks).
constexpr const char* kManufacturer = "PINPAD";
constexpr const char* kManufacturerLower = "pinpad";
constexpr const char* kProtocol = "com.example.pinpad";

// How long the server waits for each step of the host's kit: long enough for
// a person at the host, and for a host built with sanitizers.
constexpr auto kGuard = 60s;
// How long the simulated payer takes to scan a PIX payment code.
constexpr auto kPayerScans = 2s;

constexpr int kStopped = 0;
constexpr int kSetUpFailed = 1;
constexpr int kArgumentError = 2;

void print(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << line << std::endl;
}

void usage(std::ostream& out) {
    out << "usage: morvane_sandbox [--scenario NAME]\n"
           "Starts the simulated pinpad on a pseudo-terminal and the local TLS server (the\n"
           "Tavo server and the confirm/revert service, loopback only, throw-away CA), prints\n"
           "what a host needs to reach them, and plays the scenario for every session that\n"
           "opens until interrupted (Ctrl-C). The scenarios are the demo's "
           "(morvane_demo --help):\n  "
        << tools::saleScenarioNames()
        << "\n(default approved). The amount of a sale or PIX charge is the host's; each is a\n"
           "transaction of its own (tr_demo_<run>_<session>, tr_pix_<run>_<session>). The server\n"
           "voids and returns only what it sold in this run: a card void or PIX return of any\n"
           "other transaction is refused (VTF, transaction_not_found), and the result of a\n"
           "void or return names the transaction asked for. So that a run can sell and then\n"
           "undo, void and void-failed play a card sale as approved, and pix-return,\n"
           "pix-return-doc and pix-return-failed a PIX charge as pix. A session the server\n"
           "gives up on is closed: 1008 for a message it did not expect, 1011 for a reply\n"
           "that did not come.\n"
           "exit codes:\n"
           "  0  stopped by SIGINT or SIGTERM\n"
           "  1  it could not set itself up\n"
           "  2  an argument error, named on standard error\n";
}

struct Options {
    SaleScenario scenario = SaleScenario::Approved;
    bool help = false;
};

std::optional<std::string> parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--scenario") {
            if (i + 1 >= argc) {
                return arg + " needs a value";
            }
            const std::string name = argv[++i];
            const auto scenario = tools::saleScenarioFromName(name);
            if (!scenario) {
                return arg + " " + name + ": unknown scenario (one of " +
                       tools::saleScenarioNames() + ")";
            }
            options.scenario = *scenario;
        } else {
            return "unknown argument " + arg;
        }
    }
    return std::nullopt;
}

// Set by the signal thread, or by a session's end; the main thread waits
// for either.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;

    void notify() {
        { std::lock_guard lock(mutex); }
        changed.notify_all();
    }
};

// Eight hex digits, new for each run of the sandbox.
std::string runTag() {
    std::random_device random;
    std::uniform_int_distribution<std::uint32_t> digits;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08x", static_cast<unsigned>(digits(random)));
    return buffer;
}

// The transaction of session `session` (counted from 1) of this run: a PIX
// charge's in the PIX scenarios (a PIX return's run sells PIX charges), else
// a card sale's.
std::string transactionId(SaleScenario scenario, const std::string& run, int session) {
    const auto operation = tools::hostOperationOf(scenario);
    const bool pix = operation == tools::HostOperation::PixCharge ||
                     operation == tools::HostOperation::PixReturnById ||
                     operation == tools::HostOperation::PixReturnByDocument;
    return std::string(pix ? "tr_pix_" : "tr_demo_") + run + "_" + std::to_string(session);
}

void printInstructions(const std::string& pinpadPath, const std::string& host,
                       const std::string& caFile) {
    const std::string pinpad = "\"" + pinpadPath + "\"";
    const std::string manufacturer = std::string("\"") + kManufacturer + "\"";
    const std::string protocol = std::string("\"") + kProtocol + "\"";
    const std::string quotedHost = "\"" + host + "\"";
    for (const std::string& line : {
             "pinpad: " + pinpadPath + " (the simulated pinpad, on a pseudo-terminal)",
             std::string("  A pseudo-terminal is no USB device: udev does not announce it. The "
                         "host"),
             std::string("  registers it by hand, with "
                         "platform::AccessoryManager::shared().registerAccessory:"),
             "  streamPath " + pinpad + ", manufacturer " + manufacturer + ", protocolStrings {" +
                 protocol + "},",
             "  any serial number; and its UISupportedExternalAccessoryProtocols lists " + protocol,
             std::string("  (the kit opens the host's last entry that contains the manufacturer "
                         "in"),
             std::string("  lower case, \"") + kManufacturerLower +
                 "\", and only when the pinpad declares that entry too).",
             "server: " + host + " (the Tavo server and the confirm/revert service, loopback)",
             "  Url::setHosts({" + quotedHost + ", " + quotedHost + ", " + quotedHost + ", " +
                 quotedHost + "})",
             "CA file: " + caFile + " (throw-away, made for this run)",
             "  platform::TlsSettings::setExtraCaFile(\"" + caFile + "\")",
             std::string("examples/charge_card does all of this with:"),
             "  charge_card --pinpad " + pinpadPath + " --host " + host + " --ca " + caFile,
         }) {
        print(line);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const auto error = parse(argc, argv, options)) {
        std::cerr << "morvane_sandbox: " << *error << "\n"
                  << "usage: morvane_sandbox [--scenario NAME]; see --help\n";
        return kArgumentError;
    }
    if (options.help) {
        usage(std::cout);
        return kStopped;
    }

    // Blocked before any thread starts, so that only the signal thread
    // below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<tools::PinpadSimulator> pinpad;
    std::unique_ptr<tools::TestServer> server;
    try {
        pinpad = tools::PinpadSimulator::onPseudoTerminal();
        server = std::make_unique<tools::TestServer>();
    } catch (const std::exception& failure) {
        std::cerr << "morvane_sandbox: cannot start: " << failure.what() << "\n";
        return kSetUpFailed;
    }
    tools::SalePinpadScript::install(*pinpad, options.scenario);
    pinpad->setCommandObserver(
        [](const std::string& command) { print("[pinpad] receives " + command.substr(0, 3)); });

    Events events;
    std::thread signals([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        {
            std::lock_guard lock(events.mutex);
            events.stop = true;
        }
        events.changed.notify_all();
    });

    const std::string scenario = tools::saleScenarioName(options.scenario);
    print("Morvane sandbox: scenario " + scenario +
          ", played for every session that opens; Ctrl-C ends it");
    printInstructions(pinpad->devicePath(), server->hostAndPort(), server->caFile());

    const tools::ConfirmRevertNarrator confirmRevert(
        *server, [](const std::string& line) { print("[confirm/revert service] " + line); });

    tools::SaleServerScript::Settings settings;
    settings.scenario = options.scenario;
    settings.guard = kGuard;
    settings.connectionWithoutLimit = true;
    settings.amountFromOpening = true;
    // What the run's sessions sell, for its voids and returns.
    settings.sold = std::make_shared<tools::SoldTransactions>();
    settings.narrate = [](const std::string& line) { print("[server] " + line); };
    settings.onDone = [&events] { events.notify(); };
    // The server sees the host's cancel on the pinpad: in `cancel` it waits
    // for it, and in every card sale a step that the cancel leaves
    // unanswered ends the session.
    settings.pinpadCancels = tools::SalePinpadScript::cancelWatch(*pinpad);
    settings.payerHasCode = [&events] {
        print("[server] the payer scans the payment code");
        std::unique_lock lock(events.mutex);
        return !events.changed.wait_for(lock, kPayerScans, [&] { return events.stop; });
    };

    const std::string run = runTag();
    int sessions = 0;
    for (;;) {
        print("--- waiting for a session (scenario " + scenario + ")");
        settings.transactionId = transactionId(options.scenario, run, sessions + 1);
        tools::SaleServerScript script(*server, settings);
        {
            std::unique_lock lock(events.mutex);
            events.changed.wait(lock, [&] { return events.stop || script.done(); });
            if (events.stop && !script.done()) {
                break;
            }
        }
        ++sessions;
        const std::string failure = script.failure();
        print(
            "--- session " + std::to_string(sessions) + ": " +
            (failure.empty() ? "played to its end" : "the server gave up waiting for " + failure));
    }
    signals.join();
    pinpad->setCommandObserver({});
    print("Morvane sandbox: stopped after " + std::to_string(sessions) + " session(s)");
    return kStopped;
}
