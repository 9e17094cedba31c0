// The server's script as the sandbox plays it, against the kit over the
// pseudo-terminal pinpad and the TLS test server (see ServerSessionFixture):
// a session that the script gives up on, or whose outcome needs no more of
// the server, ends at once, so that the host waits on nothing and the
// sandbox's next session can open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "api/ServerSessionFixture.h"
#include "morvane/api/PeluTerminalVoidPayment.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using tools::PinpadSimulator;
using tools::SalePinpadScript;
using tools::SaleScenario;
using tools::SaleServerScript;

constexpr const char* kSaleToVoid = "tr_demo_0000000000000001";
// What the host shows at the END.
constexpr const char* kReleased = "CONEXÃO LIBERADA";

class SandboxSessionTest : public testing::ServerSessionFixture {
  protected:
    void SetUp() override {
        ServerSessionFixture::SetUp();
        payment = std::make_shared<PeluTerminalPayment>();
        payment->setApplicationDisplayListener(display);
        payment->setTerminalPaymentListener(paymentListener);
        voidPayment = std::make_shared<PeluTerminalVoidPayment>();
        voidPayment->setApplicationDisplayListener(display);
        voidPayment->setTerminalPaymentListener(voidListener);
    }

    void TearDown() override {
        pinpad->setCommandObserver({});
        payment.reset();
        voidPayment.reset();
        ServerSessionFixture::TearDown();
    }

    // The script with the sandbox's settings: it waits for the host's
    // connection without a limit and for each step up to a minute, takes
    // the host's amount, sees the host's cancel on the pinpad and keeps the
    // test's sales in `sold`, as one run of the sandbox does; a sale is
    // `transactionId` (empty: the fixed ids). Its lines are kept in
    // `narration`.
    void startSandboxScript(SaleScenario scenario, const std::string& transactionId = "") {
        startScript(scenario, 1000, [this, transactionId](SaleServerScript::Settings& settings) {
            settings.guard = 60s;
            settings.connectionWithoutLimit = true;
            settings.amountFromOpening = true;
            settings.sold = sold;
            settings.transactionId = transactionId;
            settings.pinpadCancels = SalePinpadScript::cancelWatch(*pinpad);
            settings.narrate = [lines = narration](const std::string& line) { lines->add(line); };
        });
    }

    bool pinpadReceived(const std::string& code) const {
        const auto commands = pinpadCommands();
        return std::any_of(commands.begin(), commands.end(),
                           [&](const std::string& c) { return c.rfind(code, 0) == 0; });
    }

    std::shared_ptr<tools::SoldTransactions> sold = std::make_shared<tools::SoldTransactions>();
    std::shared_ptr<testing::TextRecorder> narration = std::make_shared<testing::TextRecorder>();
    std::shared_ptr<testing::RecordingPayment> paymentListener =
        std::make_shared<testing::RecordingPayment>();
    std::shared_ptr<testing::RecordingVoid> voidListener =
        std::make_shared<testing::RecordingVoid>();
    std::shared_ptr<PeluTerminalPayment> payment;
    std::shared_ptr<PeluTerminalVoidPayment> voidPayment;
};

// An operation that is not the scenario's: the script gives up on its
// opening message, closes the session with 1008 and says why, naming the
// two codes alone. The host hears its operation fail at once, a void too,
// which has no cancel to end the wait.
TEST_F(SandboxSessionTest, AnOpeningMessageOfAnotherOperationClosesTheSession) {
    enum class Heard { Payment, Void };
    const struct {
        const char* name;
        SaleScenario scenario;
        std::function<void(PeluTerminalPayment&, PeluTerminalVoidPayment&)> start;
        const char* expected;
        const char* came;
        Heard heard;
        const char* failure;
    } cases[] = {
        {"a card void in a card sale's session", SaleScenario::Approved,
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             undo.voidTransaction(kSaleToVoid, kMarketplace, kSeller, kKey);
         },
         "CHR", "VOI", Heard::Void, "voidTransactionFailed"},
        {"a PIX charge in a card void's session", SaleScenario::Void,
         [](PeluTerminalPayment& pay, PeluTerminalVoidPayment&) {
             pay.chargepix(10.0, kMarketplace, kSeller, kKey, std::nullopt);
         },
         "VOI", "PIX", Heard::Payment, "pixPaymentFailed"},
        {"a PIX charge in a card sale's session", SaleScenario::Approved,
         [](PeluTerminalPayment& pay, PeluTerminalVoidPayment&) {
             pay.chargepix(10.0, kMarketplace, kSeller, kKey, std::nullopt);
         },
         "CHR", "PIX", Heard::Payment, "pixPaymentFailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        narration->clear();
        stdoutLines->clear();
        paymentListener = std::make_shared<testing::RecordingPayment>();
        voidListener = std::make_shared<testing::RecordingVoid>();
        payment->setTerminalPaymentListener(paymentListener);
        voidPayment->setTerminalPaymentListener(voidListener);
        const testing::CallRecorder& listener =
            c.heard == Heard::Void ? static_cast<const testing::CallRecorder&>(*voidListener)
                                   : *paymentListener;
        startSandboxScript(c.scenario);
        c.start(*payment, *voidPayment);

        ASSERT_TRUE(pumpUntil([&] { return listener.count(c.failure) > 0; }))
            << "the host still waits";
        ASSERT_TRUE(script->waitUntilDone(5s));
        EXPECT_EQ(script->failure(),
                  std::string("an opening message ") + c.expected + " (" + c.came + " came)");
        EXPECT_TRUE(narration->contains(std::string("gave up: expected an opening message ") +
                                        c.expected + ", " + c.came +
                                        " came: closes the session with 1008"))
            << ::testing::PrintToString(narration->texts());
        // The kit heard the close with its code.
        EXPECT_TRUE(stdoutLines->waitFor("[WEBSOCKET] Code 1008", 5s))
            << ::testing::PrintToString(stdoutLines->texts());
        EXPECT_EQ(listener.count(c.failure), 1u);
        EXPECT_TRUE(pumpUntil([] { return platform::NetworkActivity::active() == 0; }));
        script.reset();
    }
}

// The sandbox voids and returns only what its run sold, as a provider
// does: one run sells (a void scenario plays a card sale as approved, a PIX
// return scenario a PIX charge as paid), and then a void or return of
// anything else is refused ("VTF", transaction_not_found) naming what was
// asked for, while one of the sale succeeds and names it. Before a sale the
// server cannot tell a void's transaction id from the merchant's ids, which
// the message gives as one text: the refusal names none.
TEST_F(SandboxSessionTest, AVoidOrReturnUndoesOnlyWhatTheRunSold) {
    using Undo = std::function<void(PeluTerminalVoidPayment&)>;
    const auto cardVoid = [](const std::string& id) -> Undo {
        return [id](PeluTerminalVoidPayment& undo) {
            undo.voidTransaction(id, kMarketplace, kSeller, kKey);
        };
    };
    const auto byId = [](const std::string& id) -> Undo {
        return [id](PeluTerminalVoidPayment& undo) {
            undo.voidPixByTransactionId(id, tools::TestPayer::END_TO_END,
                                        tools::TestPayer::TYPED_LAST_6, kMarketplace, kSeller, true,
                                        "log-1");
        };
    };
    const Undo byDocument = [](PeluTerminalVoidPayment& undo) {
        undo.voidPixByCpf(tools::TestPayer::CPF, tools::TestPayer::TYPED_LAST_6, kMarketplace,
                          kSeller);
    };
    const auto refused = [](const std::optional<std::string>& id) {
        return std::pair{std::string("voidTransactionFailed"), SaleServerScript::notFoundJson(id)};
    };
    struct Session {
        const char* name;
        Undo undo;
        std::pair<std::string, nlohmann::json> heard;
    };
    const std::string sale = "tr_demo_run_1";
    const std::string pix = "tr_pix_run_1";
    const struct {
        const char* name;
        SaleScenario scenario;
        std::function<void(PeluTerminalPayment&)> sell;
        std::string saleId;  // the transaction it sells
        const char* sold;
        std::vector<Session> before;
        std::vector<Session> after;
    } runs[] = {
        {"card voids",
         SaleScenario::Void,
         [](PeluTerminalPayment& pay) {
             pay.charge(10.0, PaymentType::option1, 1, kMarketplace, kSeller, kKey);
         },
         sale,
         "paymentSuccessful",
         {{"a void before any sale", cardVoid(sale), refused(std::nullopt)}},
         {{"an empty id", cardVoid(""), refused("")},
          {"a/b", cardVoid("a/b"), refused("a/b")},
          {"..", cardVoid(".."), refused("..")},
          {"another sale's id", cardVoid("tr_demo_run_2"), refused("tr_demo_run_2")},
          {"the sale",
           cardVoid(sale),
           {"voidTransactionSuccessful", SaleServerScript::voidJson(sale)}}}},
        {"PIX returns",
         SaleScenario::PixReturn,
         [](PeluTerminalPayment& pay) {
             pay.chargepix(10.0, kMarketplace, kSeller, kKey, std::nullopt);
         },
         pix,
         "pixPaymentSuccessful",
         {{"by document before any payment", byDocument, refused(std::nullopt)},
          {"by id before any payment", byId(pix), refused(pix)}},
         {{"another id", byId("tr_pix_run_2"), refused("tr_pix_run_2")},
          {"the payment",
           byId(pix),
           {"voidTransactionSuccessful", SaleServerScript::pixReturnJson(pix)}},
          {"the payment by document",
           byDocument,
           {"voidTransactionSuccessful", SaleServerScript::pixReturnJson(pix)}}}},
    };
    const auto play = [&](SaleScenario scenario, const Session& session) {
        SCOPED_TRACE(session.name);
        voidListener = std::make_shared<testing::RecordingVoid>();
        voidPayment->setTerminalPaymentListener(voidListener);
        startSandboxScript(scenario);
        session.undo(*voidPayment);
        ASSERT_TRUE(pumpUntil([&] { return script->done() && !voidListener->calls().empty(); }));
        EXPECT_TRUE(script->failure().empty()) << script->failure();
        ASSERT_EQ(voidListener->calls().size(), 1u);
        EXPECT_EQ(voidListener->calls().front().name, session.heard.first);
        EXPECT_EQ(voidListener->calls().front().value, session.heard.second);
        script.reset();
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        sold = std::make_shared<tools::SoldTransactions>();
        for (const auto& session : run.before) {
            play(run.scenario, session);
        }
        // The run's sale, in a session of the void's or return's scenario.
        paymentListener = std::make_shared<testing::RecordingPayment>();
        payment->setTerminalPaymentListener(paymentListener);
        startSandboxScript(run.scenario, run.saleId);
        run.sell(*payment);
        ASSERT_TRUE(pumpUntil([&] { return script->done() && !paymentListener->calls().empty(); }));
        EXPECT_TRUE(script->failure().empty()) << script->failure();
        ASSERT_TRUE(paymentListener->first(run.sold));
        script.reset();
        for (const auto& session : run.after) {
            play(run.scenario, session);
        }
    }
}

// The pinpad hangs up during the card read, the chip processing or the
// completion: the kit answers what it relays to the pinpad with 40 (and
// reverts a sale it could not complete), and the host hears its charge
// fail. Nothing more can come of the sale: the script ends the session at
// once with the END (the host shows its end text), well within its minute's
// guard.
struct HangUp {
    const char* name;
    // The command during which the pinpad hangs up.
    const char* command;
    // The step whose reply carries the 40.
    const char* step;
    bool reverted;
};

void PrintTo(const HangUp& hangUp, std::ostream* out) {
    *out << hangUp.name;
}

class SandboxPinpadGoneTest : public SandboxSessionTest,
                              public ::testing::WithParamInterface<HangUp> {};

TEST_P(SandboxPinpadGoneTest, APinpadGoneEndsTheSession) {
    const HangUp& hangUp = GetParam();
    // The command reaches the pinpad, which answers nothing: the line hangs
    // up while the kit waits for it.
    std::atomic<bool> reached{false};
    pinpad->setCommandObserver([&](const std::string& command) {
        if (command.rfind(hangUp.command, 0) == 0) {
            pinpad->failNext(PinpadSimulator::Fault::Silence);
            reached = true;
        }
    });
    startSandboxScript(SaleScenario::Approved);
    payment->charge(10.0, PaymentType::option1, 1, kMarketplace, kSeller, kKey);
    ASSERT_TRUE(pumpUntil([&] { return reached.load(); }));
    pinpad->hangUp();

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil([&] { return script->done(); })) << "the session goes on";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(script->failure().empty()) << script->failure();
    EXPECT_TRUE(narration->contains(std::string("gets 40 in reply to ") + hangUp.step +
                                    ": the pinpad did not run it, the sale cannot go on"))
        << ::testing::PrintToString(narration->texts());
    EXPECT_TRUE(narration->contains("sends the end of the session (END)"));
    EXPECT_TRUE(display->first(kReleased)) << "the host shows the session's end";
    EXPECT_EQ(script->closeCode(), 1000);
    EXPECT_EQ(paymentListener->count("paymentFailed"), 1u);
    EXPECT_EQ(
        paymentListener->count("paymentSuccessful") + paymentListener->count("paymentAborted"), 0u);
    const auto requests = server->httpRequests();
    if (hangUp.reverted) {
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(requests.front().body)["action"], "revert");
    } else {
        EXPECT_FALSE(pinpadReceived("FNC"));
        EXPECT_TRUE(requests.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SandboxPinpadGoneTest,
    ::testing::Values(HangUp{"DuringTheCardRead", "GCR", "the card read (GCR)", false},
                      HangUp{"DuringThePin", "GOC", "the chip processing with the PIN (GOC)",
                             false},
                      HangUp{"DuringTheCompletion", "FNC",
                             "the result (FPS) of transaction tr_demo_0000000000000001", true}),
    [](const ::testing::TestParamInfo<HangUp>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane
