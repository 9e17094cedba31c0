#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_host/SaleScenario.h"
#include "test_server/TestServer.h"

namespace morvane::tools {

// The transactions that one run of the server sold: what its voids and PIX
// returns may undo. Each is kept with its merchant, the marketplace and
// seller ids as the sale's opening message carried them: the kit sends them
// as one text, and so does a void of the sale (VOI, VIX), whose transaction
// id follows them. Shared by the scripts of a run (the sandbox's sessions,
// one after the other); any thread.
class SoldTransactions {
  public:
    enum class Kind { CardSale, PixPayment };

    void add(Kind kind, const std::string& merchant, const std::string& id);
    bool contains(Kind kind, const std::string& merchant, const std::string& id) const;
    // The merchants of the sales of `kind`, the longest first.
    std::vector<std::string> merchants(Kind kind) const;
    // The last PIX payment of `merchant`, or none.
    std::optional<std::string> lastPixPayment(const std::string& merchant) const;

  private:
    struct Sale {
        Kind kind;
        std::string merchant;
        std::string id;
    };
    mutable std::mutex mutex_;
    std::vector<Sale> sales_;
};

// The Tavo server's side of one operation, played on a TestServer on a
// thread of its own. It takes the kit's opening message (and gives up when
// its code is not the operation's, see below), then:
// - a card sale: shows a text, has the pinpad read the card (polled, with
//   notifications), asks for typed card data in the TypedCardData scenario,
//   has the chip processed with the PIN, sends the result with the
//   completion input and a cardholder receipt, and ends the session. In the
//   Declined scenario it waits for the kit's revert of the sale it approved
//   (an HTTPS request to the server) before it ends; in ServerDeclined it
//   sends the decline ("FPF") in place of the result; in LinkDropped it
//   drops the link after the result instead of ending; in
//   CancelDuringCardRead it plays the card read and the PIN until the host
//   cancels (as Settings::pinpadCancels sees it), waits for the cancel
//   (Settings::cancelWait) and ends the session. In every card sale the
//   session ends without waiting on for a reply that will not come: a
//   result that the kit reverts without completing it (no reply, a revert
//   request: the host had cancelled), or a step that the kit leaves
//   unanswered after the host's cancel. A card read or chip processing that
//   the pinpad did not run (a reply whose result is not 0: 40 once the
//   kit's pinpad is gone), other than by the host's cancel, and a 40 in
//   reply to any later step end the session at once, with the END;
// - a PIX charge: says the payment code is not ready yet ("QRC000"), sends
//   it ("QRC"), lets the payer take it (Settings::payerHasCode), then sends
//   the payment ("CPS") or its expiry ("CPF"), and ends;
// - a card void: shows a text, has the pinpad read the card, sends the
//   void's result ("VTS", or "VTF" in VoidFailed) and ends (at once after a
//   card read the pinpad did not run, as in a sale);
// - a PIX return: (by document, shows what it found) sends the return's
//   result ("VTS", or "VTF" in PixReturnFailed) and ends.
// Each step waits for the kit's replies. The result of a card sale (and the
// server's decline) and of a PIX charge name Settings::transactionId.
//
// With Settings::sold, the server keeps its sales as a provider does: a card
// sale the kit completed and a PIX charge the payer paid are added to it,
// and a card void or PIX return is of a transaction in it or refused ("VTF"
// with NOT_FOUND_TYPE); the void's or return's result names the transaction
// asked for. A void scenario then plays a card sale's session as Approved,
// and a PIX return scenario a PIX charge's as Pix, so that one run can sell
// and then undo what it sold.
//
// Every wait is bounded by a real-time guard; a wait that runs out ends the
// script with a failure text. The script closes a session it gives up on
// while the link is still up, so that the kit waits on nothing: with
// CLOSE_UNEXPECTED when a message came that it did not expect (an opening
// message of another operation), with CLOSE_NO_REPLY when a wait ran out;
// its narration says why, naming a message by its code alone.
class SaleServerScript {
  public:
    // The close codes of a session given up on: policy violation (a message
    // the operation does not allow) and internal error (the server cannot
    // go on without the reply it waited for).
    static constexpr int CLOSE_UNEXPECTED = 1008;
    static constexpr int CLOSE_NO_REPLY = 1011;

    // The transaction ids of the fixed results: an approved card sale, the
    // server's decline, a paid PIX charge and an expired one.
    static constexpr const char* SALE_ID = "tr_demo_0000000000000001";
    static constexpr const char* DECLINE_ID = "tr_demo_0000000000000002";
    static constexpr const char* PIX_PAID_ID = "tr_pix_0000000000000001";
    static constexpr const char* PIX_EXPIRED_ID = "tr_pix_0000000000000002";

    struct Settings {
        SaleScenario scenario = SaleScenario::Approved;
        std::uint64_t cents = 1000;
        // The transaction of a card sale or PIX charge, in its result (or
        // the server's decline), in the receipts the result carries and in
        // the narration of the result. Empty: the fixed ids (SALE_ID,
        // DECLINE_ID, PIX_PAID_ID, PIX_EXPIRED_ID). The sandbox gives each
        // session its own, so that a confirm or revert names its sale.
        std::string transactionId;
        // The longest wait for the kit, real time.
        std::chrono::milliseconds guard{15000};
        // How long to wait for the reply to a step once the host's cancel
        // has reached the pinpad (or, without pinpadCancels, for the card
        // read's reply in CancelDuringCardRead) before the session is ended
        // without it.
        std::chrono::milliseconds cancelGrace{3000};
        // In CancelDuringCardRead: how long to wait for the host's cancel,
        // once the card read and the PIN are played, before the session is
        // ended without it.
        std::chrono::milliseconds cancelWait{20000};
        // The host's cancel as the pinpad sees it
        // (SalePinpadScript::cancelWatch); called on the script's thread.
        // None: the script sees no cancel, and CancelDuringCardRead ends the
        // session after the card read.
        std::function<std::size_t(std::size_t seen, std::chrono::milliseconds timeout)>
            pinpadCancels;
        // A card sale's card read or chip step left unanswered after the
        // host's cancel (the cancel ended the pinpad's command, so its
        // answer never comes) is given up and the sale played on to its
        // result, as a server that is told nothing of the cancel does: the
        // approval after a cancel. Otherwise the session ends there.
        bool playOnAfterTheCancel = false;
        // Waits for the kit's connection for as long as the script runs
        // (the sandbox, whose host connects whenever it charges); otherwise
        // within `guard`.
        bool connectionWithoutLimit = false;
        // Takes the amount of a card sale or PIX charge from the kit's
        // opening message instead of `cents` (the sandbox, whose host
        // chooses it).
        bool amountFromOpening = false;
        // The run's sales (see the class comment), shared by its scripts.
        // None: every void and return succeeds or fails as its scenario
        // has it, on the fixed ids.
        std::shared_ptr<SoldTransactions> sold;
        // In the PIX charges: called on the script's thread once the payment
        // code is sent, before the payer pays or lets it expire; returns
        // once the payer has the code (the demo: once its host has shown
        // it), false to give up. None: the payer acts at once.
        std::function<bool()> payerHasCode;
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
    // in vain (for an opening message of another operation: "an opening
    // message CHR (VOI came)").
    std::string failure() const;
    // The session's connection, once accepted.
    std::shared_ptr<TestServer::Connection> connection() const;
    // The close code the kit sent, once the closing handshake came in.
    std::optional<int> closeCode() const;

    // The code of a message the kit sent: its first three characters, after
    // the pending completion that a card sale's opening message may carry
    // ahead of it (SYN ... ETB); "?" when they are not three capital
    // letters. What the narration names a message by: never its data.
    static std::string codeOf(const TestServer::Message& message);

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
    static nlohmann::json pixPaidJson(std::uint64_t cents, const std::string& id = PIX_PAID_ID);
    static nlohmann::json pixExpiredJson(std::uint64_t cents,
                                         const std::string& id = PIX_EXPIRED_ID);
    // The results of a void and a return of `id`.
    static nlohmann::json voidJson(const std::string& id = SALE_ID);
    static nlohmann::json voidRefusedJson(const std::string& id = SALE_ID);
    static nlohmann::json pixReturnJson(const std::string& id = PIX_PAID_ID);
    static nlohmann::json pixReturnRefusedJson(const std::string& id = PIX_PAID_ID);
    // The refusal of a void or return of a transaction that was not sold:
    // its error's type is NOT_FOUND_TYPE; it names the transaction asked
    // for, when the server can tell it from the merchant's ids.
    static constexpr const char* NOT_FOUND_TYPE = "transaction_not_found";
    static nlohmann::json notFoundJson(const std::optional<std::string>& id);
    // The server's decline of a card sale, sent as "FPF".
    static nlohmann::json declineJson(std::uint64_t cents, const std::string& id = DECLINE_ID);
    static std::string cardReadCommand(std::uint64_t cents);
    static std::string chipCommand(std::uint64_t cents);
    static std::string completionInput();
    // The approved sale `id`, whose receipts name it.
    static nlohmann::json resultJson(std::uint64_t cents, const std::string& id = SALE_ID);
    // The amount in cents that a card sale's ("CHR") or PIX charge's
    // ("PIX") opening message carries; none for another message.
    static std::optional<std::uint64_t> amountOf(const std::string& opening);

  private:
    // How a step of a card sale went.
    enum class Step {
        Replied,
        // The kit will not reply: the session is to end now.
        Unanswered,
        // The pinpad did not run the step: the sale cannot go on, and the
        // session is to end now.
        NotRun,
        // The script has ended (failed, or dropped the link).
        Over,
    };

    void run();
    // Each plays its operation after the opening message; false when the
    // script has ended on the way (failed, or dropped the link).
    bool playCardSale();
    Step playCardSteps();
    Step playCancel();
    // Sends `text` as one binary message and waits until the kit has sent
    // `replies` more, as exchange() does; but a reply that stops coming
    // after the host's cancel (or, with `resultSent`, because the kit
    // reverted the result without completing it) does not keep the session
    // waiting.
    Step cardStep(const std::string& step, const std::string& text, std::size_t replies,
                  bool resultSent = false);
    // After the kit's reply to a pinpad step (the card read, the chip
    // processing): true, and said, when its result is not 0, unless that is
    // the host's cancel (a result other than 40 once the pinpad has seen the
    // cancel).
    bool pinpadDidNotRun(const std::string& step);
    // True when the kit's messages since the `from`th hold the completion
    // of an approved sale (status 0, the pinpad's output and "||").
    bool completedSince(std::size_t from) const;
    // Sends the END to a kit that may not reply to it: without a reply
    // within cancelGrace the server closes the link itself (1000). True when
    // the reply came.
    bool endWithoutWaiting();
    // The host's cancel has reached the pinpad (within `timeout`).
    bool hostCancelled(std::chrono::milliseconds timeout);
    bool playPixCharge();
    bool playCardVoid();
    bool playPixReturn();
    // The scenario that a session whose opening message is `came` plays:
    // the run's, or the sale a void or return scenario takes (see the
    // class comment); none when the message is not the operation's.
    std::optional<SaleScenario> scenarioFor(const std::string& came) const;
    // What a void or return (the session's opening message) asks for,
    // against Settings::sold: the transaction, when the server can tell it,
    // and whether it was sold.
    struct Asked {
        std::optional<std::string> id;
        bool sold = false;
    };
    Asked askedTransaction() const;
    // Sends `text` as one binary message, then waits until the kit has sent
    // `replies` more messages.
    bool exchange(const std::string& step, const std::string& text, std::size_t replies);
    bool waitForMessages(std::size_t count, std::chrono::milliseconds guard);
    bool waitForHttpRequests(std::size_t count);
    void say(const std::string& line) const;
    // Gives up after a wait that ran out (closing with CLOSE_NO_REPLY).
    void fail(const std::string& what);
    // Gives up on a message that is not the one expected (closing with
    // CLOSE_UNEXPECTED); `expected` and `came` name messages by their codes.
    void refuse(const std::string& expected, const std::string& came);
    // Records the failure, closes a link still up with `code` and ends the
    // script; `why` is said first, with the close.
    void giveUp(const std::string& failure, const std::string& why, int code);
    // The transaction of the session's result: Settings::transactionId, or
    // `fixed`.
    std::string transactionOr(const char* fixed) const;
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
    std::size_t seen_ = 0;     // script thread
    std::uint64_t cents_ = 0;  // script thread
    // The session's scenario (scenarioFor) and opening message (script
    // thread).
    SaleScenario scenario_;
    std::string opening_;
    // The pinpad's cancel count at the card sale's start (script thread).
    std::size_t cancels_ = 0;

    std::thread thread_;
};

// Tells `narrate` of each HTTPS request that reaches the server (the
// confirm/revert service), as it comes: "POST <target>: confirm". It is the
// server's HTTP observer while it lives (and must not outlive the server);
// `then` runs after each line. Both are called on the server's thread.
class ConfirmRevertNarrator {
  public:
    ConfirmRevertNarrator(TestServer& server, std::function<void(const std::string&)> narrate,
                          std::function<void()> then = {});
    ~ConfirmRevertNarrator();
    ConfirmRevertNarrator(const ConfirmRevertNarrator&) = delete;
    ConfirmRevertNarrator& operator=(const ConfirmRevertNarrator&) = delete;

    // The "action" of a confirm/revert request's JSON body ("confirm",
    // "revert"), or "?".
    static std::string actionOf(const std::string& body);

  private:
    struct State;

    TestServer& server_;
    // Shared with the observer, which may still run on the server's thread
    // while this object goes.
    std::shared_ptr<State> state_;
};

}  // namespace morvane::tools
