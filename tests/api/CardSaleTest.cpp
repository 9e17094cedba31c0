// Card sales end to end, over the pseudo-terminal pinpad and the TLS test
// server (see ServerSessionFixture).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ServerSessionFixture.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/OperationErrors.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/support/UserDefaultsUtils.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tools::PinpadSimulator;
using tools::SalePinpadScript;
using tools::SaleScenario;
using tools::TestCard;
using tools::TestServer;

constexpr const char* kTransaction = "tr_demo_0000000000000001";
constexpr const char* kCancelClose = "CLO029    OPERACAO        CANCELADA";

Bytes fncReply(const std::string& output) {
    Bytes reply{0x00};
    const std::string text = output + "||";
    reply.insert(reply.end(), text.begin(), text.end());
    return reply;
}

class CardSaleTest : public testing::ServerSessionFixture {
  protected:
    void SetUp() override {
        ServerSessionFixture::SetUp();
        payment = std::make_shared<PeluTerminalPayment>();
        payment->setApplicationDisplayListener(display);
        payment->setTerminalPaymentListener(listener);
        payment->setExtraCardInformationListener(cardData);
    }

    void TearDown() override {
        payment.reset();
        ServerSessionFixture::TearDown();
    }

    // Starts the server's script and the charge.
    void startSale(SaleScenario scenario, double amount = 10.0, const AdjustScript& adjust = {}) {
        startScript(scenario, PeluTerminalPayment::centsToCharge(amount), adjust);
        payment->charge(amount, PaymentType::option1, 1, kMarketplace, kSeller, kKey);
    }

    // The server sees the host's cancel on the pinpad, as the sandbox's and
    // the demo's do.
    AdjustScript watchingTheCancel(std::chrono::milliseconds cancelWait = 20s) {
        return [this, cancelWait](tools::SaleServerScript::Settings& settings) {
            settings.pinpadCancels = SalePinpadScript::cancelWatch(*pinpad);
            settings.cancelWait = cancelWait;
        };
    }

    bool pinpadReceived(const std::string& code) const {
        const auto commands = pinpadCommands();
        return std::any_of(commands.begin(), commands.end(),
                           [&](const std::string& c) { return c.rfind(code, 0) == 0; });
    }

    bool runSale() { return runScript(); }

    std::string openingPayload() const {
        const auto all = messages();
        if (all.empty()) {
            return {};
        }
        const std::string text = all.front().text();
        const auto at = text.find("CHR");
        return at == std::string::npos ? std::string() : text.substr(at + 7);
    }

    std::shared_ptr<testing::RecordingPayment> listener =
        std::make_shared<testing::RecordingPayment>();
    std::shared_ptr<testing::RecordingCardData> cardData =
        std::make_shared<testing::RecordingCardData>();
    std::shared_ptr<PeluTerminalPayment> payment;
};

TEST_F(CardSaleTest, ApprovedSale) {
    startSale(SaleScenario::Approved);
    ASSERT_TRUE(runSale()) << script->failure();

    // The pinpad session opens first.
    const auto commands = pinpadCommands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], "OPN");
    EXPECT_EQ(commands[1], "DSP013Conectando...");

    // The three connecting texts, on the set-up's thread.
    for (const char* text :
         {"Conectando ao terminal. Aguarde.", "Conectando...", "Terminal conectado. Aguarde..."}) {
        const auto shown = display->first(text);
        ASSERT_TRUE(shown) << text;
        EXPECT_EQ(shown->code, 21) << text;
        EXPECT_NE(shown->thread, mainThread) << text;
    }

    // One opening message, which is the retry buffer; then one reply per
    // server message, the completion among them.
    const auto all = messages();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_TRUE(all[0].binary);
    EXPECT_EQ(PeluTerminalPayment::getCommandRetry(), all[0].bytes);
    EXPECT_EQ(all[0].text().substr(0, 3), "CHR");
    EXPECT_EQ(all[4].bytes, fncReply(SalePinpadScript::completionOutput(true)));

    ASSERT_EQ(listener->count("paymentSuccessful"), 1u);
    EXPECT_EQ(listener->first("paymentSuccessful")->value["responseCode"], "FPS_CONFIRMED");
    EXPECT_EQ(listener->count("paymentFailed"), 0u);
    const auto released = display->first("CONEXÃO LIBERADA");
    ASSERT_TRUE(released);
    EXPECT_EQ(released->code, 35);

    // The pinpad session closes with an empty idle text, the link with 1000.
    EXPECT_EQ(pinpadCommands().back(), "CLO000");
    EXPECT_EQ(script->closeCode(), 1000);

    // The session ended normally: nothing to confirm, also once the
    // confirmation timer's 10 s have passed.
    EXPECT_FALSE(UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey));
    clock->advance(11s);
    pumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(server->httpRequests().empty());

    const auto details = payment->getLastTransactionDetails();
    ASSERT_TRUE(details);
    EXPECT_EQ((*details)["id"], kTransaction);
}

// A host that hands in its information dictionary instead of an
// Info.plist: its accessory protocols open the pinpad, which gets the
// sale's commands over the pseudo-terminal, and its version reaches the
// opening message.
TEST_F(CardSaleTest, ASaleThroughTheInformationDictionaryAlone) {
    platform::HostApplication::setResourceDirectory("");
    platform::HostApplication::setInfoDictionary(nlohmann::json{
        {"CFBundleShortVersionString", "7.0.1"},
        {"CFBundleVersion", "70"},
        {"UISupportedExternalAccessoryProtocols", {testing::kProtocol}},
    });
    startSale(SaleScenario::Approved);
    const bool ran = runSale();
    platform::HostApplication::setInfoDictionary(std::nullopt);
    ASSERT_TRUE(ran) << script->failure();

    const auto commands = pinpadCommands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], "OPN");
    EXPECT_EQ(commands[1], "DSP013Conectando...");
    EXPECT_EQ(commands[2].substr(0, 3), "GCR");
    EXPECT_EQ(commands.back(), "CLO000");
    ASSERT_EQ(listener->count("paymentSuccessful"), 1u);
    EXPECT_EQ(listener->calls().size(), 1u);
    EXPECT_NE(openingPayload().find(std::string(10, ' ') + "7.0.1000000"), std::string::npos)
        << openingPayload();
}

TEST_F(CardSaleTest, DeclinedSaleRevertsAtOnce) {
    startSale(SaleScenario::Declined);
    ASSERT_TRUE(runSale()) << script->failure();
    ASSERT_EQ(listener->count("paymentFailed"), 1u);
    EXPECT_EQ(listener->first("paymentFailed")->value["responseCode"], "FPS_REVERTED");
    EXPECT_EQ(listener->count("paymentSuccessful"), 0u);
    // No completion reaches the server.
    for (const auto& message : messages()) {
        EXPECT_NE(message.bytes, fncReply(SalePinpadScript::completionOutput(false)));
    }
    ASSERT_TRUE(pumpUntil([&] { return !server->httpRequests().empty(); }));
    const auto request = server->httpRequests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, std::string("/tavo/asyncrc/marketplaces/") + kMarketplace +
                                  "/sellers/" + kSeller + "/transactions/" + kTransaction);
    const auto body = json::parse(request.body);
    EXPECT_EQ(body["action"], "revert");
    EXPECT_EQ(body["d"], SalePinpadScript::completionOutput(false));
}

// A confirmation that an earlier sale left stored goes ahead of the next
// card-charge message, in the same message; that sale's end removes it.
TEST_F(CardSaleTest, PendingConfirmationGoesAheadOfTheCharge) {
    const json record = {{"status", 0},         {"d", "0000ABCD"},     {"tid", "tr_earlier"},
                         {"mid", kMarketplace}, {"sellerId", kSeller}, {"action", "confirm"}};
    UserDefaultsUtils::set(record, UserDefaultsUtils::transactionPendingConfirmRevertKey);
    startSale(SaleScenario::Approved);
    ASSERT_TRUE(runSale()) << script->failure();

    const auto all = messages();
    ASSERT_FALSE(all.empty());
    const std::string prefix =
        "\x16"
        "FNC000008"
        "0000ABCD"
        "\x17";
    EXPECT_EQ(all[0].text().substr(0, prefix.size()), prefix);
    EXPECT_EQ(all[0].text().substr(prefix.size(), 3), "CHR");
    EXPECT_EQ(PeluTerminalPayment::getCommandRetry(), all[0].bytes);
    const auto synchronising = display->first("Sincronizando...");
    ASSERT_TRUE(synchronising);
    EXPECT_EQ(synchronising->code, 19);
    EXPECT_FALSE(UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey));
}

TEST_F(CardSaleTest, CancelDuringTheCardRead) {
    startSale(SaleScenario::CancelDuringCardRead);
    // The card read has reached the pinpad; its answers wait for the poll,
    // which does not run until the clock moves.
    auto& loop = platform::RunLoop::main();
    ASSERT_TRUE(loop.runUntil(
        [&] {
            const auto commands = pinpadCommands();
            return std::any_of(commands.begin(), commands.end(),
                               [](const std::string& c) { return c.rfind("GCR", 0) == 0; });
        },
        20s));
    payment->requestCancel();

    const auto commands = pinpadCommands();
    const auto gcr = std::find_if(commands.begin(), commands.end(),
                                  [](const std::string& c) { return c.rfind("GCR", 0) == 0; });
    EXPECT_NE(std::find(gcr, commands.end(), kCancelClose), commands.end());
    EXPECT_TRUE(pinpad->waitUntil([](const auto& r) { return r.cancels >= 1; }, 5s));
    ASSERT_EQ(listener->count("paymentAborted"), 1u);
    EXPECT_EQ(listener->first("paymentAborted")->thread, mainThread);

    // The server was told nothing; it ends the session itself.
    ASSERT_TRUE(runSale()) << script->failure();
    EXPECT_EQ(script->closeCode(), 1000);
    EXPECT_EQ(listener->count("paymentAborted"), 1u);
    EXPECT_EQ(listener->count("paymentSuccessful"), 0u);
}

// The host cancels during the card read; the server, told nothing, gives
// up on the card read's reply (the cancel ended the pinpad's command: the
// close's answer is no card read) and approves all the same, and the kit
// reverts that approval without completing it and without a reply. The
// server's script ends the session then, rather than waiting out its guard
// (15 s) for the reply.
TEST_F(CardSaleTest, AnApprovalAfterTheHostsCancelIsRevertedAndEndsTheSessionAtOnce) {
    startSale(SaleScenario::Approved, 10.0, [this](tools::SaleServerScript::Settings& settings) {
        watchingTheCancel()(settings);
        settings.playOnAfterTheCancel = true;
        settings.cancelGrace = 1s;
    });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return pinpadReceived("GCR"); }, 20s));
    payment->requestCancel();
    ASSERT_EQ(listener->count("paymentAborted"), 1u);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(runSale()) << script->failure();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(script->closeCode(), 1000);
    EXPECT_TRUE(display->first("CONEXÃO LIBERADA"));
    EXPECT_FALSE(pinpadReceived("FNC"));
    const auto requests = server->httpRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests.front().body)["action"], "revert");
    EXPECT_EQ(listener->count("paymentAborted"), 1u);
    EXPECT_EQ(listener->count("paymentSuccessful"), 0u);
    EXPECT_EQ(listener->count("paymentFailed"), 0u);
}

// In `cancel` the server plays the card read and the PIN, then waits for
// the host's cancel, which it sees on the pinpad: a cancel during the PIN
// ends the session.
TEST_F(CardSaleTest, TheCancelScenarioWaitsForACancelDuringThePin) {
    startSale(SaleScenario::CancelDuringCardRead, 10.0, watchingTheCancel());
    ASSERT_TRUE(pumpUntil([&] { return pinpadReceived("GOC"); }));
    payment->requestCancel();
    ASSERT_EQ(listener->count("paymentAborted"), 1u);

    ASSERT_TRUE(runSale()) << script->failure();
    EXPECT_EQ(script->closeCode(), 1000);
    EXPECT_TRUE(display->first("CONEXÃO LIBERADA"));
    EXPECT_EQ(listener->count("paymentAborted"), 1u);
    EXPECT_EQ(listener->count("paymentFailed"), 0u);
    EXPECT_TRUE(server->httpRequests().empty());
}

// A host that does not cancel gets the END once the wait has run out: its
// charge fails as a session that ended without a result.
TEST_F(CardSaleTest, TheCancelScenarioEndsTheSessionWhenNoCancelComes) {
    startSale(SaleScenario::CancelDuringCardRead, 10.0, watchingTheCancel(300ms));
    ASSERT_TRUE(runSale()) << script->failure();
    EXPECT_TRUE(pinpadReceived("GOC"));
    EXPECT_EQ(script->closeCode(), 1000);
    ASSERT_EQ(listener->count("paymentFailed"), 1u);
    EXPECT_EQ(listener->first("paymentFailed")->value, OperationErrors::SESSION_ENDED_ERROR);
    EXPECT_EQ(listener->count("paymentAborted"), 0u);
}

// The server declines the sale ("FPF"): the pinpad completes nothing and
// shows the failure, and nothing is confirmed or reverted, also once the
// confirmation timer's 10 s have passed.
TEST_F(CardSaleTest, ServerDeclinedSaleCompletesNothing) {
    startSale(SaleScenario::ServerDeclined);
    ASSERT_TRUE(runSale()) << script->failure();
    ASSERT_EQ(listener->count("paymentFailed"), 1u);
    EXPECT_EQ(listener->first("paymentFailed")->value["responseCode"], "ERR_FPF");
    EXPECT_EQ(listener->count("paymentSuccessful"), 0u);
    EXPECT_FALSE(pinpadReceived("FNC"));
    EXPECT_TRUE(pinpadReceived("RMC"));
    EXPECT_EQ(script->closeCode(), 1000);
    clock->advance(11s);
    pumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(server->httpRequests().empty());
}

TEST_F(CardSaleTest, TypedCardData) {
    cardData->answer = [this](const std::string& request) {
        if (request == "last4") {
            payment->addCardLast4Digits(TestCard::LAST4_TYPED);
        } else if (request == "expiry") {
            payment->addCardExpirationDate(TestCard::EXPIRY_TYPED);
        } else {
            payment->addCardCVC(TestCard::CVC_TYPED);
        }
    };
    startSale(SaleScenario::TypedCardData);
    ASSERT_TRUE(runSale()) << script->failure();
    EXPECT_EQ(cardData->requests(), (std::vector<std::string>{"last4", "expiry", "cvc"}));

    const auto all = messages();
    const std::vector<TestServer::Message> answers = {
        {true, toBytes(std::string("ECL004 ") + TestCard::LAST4_TYPED)},
        {true, toBytes(std::string("ECE005 ") + TestCard::EXPIRY_TYPED)},
        {false, toBytes(std::string("0") + TestCard::CVC_TYPED)},
    };
    for (const auto& answer : answers) {
        EXPECT_EQ(std::count(all.begin(), all.end(), answer), 1) << answer.text();
    }
    EXPECT_EQ(listener->count("paymentSuccessful"), 1u);
}

// The link drops after the result: the sale stands, no reconnect, the
// pinpad keeps its approval, and the confirmation goes to the provider once
// the timer's 10 s have passed. The host's last text is the session's end
// signal.
TEST_F(CardSaleTest, LinkDroppedAfterTheResultIsConfirmedByTheTimer) {
    startSale(SaleScenario::LinkDropped);
    ASSERT_TRUE(runSale()) << script->failure();
    ASSERT_TRUE(script->connection()->waitForEnd(10s));
    EXPECT_EQ(listener->count("paymentSuccessful"), 1u);
    ASSERT_TRUE(UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey));
    EXPECT_TRUE(server->httpRequests().empty());

    // The timer's tick is handled on the main loop.
    clock->advance(10s);
    ASSERT_TRUE(pumpUntil([&] { return !server->httpRequests().empty(); }));
    const auto body = json::parse(server->httpRequests().front().body);
    EXPECT_EQ(body["action"], "confirm");
    EXPECT_EQ(body["d"], SalePinpadScript::completionOutput(true));
    // Accepted: the record goes.
    EXPECT_TRUE(pumpUntil([] {
        return !UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey);
    }));
    // The kit may learn of the dropped link after the post is answered.
    ASSERT_TRUE(pumpUntil([&] { return display->count("Erro de conexão") > 0; }));
    EXPECT_EQ(display->count("Erro de conexão"), 1u);
    EXPECT_EQ(display->shown().back().text, "Erro de conexão");
    const auto commands = pinpadCommands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "CLO015Erro de conexao"), 0);
    EXPECT_EQ(server->upgradeRequests(), 1u);
}

// After the sale's outcome the cancel still puts the pinpad back to idle
// with CAN, and calls nothing: the host keeps what it was told.
TEST_F(CardSaleTest, RequestCancelAfterTheSale) {
    for (const SaleScenario scenario : {SaleScenario::Approved, SaleScenario::Declined}) {
        SCOPED_TRACE(tools::saleScenarioName(scenario));
        startSale(scenario);
        ASSERT_TRUE(runSale()) << script->failure();
        const std::size_t callsBefore = listener->calls().size();
        pinpad->clearRecords();
        payment->requestCancel();
        const auto commands = pinpadCommands();
        EXPECT_NE(std::find(commands.begin(), commands.end(), kCancelClose), commands.end());
        EXPECT_TRUE(pinpad->waitUntil([](const auto& r) { return r.cancels >= 1; }, 5s));
        EXPECT_EQ(listener->calls().size(), callsBefore);
        EXPECT_EQ(listener->count("paymentAborted"), 0u);
        script.reset();
    }
}

// The last result belongs to the session of the last charge: none again
// from the moment the next charge has its session until its own result.
TEST_F(CardSaleTest, LastTransactionDetailsFollowTheSession) {
    EXPECT_FALSE(payment->getLastTransactionDetails());
    startSale(SaleScenario::Approved);
    ASSERT_TRUE(runSale()) << script->failure();
    ASSERT_TRUE(payment->getLastTransactionDetails());
    const auto first = payment->conn();

    script.reset();
    startSale(SaleScenario::Approved);
    ASSERT_TRUE(pumpUntil([&] { return !messages().empty(); }));
    EXPECT_NE(payment->conn(), first);
    EXPECT_FALSE(payment->getLastTransactionDetails());
    ASSERT_TRUE(runSale()) << script->failure();
    const auto details = payment->getLastTransactionDetails();
    ASSERT_TRUE(details);
    EXPECT_EQ((*details)["id"], kTransaction);
}

// The amount in cents, as the server reads it from the opening message.
TEST_F(CardSaleTest, AmountsOnTheWire) {
    const struct {
        double amount;
        const char* field;
    } cases[] = {{21474836.47, "002147483647"}, {0.29, "000000000029"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        startSale(SaleScenario::Approved, c.amount);
        ASSERT_TRUE(runSale()) << script->failure();
        EXPECT_EQ(openingPayload().substr(3, 12), c.field);
        script.reset();
    }
}

// A pinpad answers each CAN (the opening of every pinpad session, the end of
// the host's cancel) with EOT once it has dropped what it was doing: at once,
// a few milliseconds later (after the kit has cleared its input for the next
// command), or, some models, never. Whichever way, the sale goes through,
// and so does the one after a sale the host cancelled; no command is taken
// for refused.
class CardSaleCanAnswerTest : public CardSaleTest,
                              public ::testing::WithParamInterface<PinpadSimulator::CanAnswer> {};

TEST_P(CardSaleCanAnswerTest, SalesGoThroughHoweverThePinpadAcknowledgesCan) {
    pinpad->setCanAnswer(GetParam());
    startSale(SaleScenario::Approved);
    ASSERT_TRUE(runSale()) << script->failure();
    ASSERT_EQ(listener->count("paymentSuccessful"), 1u);
    script.reset();

    pinpad->clearRecords();
    startSale(SaleScenario::CancelDuringCardRead);
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return pinpadReceived("GCR"); }, 20s));
    payment->requestCancel();
    ASSERT_EQ(listener->count("paymentAborted"), 1u);
    ASSERT_TRUE(runSale()) << script->failure();
    script.reset();

    startSale(SaleScenario::Approved);
    ASSERT_TRUE(runSale()) << script->failure();
    EXPECT_EQ(listener->count("paymentSuccessful"), 2u);
    EXPECT_EQ(listener->count("paymentFailed"), 0u);
    EXPECT_FALSE(logs->contains("Try send no async abort"));
}

INSTANTIATE_TEST_SUITE_P(Pinpads, CardSaleCanAnswerTest,
                         ::testing::Values(PinpadSimulator::CanAnswer::Eot,
                                           PinpadSimulator::CanAnswer::LateEot,
                                           PinpadSimulator::CanAnswer::Silent),
                         [](const auto& info) {
                             switch (info.param) {
                                 case PinpadSimulator::CanAnswer::Eot:
                                     return "EotAtOnce";
                                 case PinpadSimulator::CanAnswer::LateEot:
                                     return "EotLater";
                                 default:
                                     return "NoEot";
                             }
                         });

}  // namespace
}  // namespace morvane
