#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_host/SaleScenario.h"
#include "test_server/TestServer.h"

namespace morvane::tools {

// The Tavo server's side of one operation, played on a TestServer on a
// thread of its own. It takes the kit's opening message (and gives up when
// its code is not the operation's), then:
// - a card sale: shows a text, has the pinpad read the card (polled, with
//   notifications), asks for typed card data in the TypedCardData scenario,
//   has the chip processed with the PIN, sends the result with the
//   completion input and a cardholder receipt, and ends the session. In the
//   LinkDropped scenario it drops the link after the result instead of
//   ending; in CancelDuringCardRead it ends the session after the card read
//   (the host cancels meanwhile);
// - a PIX charge: says the payment code is not ready yet ("QRC000"), sends
//   it ("QRC"), then the payment ("CPS") or its expiry ("CPF"), and ends;
// - a card void: shows a text, has the pinpad read the card, sends the
//   void's result ("VTS", or "VTF" in VoidFailed) and ends;
// - a PIX return: (by document, shows what it found) sends the return's
//   result ("VTS", or "VTF" in PixReturnFailed) and ends.
// Each step waits for the kit's replies.
//
// Every wait is bounded by a real-time guard; a wait that runs out ends the
// script with a failure text.
class SaleServerScript {
  public:
    struct Settings {
        SaleScenario scenario = SaleScenario::Approved;
        std::uint64_t cents = 1000;
        // The longest wait for the kit, real time.
        std::chrono::milliseconds guard{15000};
        // In CancelDuringCardRead: how long to wait for the card read's
        // reply before ending the session anyway.
        std::chrono::milliseconds cancelGrace{3000};
        // Told what the server does, one line per step (the demo prints
        // them). Called on the script's thread.
        std::function<void(const std::string&)> narrate;
        // Called on the script's thread once done() holds, after it does
        // (the demo wakes its main run loop with it, which waits for that).
        std::function<void()> onDone;
    };

    // Starts the script: it waits for the next connection to `server`.
    SaleServerScript(TestServer& server, Settings settings);
    // Stops the script (its waits end within a few milliseconds) and joins.
    ~SaleServerScript();
    SaleServerScript(const SaleServerScript&) = delete;
    SaleServerScript& operator=(const SaleServerScript&) = delete;

    bool waitUntilDone(std::chrono::milliseconds timeout) const;
    bool done() const;
    // Empty once the script has run to its end; otherwise what it waited for
    // in vain.
    std::string failure() const;
    // The session's connection, once accepted.
    std::shared_ptr<TestServer::Connection> connection() const;
    // The close code the kit sent, once the closing handshake came in.
    std::optional<int> closeCode() const;

    // The server's messages.
    // "DSA", the text's length, the text and the display code (3 digits).
    static std::string display(const std::string& text, int code);
    // A pinpad command: the code, the parameters' length and the parameters.
    static std::string command(const std::string& code, const std::string& parameters);
    // "FPS", 7 unused digits, the completion input with its length (3
    // digits) and the result JSON with its length (6 digits).
    static std::string result(const std::string& completionInput, const nlohmann::json& json);
    // "QRC", the code's length (3 digits) and the code.
    static std::string paymentCode(const std::string& code);
    // The BR Code of the simulated PIX charge (a dynamic code without an
    // amount, with its CRC).
    static std::string pixCode();
    // A result message: its code ("CPS", "CPF", "VTS", "VTF"), the JSON's
    // length (6 digits) and the JSON.
    static std::string withJson(const std::string& code, const nlohmann::json& json);
    static nlohmann::json pixPaidJson(std::uint64_t cents);
    static nlohmann::json pixExpiredJson(std::uint64_t cents);
    static nlohmann::json voidJson();
    static nlohmann::json voidRefusedJson();
    static nlohmann::json pixReturnJson();
    static nlohmann::json pixReturnRefusedJson();
    static std::string cardReadCommand(std::uint64_t cents);
    static std::string chipCommand(std::uint64_t cents);
    static std::string completionInput();
    static nlohmann::json resultJson(std::uint64_t cents);

  private:
    void run();
    // Each plays its operation after the opening message; false when the
    // script has ended on the way (failed, or dropped the link).
    bool playCardSale();
    bool playPixCharge();
    bool playCardVoid();
    bool playPixReturn();
    // Sends `text` as one binary message, then waits until the kit has sent
    // `replies` more messages.
    bool exchange(const std::string& step, const std::string& text, std::size_t replies);
    bool waitForMessages(std::size_t count, std::chrono::milliseconds guard);
    void say(const std::string& line) const;
    void fail(const std::string& what);
    void finish();

    TestServer& server_;
    const Settings settings_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<TestServer::Connection> connection_;
    std::optional<int> closeCode_;
    std::string failure_;
    bool done_ = false;
    std::size_t seen_ = 0;  // script thread

    std::thread thread_;
};

}  // namespace morvane::tools
