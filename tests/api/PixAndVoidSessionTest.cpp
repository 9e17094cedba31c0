// PIX charges, card voids and PIX returns end to end, over the
// pseudo-terminal pinpad and the TLS test server (see ServerSessionFixture).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ServerSessionFixture.h"
#include "morvane/api/PeluTerminalVoidPayment.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/terminal/Device.h"
#include "morvane/terminal/DevicesManager.h"

namespace morvane {
namespace {

using nlohmann::json;
using tools::SaleScenario;
using tools::SaleServerScript;
using tools::TestPayer;

// The lengths of these ids matter, because OpeningMessages lays out fixed-width fields around
// them: this one has 24 characters, the PIX one 23, the reference 11 and the log id 12. A value of
// another length needs new padding in the expected messages.
constexpr const char* kTransaction = "tr_demo_0000000000000001";
constexpr const char* kPixTransaction = "tr_pix_0000000000000001";
constexpr const char* kReference = "pedido-4471";
constexpr const char* kLogId = "log-e2e-0001";
// The simulated accessory ACME / 123, padded to 20 characters.
const std::string kPinpadField = std::string(12, ' ') + "ACME-123";
// The host's version "3.1.0", padded to 15 characters.
const std::string kVersionField = std::string(10, ' ') + "3.1.0";

// One text on the host's display with its code. The defaulted equality lets EXPECT_EQ compare
// whole vectors, so a wrong text, a wrong code, a missing entry and a changed order all fail in
// the same check.
struct Shown {
    std::string text;
    std::int64_t code;
    friend bool operator==(const Shown&, const Shown&) = default;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// Shown. Without it a failed comparison would not print the text and the code in readable form.
void PrintTo(const Shown& shown, std::ostream* out) {
    *out << "(" << shown.text << ", " << shown.code << ")";
}

// Holds one payment object and one void object that share a display but report to separate
// listeners. A case can therefore check both that the right listener was called and that the other
// stayed silent. The cases that loop replace the recorders for each operation and keep the two API
// objects.
class PixAndVoidSessionTest : public testing::ServerSessionFixture {
  protected:
    void SetUp() override {
        // The base comes first, so that its environment is in place before the API objects are
        // made and given the base's display.
        ServerSessionFixture::SetUp();
        payment = std::make_shared<PeluTerminalPayment>();
        voidPayment = std::make_shared<PeluTerminalVoidPayment>();
        attachListeners();
    }

    // Called again by the looping tests after they replace the display and the listeners: the new
    // recorders reach the API objects only through these setters.
    void attachListeners() {
        payment->setApplicationDisplayListener(display);
        payment->setTerminalPaymentListener(paymentListener);
        voidPayment->setApplicationDisplayListener(display);
        voidPayment->setTerminalPaymentListener(voidListener);
    }

    void TearDown() override {
        // The reverse of SetUp: this fixture lets go of its API objects while the base's
        // environment still stands.
        payment.reset();
        voidPayment.reset();
        ServerSessionFixture::TearDown();
    }

    // Reduces the recorded display entries to text and code, in the order shown, for comparison
    // with the tables of expected texts.
    std::vector<Shown> shown() const {
        std::vector<Shown> out;
        for (const auto& s : display->shown()) {
            out.push_back({s.text, s.code});
        }
        return out;
    }

    // A listener call on the main thread, the only one of the session.
    void expectOneCall(const testing::CallRecorder& recorder, const std::string& name,
                       const json& value) {
        // The count is asserted before front() is read, since front() on an empty list is
        // undefined. A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_EQ(recorder.calls().size(), 1u) << name;
        const auto call = recorder.calls().front();
        EXPECT_EQ(call.name, name);
        EXPECT_EQ(call.value, value);
        EXPECT_EQ(call.thread, mainThread);
    }

    // Both recorders exist from construction, so the first attachListeners in SetUp already has
    // them to hand over.
    std::shared_ptr<testing::RecordingPayment> paymentListener =
        std::make_shared<testing::RecordingPayment>();
    std::shared_ptr<testing::RecordingVoid> voidListener =
        std::make_shared<testing::RecordingVoid>();
    std::shared_ptr<PeluTerminalPayment> payment;
    std::shared_ptr<PeluTerminalVoidPayment> voidPayment;
};

// The opening message each operation sends, byte for byte, as the server
// receives it.
TEST_F(PixAndVoidSessionTest, OpeningMessages) {
    // The time field, filled in with the clock's time when the case starts.
    const std::string time = "{time}";
    const std::string mkt = kMarketplace;
    const std::string seller = kSeller;
    // Fields are padded on the left to a fixed width. The reference takes 50 characters: 39 spaces
    // and the 11 of "pedido-4471", or 50 spaces when there is none, so both PIX messages carry the
    // same length, 145. The byte after the length is written as a hex escape; in the PIX rows the
    // literal is split after it, because the digits that follow would otherwise be read as part of
    // the escape.
    const struct {
        const char* name;
        SaleScenario scenario;
        std::function<void(PeluTerminalPayment&, PeluTerminalVoidPayment&)> start;
        std::string expected;
    } cases[] = {
        {"PIX with a reference id", SaleScenario::Pix,
         [](PeluTerminalPayment& pay, PeluTerminalVoidPayment&) {
             // The amount 10.0 is expected as 1000 hundredths, zero-filled to 12 digits:
             // "000000001000".
             pay.chargepix(10.0, kMarketplace, kSeller, kKey, kReference);
         },
         "PIX145\x0A"
         "000000001000" +
             kPinpadField + mkt + seller + time + std::string(39, ' ') + kReference +
             kVersionField + "000000)"},
        {"PIX without a reference id", SaleScenario::Pix,
         [](PeluTerminalPayment& pay, PeluTerminalVoidPayment&) {
             pay.chargepix(10.0, kMarketplace, kSeller, kKey, std::nullopt);
         },
         "PIX145\x0A"
         "000000001000" +
             kPinpadField + mkt + seller + time + std::string(50, ' ') + kVersionField + "000000)"},
        {"VOI", SaleScenario::Void,
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             undo.voidTransaction(kTransaction, kMarketplace, kSeller, kKey);
         },
         "VOI077\x03" + mkt + seller + kTransaction + kPinpadField},
        {"VIX 0x01, digits checked", SaleScenario::PixReturn,
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             // The typed digits appear nowhere in the expected message. They matter on the host's
             // side alone, where the flag `true` asks for them to be checked.
             undo.voidPixByTransactionId(kPixTransaction, TestPayer::END_TO_END,
                                         TestPayer::TYPED_LAST_6, kMarketplace, kSeller, true,
                                         kLogId);
         },
         "VIX174\x01" + kPinpadField + mkt + seller + std::string(33, ' ') + kPixTransaction +
             kVersionField + std::string(38, ' ') + kLogId},
        {"VIX 0x01, digits not checked", SaleScenario::PixReturn,
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             // With the check off, even "zz" is accepted as the typed digits, and the expected
             // message is the same as in the case before.
             undo.voidPixByTransactionId(kPixTransaction, TestPayer::END_TO_END, "zz", kMarketplace,
                                         kSeller, false, kLogId);
         },
         "VIX174\x01" + kPinpadField + mkt + seller + std::string(33, ' ') + kPixTransaction +
             kVersionField + std::string(38, ' ') + kLogId},
        {"VIX 0x03", SaleScenario::PixReturnByDocument,
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             // Unlike the return by transaction id, this message does carry the typed digits,
             // right after the document number, and has neither a transaction id nor a log id.
             undo.voidPixByCpf(TestPayer::CPF, TestPayer::TYPED_LAST_6, kMarketplace, kSeller);
         },
         "VIX127\x03" + kPinpadField + mkt + seller + std::string(33, ' ') + kVersionField +
             std::string(9, ' ') + TestPayer::CPF + TestPayer::TYPED_LAST_6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startScript(c.scenario);
        std::string expected = c.expected;
        // Only the PIX messages hold the placeholder; for the VOI and VIX ones find() gives npos
        // and the text stays as it is. The time is read before the operation starts, from the
        // fixture's clock, which the test moves itself.
        if (const auto at = expected.find(time); at != std::string::npos) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                     clock->wallNow().time_since_epoch())
                                     .count();
            const std::string digits = std::to_string(seconds);
            // Zero-fills the seconds to 15 characters. A ten-digit time such as 1700000000 gets
            // five zeros and becomes "000001700000000".
            expected.replace(at, time.size(), std::string(15 - digits.size(), '0') + digits);
        }
        c.start(*payment, *voidPayment);
        ASSERT_TRUE(runScript()) << script->failure();
        const auto all = messages();
        ASSERT_FALSE(all.empty());
        // The message has to arrive as a binary frame, although most of its content is text: its
        // seventh byte is a control character.
        EXPECT_TRUE(all.front().binary);
        EXPECT_EQ(all.front().text(), expected);
        EXPECT_EQ(script->closeCode(), 1000);
        // Drops the finished script before the next case starts its own.
        script.reset();
    }
}

// What the host sees of each operation: the texts with their codes, one
// listener call with the server's result, the pinpad session closed at the
// end and the link closed with 1000.
TEST_F(PixAndVoidSessionTest, Operations) {
    // The last text in each row of the table, whether the operation succeeded or failed.
    const Shown released{"CONEXÃO LIBERADA", 35};
    // The seven texts that an approved and a refused card void have in common, up to the reading
    // of the card. The two rows differ only in what follows.
    const std::vector<Shown> cardVoidStart = {{"Conectando ao terminal. Aguarde.", 21},
                                              {"Conectando...", 21},
                                              {"Terminal conectado. Aguarde...", 21},
                                              {"ESTORNO", 0},
                                              {"Insira ou Passe o Cartão", 1},
                                              {"INSIRA OU PASSE O CARTAO", 19},
                                              {"LENDO CARTAO...", 19}};
    // Takes the list by value, so the additions go to a copy and cardVoidStart can serve both void
    // rows: seven texts and two more for the approved void, seven and three for the refused one.
    auto with = [](std::vector<Shown> texts, std::initializer_list<Shown> more) {
        texts.insert(texts.end(), more);
        return texts;
    };
    // One row for each scenario: what the host calls, the display texts in full and in order, and
    // the one listener call expected. onVoidListener picks the listener that must get the call;
    // the other must get none.
    const struct {
        SaleScenario scenario;
        std::function<void(PeluTerminalPayment&, PeluTerminalVoidPayment&)> start;
        std::vector<Shown> texts;
        bool onVoidListener;
        std::string call;
        json value;
    } cases[] = {
        {SaleScenario::Pix,
         [](PeluTerminalPayment& pay, PeluTerminalVoidPayment&) {
             pay.chargepix(10.0, kMarketplace, kSeller, kKey, kReference);
         },
         {{"Solicitando Código de Pagamento. Aguarde...", 32},
          {SaleServerScript::pixCode(), 28},
          released},
         false,
         "pixPaymentSuccessful",
         SaleServerScript::pixPaidJson(1000)},
        {SaleScenario::PixFailed,
         [](PeluTerminalPayment& pay, PeluTerminalVoidPayment&) {
             pay.chargepix(10.0, kMarketplace, kSeller, kKey, std::nullopt);
         },
         {{"Solicitando Código de Pagamento. Aguarde...", 32},
          {SaleServerScript::pixCode(), 28},
          released},
         false,
         "pixPaymentFailed",
         SaleServerScript::pixExpiredJson(1000)},
        {SaleScenario::Void,
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             undo.voidTransaction(kTransaction, kMarketplace, kSeller, kKey);
         },
         with(cardVoidStart, {{"   ESTORNO OK   ", 33}, released}), true,
         "voidTransactionSuccessful", SaleServerScript::voidJson()},
        {SaleScenario::VoidFailed,
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             undo.voidTransaction(kTransaction, kMarketplace, kSeller, kKey);
         },
         with(cardVoidStart, {{"RETIRE O CARTÃO ", 0}, {" ESTORNO FALHOU ", 0}, released}), true,
         "voidTransactionFailed", SaleServerScript::voidRefusedJson()},
        {SaleScenario::PixReturn,
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             undo.voidPixByTransactionId(kPixTransaction, TestPayer::END_TO_END,
                                         TestPayer::TYPED_LAST_6, kMarketplace, kSeller, true,
                                         kLogId);
         },
         {{"Solicitando devolução do Pix. Aguarde...", 32},
          {"Pix: DEVOLVIDO COM SUCESSO", 33},
          released},
         true,
         "voidTransactionSuccessful",
         SaleServerScript::pixReturnJson()},
        {SaleScenario::PixReturnByDocument,
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             undo.voidPixByCpf(TestPayer::CPF, TestPayer::TYPED_LAST_6, kMarketplace, kSeller);
         },
         {{"Solicitando lista de operações Pix Aguarde...", 32},
          {"1 PIX ENCONTRADO", 0},
          {"Pix: DEVOLVIDO COM SUCESSO", 33},
          released},
         true,
         "voidTransactionSuccessful",
         SaleServerScript::pixReturnJson()},
        {SaleScenario::PixReturnFailed,
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             undo.voidPixByTransactionId(kPixTransaction, TestPayer::END_TO_END, "", kMarketplace,
                                         kSeller, false, kLogId);
         },
         {{"Solicitando devolução do Pix. Aguarde...", 32},
          {"RETIRE O CARTÃO ", 0},
          {"Pix: FALHA NA DEVOLUÇÃO", 34},
          released},
         true,
         "voidTransactionFailed",
         SaleServerScript::pixReturnRefusedJson()},
    };
    // The pinpad device that an earlier card operation opened stays open:
    // a PIX session's end closes its pinpad session there.
    DevicesManager::shared().getSelectedDevice()->open();
    for (const auto& c : cases) {
        SCOPED_TRACE(tools::saleScenarioName(c.scenario));
        // New recorders for each case, because the checks below count from zero: a call or text
        // left from the case before would break the exact comparisons.
        display = std::make_shared<testing::RecordingDisplay>();
        paymentListener = std::make_shared<testing::RecordingPayment>();
        voidListener = std::make_shared<testing::RecordingVoid>();
        attachListeners();
        // Cleared after the device was opened and before the operation starts, so that index 0
        // below is the first command of this operation.
        pinpad->clearRecords();

        startScript(c.scenario);
        c.start(*payment, *voidPayment);
        ASSERT_TRUE(runScript()) << script->failure();

        EXPECT_EQ(shown(), c.texts);
        if (c.onVoidListener) {
            expectOneCall(*voidListener, c.call, c.value);
            EXPECT_TRUE(paymentListener->calls().empty());
        } else {
            expectOneCall(*paymentListener, c.call, c.value);
            EXPECT_TRUE(voidListener->calls().empty());
        }
        const auto commands = pinpadCommands();
        ASSERT_FALSE(commands.empty());
        // The three digits after the command name give the length of its text: CLO000 closes with
        // no text, while "DSP013Conectando..." carries 13 characters.
        EXPECT_EQ(commands.back(), "CLO000");
        // The size is asserted before the first three commands are read by index. Only the command
        // name of the GCR is compared, not its parameters.
        if (tools::hostOperationOf(c.scenario) == tools::HostOperation::CardVoid) {
            ASSERT_GE(commands.size(), 3u);
            EXPECT_EQ(commands[0], "OPN");
            EXPECT_EQ(commands[1], "DSP013Conectando...");
            EXPECT_EQ(commands[2].substr(0, 3), "GCR");
        } else {
            // A PIX operation sends the pinpad nothing but the end of the
            // session.
            EXPECT_EQ(commands.size(), 1u);
        }
        EXPECT_EQ(script->closeCode(), 1000);
        script.reset();
    }
}

// The server cannot be reached (its port refuses connections): each
// operation ends in exactly one failure call with the kit's connection-error
// dictionary, on the main loop, after the texts the session shows when it
// gives up: the six reconnects for the card operations (on the host and the
// pinpad), spaced by their 1 s pauses so that the six span at least 5 s of
// the kit's clock, then the pinpad's close "Erro de conexao" (the pinpad's
// alone); the one announcement for the PIX operations. The session's one
// end text, "Erro de conexão", comes last, after the failure.
TEST_F(PixAndVoidSessionTest, AnOperationWhoseServerCannotBeReachedFailsOnce) {
    using namespace std::chrono_literals;
    std::string refused;
    {
        // The server lives just long enough to be given a port. Once it is destroyed at the end of
        // the block nothing listens there, so a connection to that address is refused.
        tools::TestServer gone;
        refused = gone.hostAndPort();
    }
    const auto hosts = Url::hosts();
    // Only the third host is replaced by the refused address; the other three keep their values.
    Url::setHosts({hosts.rest, hosts.confirm, refused, hosts.logsSocket});
    std::vector<Shown> reconnects;
    std::vector<std::string> pinpadReconnects;
    // The counter stays at one digit, so the pinpad text has a constant 14 characters
    // ("Reconectando 6") and the fixed prefix DSP014 holds for the whole loop.
    for (int attempt = 1; attempt <= 6; ++attempt) {
        const std::string text = "Reconectando " + std::to_string(attempt);
        reconnects.push_back({text, 24});
        pinpadReconnects.push_back("DSP014" + text);
    }
    std::vector<Shown> cardGivesUp = reconnects;
    cardGivesUp.push_back({"Erro de conexão", 15});
    // The pinpad's text is spelled without the tilde that the display's has, and its 15 characters
    // give CLO015.
    pinpadReconnects.push_back("CLO015Erro de conexao");
    const struct {
        const char* name;
        std::function<void(PeluTerminalPayment&, PeluTerminalVoidPayment&)> start;
        bool onVoidListener;
        const char* call;
        std::vector<Shown> givingUp;      // the texts of the session's end
        std::vector<std::string> pinpad;  // the reconnects' pinpad texts
    } cases[] = {
        {"card charge",
         [](PeluTerminalPayment& pay, PeluTerminalVoidPayment&) {
             pay.charge(10.0, PaymentType::option1, 1, kMarketplace, kSeller, kKey);
         },
         false, "paymentFailed", cardGivesUp, pinpadReconnects},
        {"PIX charge",
         [](PeluTerminalPayment& pay, PeluTerminalVoidPayment&) {
             pay.chargepix(10.0, kMarketplace, kSeller, kKey, kReference);
         },
         false,
         "pixPaymentFailed",
         {{"Reconectando 1", 24}, {"Erro de conexão", 15}},
         {}},
        {"card void",
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             undo.voidTransaction(kTransaction, kMarketplace, kSeller, kKey);
         },
         true, "voidTransactionFailed", cardGivesUp, pinpadReconnects},
        {"PIX return",
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             undo.voidPixByTransactionId(kPixTransaction, TestPayer::END_TO_END,
                                         TestPayer::TYPED_LAST_6, kMarketplace, kSeller, true,
                                         kLogId);
         },
         true,
         "voidTransactionFailed",
         {{"Reconectando 1", 24}, {"Erro de conexão", 15}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        display = std::make_shared<testing::RecordingDisplay>();
        paymentListener = std::make_shared<testing::RecordingPayment>();
        voidListener = std::make_shared<testing::RecordingVoid>();
        attachListeners();
        // Bound after the recorders were replaced, so it refers to this case's listener. The cast
        // gives both branches of the conditional the common base type, and the reference then
        // names the listener itself.
        const testing::CallRecorder& recorder =
            c.onVoidListener ? static_cast<const testing::CallRecorder&>(*voidListener)
                             : *paymentListener;
        // The session's end text comes once the listener was called.
        std::atomic<std::size_t> shownAtCall{0};
        const auto last = c.givingUp.back().text;
        std::mutex timesMutex;
        std::map<std::string, platform::Clock::SteadyTime> shownAt;
        // Atomic and mutex guard what this hook writes, so it may run on a thread other than the
        // test's.
        display->onShow = [&](const std::string& text, TerminalMessageType) {
            if (text == last) {
                shownAtCall = recorder.calls().size() + 1;
            }
            std::lock_guard lock(timesMutex);
            // emplace keeps the first time of a text and ignores repeats. The time is the fake
            // clock's, so the pauses measured below are those the kit saw, not the time the test
            // took.
            shownAt.emplace(text, clock->steadyNow());
        };
        pinpad->clearRecords();

        c.start(*payment, *voidPayment);
        // Each attempt waits for the previous one's pause on the fake clock.
        for (int round = 0; round < 30 && recorder.calls().empty(); ++round) {
            if (!pumpUntil([&] { return !recorder.calls().empty(); }, 200ms)) {
                clock->advance(1s);
            }
        }
        ASSERT_FALSE(recorder.calls().empty());
        // The reconnects' 1 s pauses hold their links' workers: the fake
        // clock ends them, and every link then ends.
        const auto idle = [] { return platform::NetworkActivity::active() == 0; };
        // Waiting until no link is active serves two ends: a second failure call that came late
        // would still be counted below, and nothing from this case runs on into the next one's
        // recorders.
        for (int round = 0; round < 100 && !idle(); ++round) {
            clock->advance(1s);
            pumpUntil(idle, 50ms);
        }
        ASSERT_TRUE(idle());
        // From here on the display no longer writes to this case's local variables.
        display->onShow = nullptr;

        ASSERT_EQ(recorder.calls().size(), 1u);
        EXPECT_TRUE((c.onVoidListener ? paymentListener->calls() : voidListener->calls()).empty());
        const auto call = recorder.calls().front();
        EXPECT_EQ(call.name, c.call);
        EXPECT_EQ(call.value, MessageHandler::CONNECTION_ERROR);
        EXPECT_EQ(call.thread, mainThread);
        if (!c.pinpad.empty()) {
            std::lock_guard lock(timesMutex);
            // Five pauses of 1 s lie between the first and the sixth announcement, hence the 5 s.
            // The entry is checked first because operator[] would insert a default time for a
            // missing text. The PIX rows have no pinpad texts and only one announcement, so there
            // is no span to measure.
            ASSERT_EQ(shownAt.count("Reconectando 6"), 1u);
            EXPECT_GE(shownAt["Reconectando 6"] - shownAt["Reconectando 1"], 5s);
        }
        EXPECT_EQ(shownAtCall.load(), 2u) << "the end text came before the failure";
        std::vector<Shown> givingUp;
        for (const auto& s : shown()) {
            // Keeps only the reconnect texts (24) and the end text (15). What the operation showed
            // earlier, such as its connecting texts, is not part of this comparison.
            if (s.code == 24 || s.code == 15) {
                givingUp.push_back(s);
            }
        }
        EXPECT_EQ(givingUp, c.givingUp);
        std::vector<std::string> announced;
        for (const auto& command : pinpadCommands()) {
            // The search stops at "conex", so the pinpad's close is picked up with either spelling
            // and a wrong one fails the comparison rather than being filtered out. For the PIX
            // rows the list must stay empty.
            if (command.rfind("DSP014Reconectando", 0) == 0 ||
                command.find("Erro de conex") != std::string::npos) {
                announced.push_back(command);
            }
        }
        EXPECT_EQ(announced, c.pinpad);
    }
}

}  // namespace
}  // namespace morvane
