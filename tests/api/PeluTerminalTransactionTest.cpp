#include "morvane/api/PeluTerminalTransaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "ApiFixture.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/engine/OperationErrors.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/terminal/TerminalProtocolChannel.h"
#include "terminal/PinpadTestSupport.h"
#include "terminal/ScriptedDevice.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::ApiFixture;
using testing::kConnected;
using testing::pumpMainUntil;
using testing::TestPayment;

Bytes frame(const std::string& command) {
    return TerminalProtocolChannel::buildFrame(command);
}

bool containsBytes(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

class PeluTerminalTransactionTest : public ApiFixture {
  protected:
    // A session of the payment object that holds a (scripted) link.
    std::shared_ptr<tools::FakeWebSocketClient> giveSession(TestPayment& object,
                                                            bool withHandler = true) {
        select();
        auto session = Connection::create(&TerminalProtocolChannel::shared());
        if (withHandler) {
            session->createMessageHandler();
        }
        EXPECT_TRUE(session->connect());
        object.setConn(session);
        return sockets.last();
    }
};

TEST_F(PeluTerminalTransactionTest, NewInstance) {
    PeluTerminalTransaction transaction;
    EXPECT_FALSE(transaction.applicationDisplayListener());
    EXPECT_FALSE(transaction.extraCardInformationListener());
    EXPECT_FALSE(transaction.conn());
    EXPECT_EQ(PeluTerminalTransaction::closeCancel, 1110);
}

TEST_F(PeluTerminalTransactionTest, SettingAListenerTwiceKeepsTheSecond) {
    PeluTerminalTransaction transaction;
    auto first = std::make_shared<testing::RecordingDisplay>();
    auto second = std::make_shared<testing::RecordingDisplay>();
    transaction.setApplicationDisplayListener(first);
    transaction.setApplicationDisplayListener(second);
    EXPECT_EQ(transaction.applicationDisplayListener(), second);
    transaction.openTerminalConnection();
    EXPECT_TRUE(first->shown().empty());
    ASSERT_EQ(second->shown().size(), 1u);

    auto card1 = std::make_shared<testing::RecordingCardData>();
    auto card2 = std::make_shared<testing::RecordingCardData>();
    transaction.setExtraCardInformationListener(card1);
    transaction.setExtraCardInformationListener(card2);
    EXPECT_EQ(transaction.extraCardInformationListener(), card2);
}

TEST_F(PeluTerminalTransactionTest, OpenTerminalConnectionOnlyShowsTheText) {
    PeluTerminalTransaction transaction;
    transaction.openTerminalConnection();
    EXPECT_TRUE(log->hasMessage("Open terminal connection"));

    transaction.setApplicationDisplayListener(display);
    transaction.openTerminalConnection();
    ASSERT_EQ(display->shown().size(), 1u);
    EXPECT_EQ(display->shown()[0].text, "Conectando ao terminal. Aguarde.");
    EXPECT_EQ(display->shown()[0].code, 21);
    EXPECT_EQ(display->shown()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(device->opens(), 0);
}

TEST_F(PeluTerminalTransactionTest, CloseTerminalConnectionClosesTheSelectedDevice) {
    PeluTerminalTransaction transaction;
    transaction.closeTerminalConnection();
    EXPECT_TRUE(log->hasMessage("Close terminal connection"));
    select();
    transaction.closeTerminalConnection();
    EXPECT_EQ(device->closes(), 1);
}

// A pinpad that answers the opening leads to the texts and the callback, on
// this thread, before the call returns, whatever its codes (here the
// display command gets no answer at all).
TEST_F(PeluTerminalTransactionTest, OpenTerminalProtocolChannelIgnoresThePinpadsCodes) {
    select();
    PeluTerminalTransaction transaction;
    transaction.setApplicationDisplayListener(display);
    TerminalProtocolChannel* given = nullptr;
    std::thread::id thread;
    transaction.openTerminalProtocolChannel([&](TerminalProtocolChannel& tpc) {
        given = &tpc;
        thread = std::this_thread::get_id();
    });
    EXPECT_EQ(given, &TerminalProtocolChannel::shared());
    EXPECT_EQ(thread, std::this_thread::get_id());
    const Bytes written = device->written();
    EXPECT_TRUE(containsBytes(written, frame("OPN")));
    EXPECT_TRUE(containsBytes(written, frame("DSP013Conectando...")));
    ASSERT_EQ(display->shown().size(), 1u);
    EXPECT_EQ(display->shown()[0].text, "Conectando...");
    EXPECT_EQ(display->shown()[0].code, 21);
    EXPECT_TRUE(log->hasMessage("Open terminal Channel"));
    EXPECT_TRUE(log->hasMessage("Terminal open response: 0"));
}

// The opening starts from a clean line, so that a command the pinpad still
// runs cannot answer the session's: CAN, the input cleared, then OPN (whose
// own exchange clears the input once more) and the display command.
TEST_F(PeluTerminalTransactionTest, TheOpeningCancelsAndClearsTheLineBeforeItsOpn) {
    const auto pinpad = std::make_shared<testing::ScriptedDevice>([](const Bytes& written) {
        if (written == frame("OPN")) {
            return testing::cat({{0x06}, frame("OPN000")});
        }
        return written.size() > 1 ? testing::cat({{0x06}, frame("DSP000")}) : Bytes{};
    });
    DevicesManager::shared().selectDevice(pinpad);
    pinpad->clearRecords();
    PeluTerminalTransaction transaction;
    bool called = false;
    transaction.openTerminalProtocolChannel([&](TerminalProtocolChannel&) { called = true; });
    DevicesManager::shared().btAccessoryDidDisconnect(pinpad);
    EXPECT_TRUE(called);
    EXPECT_EQ(pinpad->writes(),
              (std::vector<Bytes>{
                  {TerminalProtocolChannel::CAN}, frame("OPN"), frame("DSP013Conectando...")}));
    std::vector<std::string> steps;
    for (const auto& call : pinpad->calls()) {
        if (call == "write" || call == "clearBuffer") {
            steps.push_back(call);
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"write", "clearBuffer", "clearBuffer", "write",
                                               "clearBuffer", "write"}));
    EXPECT_TRUE(log->hasMessage("Terminal open response: 0"));
}

// Two openings at once (two operations set up on their own queues): the
// second's clean line waits for the first's exchange rather than cutting
// it. The second's pinpad session supersedes the first's: the first's OPN
// ends uncut, its display text is not sent and its callback does not run;
// the second opens.
TEST_F(PeluTerminalTransactionTest, TwoOpeningsAtOnceCutNeitherAndTheNewerOpens) {
    const auto pinpad = std::make_shared<testing::ScriptedDevice>([](const Bytes& written) {
        if (written.size() <= 1) {
            return Bytes{};
        }
        return testing::cat({{0x06}, frame(written == frame("OPN") ? "OPN000" : "DSP000")});
    });
    DevicesManager::shared().selectDevice(pinpad);
    pinpad->holdReads(true);
    PeluTerminalTransaction first;
    PeluTerminalTransaction second;
    std::atomic<bool> firstOpened{false};
    std::atomic<bool> secondOpened{false};
    std::thread one([&] { first.openTerminalProtocolChannel([&](auto&) { firstOpened = true; }); });
    ASSERT_TRUE(pinpad->waitInRead());
    std::thread two(
        [&] { second.openTerminalProtocolChannel([&](auto&) { secondOpened = true; }); });
    // The second opening's CAN waits (a guard of real time).
    EXPECT_FALSE(pinpad->waitForWrites(3, 100ms));
    pinpad->holdReads(false);
    one.join();
    two.join();
    DevicesManager::shared().btAccessoryDidDisconnect(pinpad);
    EXPECT_FALSE(firstOpened);
    EXPECT_TRUE(secondOpened);
    EXPECT_FALSE(log->hasMessage("Terminal open response: 40"));
    const auto messages = log->messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Terminal open response: 0"), 2)
        << "neither OPN was cut";
    EXPECT_TRUE(log->hasMessage("Pinpad session not opened: a newer opening superseded it"));
    const Bytes can{TerminalProtocolChannel::CAN};
    EXPECT_EQ(pinpad->writes(), (std::vector<Bytes>{can, frame("OPN"), can, frame("OPN"),
                                                    frame("DSP013Conectando...")}))
        << "each opening cleans the line; the first's text never goes out";
}

// An opening that nothing answers (code 40) opens no session: no display
// command, no text, no callback, and an error line that names the pinpad.
TEST_F(PeluTerminalTransactionTest, AnUnansweredOpeningNeverCallsBack) {
    const auto silent = std::make_shared<testing::SilentDevice>("ACME-778", false);
    DevicesManager::shared().selectDevice(silent);
    PeluTerminalTransaction transaction;
    transaction.setApplicationDisplayListener(display);
    bool called = false;
    transaction.openTerminalProtocolChannel([&](TerminalProtocolChannel&) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_TRUE(display->shown().empty());
    EXPECT_TRUE(log->hasMessage("Terminal open response: 40"));
    EXPECT_TRUE(
        log->anyLineContains("LogType: 4, Message: Pinpad session not opened for "
                             "ACME-778: no answer to its opening (OPN), Number"));
    EXPECT_TRUE(containsBytes(silent->written(), frame("OPN")));
    EXPECT_FALSE(containsBytes(silent->written(), frame("DSP013Conectando...")));
    DevicesManager::shared().btAccessoryDidDisconnect(silent);
}

TEST_F(PeluTerminalTransactionTest, OpenTerminalProtocolChannelWithoutPinpadNeverCallsBack) {
    PeluTerminalTransaction transaction;
    transaction.setApplicationDisplayListener(display);
    bool called = false;
    transaction.openTerminalProtocolChannel([&](TerminalProtocolChannel&) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_TRUE(display->shown().empty());
}

TEST_F(PeluTerminalTransactionTest, CancelConnectionChangesNothing) {
    payment->cancelConnection();
    EXPECT_FALSE(payment->conn());
    const auto link = giveSession(*payment);
    const auto session = payment->conn();
    payment->cancelConnection();
    EXPECT_EQ(payment->conn(), session);
    EXPECT_TRUE(link->sent().empty());
    EXPECT_FALSE(link->closeRequest());
}

// The card-data answers, byte for byte; none of the values reaches a log
// line, also not the link's own send line. A value of more than 999
// characters, which the answer's 3-digit length field would not hold, is
// not sent.
TEST_F(PeluTerminalTransactionTest, CardDataAnswers) {
    const auto link = giveSession(*payment);
    struct Case {
        void (PeluTerminalPayment::*answer)(const std::string&);
        std::string value;
        bool binary;
        std::string sent;
    };
    const Case cases[] = {
        {&PeluTerminalPayment::addCardLast4Digits, "4242", true, "ECL004 4242"},
        {&PeluTerminalPayment::addCardExpirationDate, "12/30", true, "ECE005 12/30"},
        {&PeluTerminalPayment::addCardLast4Digits, "", true, "ECL000 "},
        {&PeluTerminalPayment::addCardExpirationDate, "", true, "ECE000 "},
        {&PeluTerminalPayment::addCardLast4Digits, "çã91", true, "ECL004 çã91"},
        {&PeluTerminalPayment::addCardLast4Digits, std::string(999, '4'), true,
         "ECL999 " + std::string(999, '4')},
        {&PeluTerminalPayment::addCardCVC, "853", false, "0853"},
        {&PeluTerminalPayment::addCardCVC, "", false, "0"},
    };
    for (const auto& c : cases) {
        ((*payment).*(c.answer))(c.value);
    }
    // A CVC with a character beyond ASCII is not sent, nor an answer too
    // long for its length field.
    payment->addCardCVC("8é3");
    payment->addCardLast4Digits(std::string(1000, '5'));
    payment->addCardExpirationDate(std::string(1000, '6'));

    const auto sent = link->sent();
    ASSERT_EQ(sent.size(), std::size(cases));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].binary, cases[i].binary) << i;
        EXPECT_EQ(sent[i].text(), cases[i].sent) << i;
    }
    EXPECT_EQ(sent[0].bytes.size(), 11u);
    EXPECT_EQ(sent[2].bytes.size(), 7u);

    EXPECT_TRUE(log->hasMessage("Add card expiration date"));
    EXPECT_TRUE(log->hasMessage("Add card cvc"));
    EXPECT_TRUE(log->hasMessage("ECL not sent: value too long"));
    EXPECT_TRUE(log->hasMessage("ECE not sent: value too long"));
    for (const std::string value :
         {"4242", "12/30", "çã91", "853", "8é3", "4444", "5555", "6666"}) {
        EXPECT_FALSE(log->anyLineContains(value)) << value;
        EXPECT_FALSE(standardOutput->anyLineContains(value)) << value;
    }
}

// Nothing ties an answer to a request, and without a session nothing goes.
TEST_F(PeluTerminalTransactionTest, CardDataWithoutASession) {
    payment->addCardLast4Digits("4242");
    payment->addCardExpirationDate("12/30");
    payment->addCardCVC("853");
    EXPECT_EQ(sockets.count(), 0u);

    // A session without a link (no URL: no pinpad name) sends nothing either.
    payment->setConn(Connection::create(&TerminalProtocolChannel::shared()));
    payment->addCardLast4Digits("4242");
    payment->addCardCVC("853");
    EXPECT_EQ(sockets.count(), 0u);
}

TEST_F(PeluTerminalTransactionTest, RequestCancelWithoutALinkOnlyLogs) {
    select();
    payment->requestCancel();
    EXPECT_TRUE(log->hasMessage("Request Cancel"));
    payment->setConn(Connection::create(&TerminalProtocolChannel::shared()));
    payment->requestCancel();
    EXPECT_TRUE(device->written().empty());
    EXPECT_TRUE(listener->calls().empty());
}

// The pinpad is put back to idle with the cancel text and told CAN; the host
// hears paymentAborted, on its calling thread, unless the payment has
// already succeeded.
TEST_F(PeluTerminalTransactionTest, RequestCancel) {
    const auto link = giveSession(*payment);
    for (const bool succeeded : {false, true}) {
        SCOPED_TRACE(succeeded ? "after success" : "running");
        const std::size_t before = device->written().size();
        payment->conn()->setPaymentSuccessful(succeeded);
        payment->requestCancel();
        const Bytes written = device->written();
        const Bytes close = frame("CLO029    OPERACAO        CANCELADA");
        const Bytes tail(written.begin() + static_cast<long>(before), written.end());
        ASSERT_TRUE(containsBytes(tail, close));
        // CAN after the close command.
        const auto at = std::search(tail.begin(), tail.end(), close.begin(), close.end());
        EXPECT_NE(std::find(at + static_cast<long>(close.size()), tail.end(),
                            TerminalProtocolChannel::CAN),
                  tail.end());
        EXPECT_EQ(listener->count("paymentAborted"), 1u);
    }
    EXPECT_EQ(listener->first("paymentAborted")->thread, std::this_thread::get_id());
    // The server is told nothing and the link stays open.
    EXPECT_TRUE(link->sent().empty());
    EXPECT_FALSE(link->closeRequest());
}

// A pinpad unplugged mid-sale leaves nothing to close: the cancel ends the
// charge at once all the same, whatever its server waits for.
TEST_F(PeluTerminalTransactionTest, RequestCancelWithoutPinpadEndsTheChargeAtOnce) {
    const auto link = giveSession(*payment);
    deselect();
    payment->requestCancel();
    EXPECT_TRUE(device->written().empty());
    EXPECT_EQ(listener->count("paymentAborted"), 1u);
    EXPECT_EQ(listener->calls().size(), 1u);
    EXPECT_TRUE(link->sent().empty());
    // A second cancel finds the outcome given.
    payment->requestCancel();
    EXPECT_EQ(listener->calls().size(), 1u);
}

TEST_F(PeluTerminalTransactionTest, LastTransactionDetails) {
    EXPECT_FALSE(payment->getLastTransactionDetails());
    payment->setConn(Connection::create(&TerminalProtocolChannel::shared()));
    EXPECT_FALSE(payment->getLastTransactionDetails());
    giveSession(*payment);
    EXPECT_FALSE(payment->getLastTransactionDetails());
    const nlohmann::json result = {{"id", "tr_1"}, {"status", "succeeded"}};
    payment->conn()->getMessageHandler()->setLastTransactionDetails(result);
    EXPECT_EQ(payment->getLastTransactionDetails(), result);
    // A new session: none until its own result arrives.
    giveSession(*payment);
    EXPECT_FALSE(payment->getLastTransactionDetails());
}

// Log lines that are also handed to `onLine`, set before any operation
// runs (on the thread that logs, outside the recorder's lock).
class HookedLog : public testing::LogLines {
  public:
    explicit HookedLog(std::function<void(const std::string& line)> onLine)
        : onLine_(std::move(onLine)) {}
    void dump(const std::string& line) override {
        LogLines::dump(line);
        onLine_(line);
    }

  private:
    const std::function<void(const std::string& line)> onLine_;
};

// Every outcome is followed by exactly one end text, the operation's last
// call, on the main run loop: a session's when the server had the
// operation ("CONEXÃO LIBERADA" at its END, "Erro de conexão" at any other
// end), else the set-up's: "Erro de conexão" after its failure (whether or
// not its link had opened), "CONEXÃO LIBERADA" after the host's cancel at
// any step of it (here from inside the call the set-up makes at that step,
// on its own thread). None when the host let go of the operation before
// it.
TEST_F(PeluTerminalTransactionTest, EveryOutcomeIsFollowedByOneEndText) {
    const auto renamed = std::make_shared<testing::SilentDevice>(testing::repeated("ç", 20));
    const auto unanswering = std::make_shared<testing::SilentDevice>("ACME-778", false);
    const auto longVersion = [] {
        platform::HostApplication::setInfoDictionary(
            nlohmann::json{{"CFBundleShortVersionString", "ççççççççççççççç"}});
    };
    const auto cancel = [this] { payment->requestCancel(); };
    constexpr const char* kRequestingPixCode = "Solicitando Código de Pagamento. Aguarde...";
    constexpr const char* kFailed = "Erro de conexão";
    constexpr const char* kReleased = "CONEXÃO LIBERADA";
    struct Case {
        const char* name;
        std::function<void()> start;
        // The set-up text, or the start of a set-up's log message, at which
        // `change` runs, once (none: nothing changes).
        const char* changedAt;
        bool atLogLine;
        std::function<void()> change;
        const char* outcome;
        nlohmann::json value;
        // The server ends the session that got the opening message (none:
        // the set-up sent none).
        std::function<void(tools::FakeWebSocketClient&)> serverEnds;
        // None: the host let go of the operation first.
        const char* endText;
        // The set-up's line where a cancel stopped it.
        const char* stoppedAt = nullptr;
    };
    const Case cases[] = {
        {"charge, no pinpad",
         [this] {
             deselect();
             payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k");
         },
         nullptr, false, nullptr, "paymentFailed", PeluTerminalPayment::NO_PINPAD_ERROR, nullptr,
         kFailed},
        {"charge, a pinpad that does not answer its opening",
         [&] {
             DevicesManager::shared().selectDevice(unanswering);
             payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k");
         },
         nullptr, false, nullptr, "paymentFailed", PeluTerminalPayment::NO_PINPAD_ERROR, nullptr,
         kFailed},
        {"charge, the pinpad gone before the message",
         [this] { payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k"); }, kConnected,
         false, [this] { deselect(); }, "paymentFailed", PeluTerminalPayment::NO_PINPAD_ERROR,
         nullptr, kFailed},
        {"charge, a message that no longer fits",
         [this] {
             payment->charge(10.0, PaymentType::option1, 1, std::string(877, 'm'), "s", "k");
         },
         kConnected, false, [&] { DevicesManager::shared().selectDevice(renamed); },
         "paymentFailed", MessageHandler::MESSAGE_PROCESSING_ERROR, nullptr, kFailed},
        {"PIX charge, a message that no longer fits",
         [this] { payment->chargepix(10.0, std::string(880, 'm'), "s", "k", std::nullopt); },
         kRequestingPixCode, false, longVersion, "pixPaymentFailed",
         MessageHandler::MESSAGE_PROCESSING_ERROR, nullptr, kFailed},
        {"card void, the pinpad gone before the frame",
         [this] { voidPayment->voidTransaction("t", "m", "s", "k"); }, kConnected, false,
         [this] { deselect(); }, "voidTransactionFailed", PeluTerminalPayment::NO_PINPAD_ERROR,
         nullptr, kFailed},
        {"card void, a frame that no longer fits",
         [this] { voidPayment->voidTransaction(std::string(971, 'x'), "m", "s", "k"); }, kConnected,
         false, [&] { DevicesManager::shared().selectDevice(renamed); }, "voidTransactionFailed",
         MessageHandler::MESSAGE_PROCESSING_ERROR, nullptr, kFailed},
        {"PIX return, a frame that no longer fits",
         [this] {
             voidPayment->voidPixByTransactionId(std::string(873, 'x'), "E2E", "E2E", "m", "s",
                                                 true, "log-1");
         },
         "Solicitando devolução do Pix. Aguarde...", false, longVersion, "voidTransactionFailed",
         MessageHandler::MESSAGE_PROCESSING_ERROR, nullptr, kFailed},
        {"charge, cancelled before its pinpad opening",
         [this] { payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k"); },
         testing::kConnectingToTerminal, false, cancel, "paymentAborted", nullptr, nullptr,
         kReleased, "Charge ended before its pinpad session"},
        {"charge, cancelled during its pinpad opening",
         [this] { payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k"); },
         "Terminal open response: ", true, cancel, "paymentAborted", nullptr, nullptr, kReleased,
         "Charge ended before its pinpad session"},
        {"charge, cancelled once its pinpad session is open",
         [this] { payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k"); },
         testing::kConnecting, false, cancel, "paymentAborted", nullptr, nullptr, kReleased,
         "Charge ended before its server session"},
        {"charge, cancelled before its server link",
         [this] { payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k"); },
         "Create Message Handler", true, cancel, "paymentAborted", nullptr, nullptr, kReleased,
         "Charge ended before its server link"},
        {"charge, cancelled before its opening message",
         [this] { payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k"); }, kConnected,
         false, cancel, "paymentAborted", nullptr, nullptr, kReleased,
         "Charge ended before its opening message"},
        {"PIX charge, cancelled before its server link",
         [this] { payment->chargepix(10.0, "m", "s", "k", std::nullopt); },
         "SetupInitialConnection", true, cancel, "paymentAborted", nullptr, nullptr, kReleased,
         "PIX charge ended before its server link"},
        {"PIX charge, cancelled before its opening message",
         [this] { payment->chargepix(10.0, "m", "s", "k", std::nullopt); }, kRequestingPixCode,
         false, cancel, "paymentAborted", nullptr, nullptr, kReleased,
         "PIX charge ended before its opening message"},
        {"charge, the object destroyed before its set-up fails",
         [this] { payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k"); },
         testing::kConnectingToTerminal, false,
         [this] {
             payment.reset();
             deselect();
         },
         "paymentFailed", PeluTerminalPayment::NO_PINPAD_ERROR, nullptr, nullptr},
        // The session runs: its server's END gives the end text, the
        // set-up none.
        {"charge, cancelled as its opening message leaves",
         [this] { payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k"); },
         "Command: ", true, cancel, "paymentAborted", nullptr,
         [](tools::FakeWebSocketClient& link) { link.deliverServerText("END"); }, kReleased},
        {"PIX charge, its session closed by the server",
         [this] { payment->chargepix(10.0, "m", "s", "k", std::nullopt); }, nullptr, false, nullptr,
         "pixPaymentFailed", OperationErrors::CONNECTION_ERROR,
         [](tools::FakeWebSocketClient& link) { link.deliverClose(1011); }, kFailed},
        {"PIX return, its session ended by the server",
         [this] {
             voidPayment->voidPixByTransactionId("t", "E2E", "E2E", "m", "s", true, "log-1");
         },
         nullptr, false, nullptr, "voidTransactionFailed", OperationErrors::SESSION_ENDED_ERROR,
         [](tools::FakeWebSocketClient& link) { link.deliverServerText("END"); }, kReleased},
    };
    // The row under way, and whether its change has run.
    std::atomic<const Case*> current{nullptr};
    std::atomic<bool> changed{false};
    const auto changeAt = [&](const std::string& moment, bool logLine) {
        const Case* c = current.load();
        if (!c || !c->changedAt || c->atLogLine != logLine) {
            return;
        }
        const bool reached =
            logLine ? moment.find(std::string(", Message: ") + c->changedAt) != std::string::npos
                    : moment == c->changedAt;
        if (reached && !changed.exchange(true)) {
            c->change();
        }
    };
    const auto hooked =
        std::make_shared<HookedLog>([&](const std::string& line) { changeAt(line, true); });
    PLog::setInterceptor(hooked);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        select();
        platform::HostApplication::setInfoDictionary(
            nlohmann::json{{"CFBundleShortVersionString", "2.4.1"}});
        auto shown = std::make_shared<testing::RecordingDisplay>();
        auto payments = std::make_shared<testing::RecordingPayment>();
        auto voids = std::make_shared<testing::RecordingVoid>();
        const testing::CallRecorder& heard = std::string(c.outcome) == "voidTransactionFailed"
                                                 ? static_cast<const testing::CallRecorder&>(*voids)
                                                 : *payments;
        // How many outcome calls had come as each end text was shown.
        std::atomic<std::size_t> callsAtEndText{0};
        shown->onShow = [&](const std::string& text, TerminalMessageType) {
            if (text == kFailed || text == kReleased) {
                callsAtEndText = heard.calls().size();
            }
            changeAt(text, false);
        };
        payment = std::make_shared<testing::TestPayment>();
        payment->setApplicationDisplayListener(shown);
        payment->setTerminalPaymentListener(payments);
        voidPayment->setApplicationDisplayListener(shown);
        voidPayment->setTerminalPaymentListener(voids);
        const std::size_t links = sockets.count();
        hooked->clear();
        changed = false;
        current = &c;

        c.start();
        if (c.serverEnds) {
            ASSERT_TRUE(sockets.waitForClients(links + 1, 10s));
            ASSERT_TRUE(sockets.last()->waitForSent(1, 10s));
            c.serverEnds(*sockets.last());
        }
        ASSERT_TRUE(pumpMainUntil(
            *clock, [&] { return heard.count(c.outcome) > 0; }, 10s));
        EXPECT_EQ(heard.first(c.outcome)->value, c.value);
        EXPECT_EQ(changed.load(), c.changedAt != nullptr);
        if (c.stoppedAt) {
            EXPECT_TRUE(hooked->waitForMessage(c.stoppedAt));
        }
        // Whatever the links' ends bring on the main loop has come: the end
        // text, or the set-up's word that it shows none, each link the
        // set-up opened is closed, and the loop has run dry.
        EXPECT_TRUE(pumpMainUntil(
            *clock,
            [&] {
                return shown->count(kFailed) + shown->count(kReleased) > 0 ||
                       hooked->waitForMessage("Set-up's end text not shown", 0ms);
            },
            10s));
        const auto made = sockets.clients();
        for (std::size_t i = links; i < made.size() && !c.serverEnds; ++i) {
            ASSERT_TRUE(made[i]->waitForSentOrClose(1, 10s));
        }
        for (int round = 0; round < 3; ++round) {
            std::atomic<bool> ran{false};
            platform::DispatchQueue::main()->async([&ran] { ran = true; });
            ASSERT_TRUE(pumpMainUntil(
                *clock, [&] { return ran.load(); }, 10s));
        }
        current = nullptr;
        const auto all = shown->shown();
        EXPECT_EQ(shown->count(kFailed) + shown->count(kReleased), c.endText ? 1u : 0u)
            << ::testing::PrintToString(shown->texts());
        if (c.endText) {
            ASSERT_FALSE(all.empty());
            EXPECT_EQ(all.back().text, c.endText);
            EXPECT_EQ(all.back().code, std::string(c.endText) == kFailed ? 15 : 35);
            EXPECT_EQ(all.back().thread, std::this_thread::get_id()) << "on the main run loop";
            EXPECT_EQ(callsAtEndText.load(), 1u) << "after the outcome";
        }
        EXPECT_EQ(heard.calls().size(), 1u);
        EXPECT_EQ(payments->calls().size() + voids->calls().size(), 1u);
    }
    PLog::setInterceptor(log);
    platform::HostApplication::setInfoDictionary(
        nlohmann::json{{"CFBundleShortVersionString", "2.4.1"}});
    select();
}

// A session that ends while its set-up still runs (the server closes its
// link before the opening message went) gives the operation's outcome and
// its end text; the set-up, which then stops before its message, adds none.
TEST_F(PeluTerminalTransactionTest, ASessionEndedDuringItsSetUpShowsTheOnlyEndText) {
    select();
    std::promise<void> held;
    std::promise<void> resumed;
    auto resumedFuture = resumed.get_future().share();
    display->onShow = [&, resumedFuture](const std::string& text, TerminalMessageType) {
        if (text == "Solicitando Código de Pagamento. Aguarde...") {
            held.set_value();
            resumedFuture.wait_for(10s);
        }
    };
    payment->chargepix(10.0, "m", "s", "k", std::nullopt);
    ASSERT_EQ(held.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(sockets.count(), 1u);
    sockets.last()->deliverClose(1011);
    const bool ended = pumpMainUntil(
        *clock, [&] { return display->count("Erro de conexão") == 1; }, 10s);
    resumed.set_value();
    ASSERT_TRUE(ended);
    EXPECT_EQ(listener->names(), std::vector<std::string>{"pixPaymentFailed"});
    EXPECT_EQ(listener->first("pixPaymentFailed")->value, OperationErrors::CONNECTION_ERROR);
    // The set-up's end, on the main loop: a second end text, or its word
    // that it shows none.
    const char* noSecond = "Set-up's end text not shown: the operation's session showed its own";
    pumpMainUntil(
        *clock,
        [&] {
            return display->count("Erro de conexão") + display->count("CONEXÃO LIBERADA") > 1 ||
                   log->hasMessage(noSecond);
        },
        10s);
    EXPECT_TRUE(log->hasMessage("PIX charge ended before its opening message"));
    EXPECT_EQ(display->count("Erro de conexão") + display->count("CONEXÃO LIBERADA"), 1u);
    EXPECT_TRUE(log->hasMessage(noSecond));
    EXPECT_EQ(display->texts().back(), "Erro de conexão");
    EXPECT_TRUE(sockets.last()->sent().empty());
    display->onShow = nullptr;
}

}  // namespace
}  // namespace morvane
