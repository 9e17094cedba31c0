// Every operation ends in exactly one outcome call: without a server link
// after the texts, the message and its log line; after a lost session only
// once no reconnect can bring the result. Against the scripted WebSocket
// links and a silent pinpad (see ApiFixture).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ApiFixture.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/platform/runloop/RunLoop.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ApiFixture;
using testing::kConnected;
using testing::kConnecting;
using testing::kConnectingToTerminal;
using testing::PauseWatchingClock;

constexpr const char* kRequestingCode = "Solicitando Código de Pagamento. Aguarde...";
constexpr const char* kRequestingReturn = "Solicitando devolução do Pix. Aguarde...";
constexpr const char* kRequestingList = "Solicitando lista de operações Pix Aguarde...";

class OperationOutcomeTest : public ApiFixture {
  protected:
    // The pinpad goes away while the session is made (which then has no
    // URL) and is back when the message is composed.
    void awayWhileTheSessionIsMade() {
        select();
        display->onShow = [this](const std::string& text, TerminalMessageType) {
            if (text == kConnecting) {
                deselect();
            } else if (text == kConnected) {
                select();
            }
        };
    }

    // The index of the first log message that begins with `prefix`, or -1.
    long messageIndex(const std::string& prefix) const {
        const auto all = log->messages();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].rfind(prefix, 0) == 0) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
};

// Without a server link an operation still shows its texts, keeps its
// message (a charge or a card void in the retry buffer) and logs it, and
// only then reports its one failure, on the set-up's thread; nothing is
// sent. Its end text, "Erro de conexão", follows the failure, on the main
// run loop.
TEST_F(OperationOutcomeTest, WithoutAServerLinkTheTextsAndTheMessageComeFirst) {
    const struct {
        const char* name;
        bool voids;  // the void listener, else the payment listener
        std::function<void()> setUp;
        std::function<void(PeluTerminalPayment&, PeluTerminalVoidPayment&)> start;
        std::vector<std::string> texts;
        const char* retryBegins;         // what the retry buffer then holds; none: unchanged
        std::vector<const char*> lines;  // in this order
        const char* call;
    } cases[] = {
        {"card charge, no session URL",
         false,
         [this] { awayWhileTheSessionIsMade(); },
         [](PeluTerminalPayment& pay, PeluTerminalVoidPayment&) {
             pay.charge(10.0, PaymentType::option1, 1, "m", "s", "k");
         },
         {kConnectingToTerminal, kConnecting, kConnected},
         "CHR",
         {"CHR string: CHR (", "Command: CHR (", "Charge not sent: no server link"},
         "paymentFailed"},
        {"PIX charge, no pinpad",
         false,
         [] {},
         [](PeluTerminalPayment& pay, PeluTerminalVoidPayment&) {
             pay.chargepix(10.0, "m", "s", "k", std::nullopt);
         },
         {kRequestingCode},
         "PIX",
         {"montando contrato PIX", "Command PIX: PIX (", "PIX charge not sent: no server link"},
         "pixPaymentFailed"},
        {"card void, no session URL",
         true,
         [this] { awayWhileTheSessionIsMade(); },
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             undo.voidTransaction("t", "m", "s", "k");
         },
         {kConnectingToTerminal, kConnecting, kConnected},
         "VOI",
         {"Command: VOI (", "Void not sent: no server link"},
         "voidTransactionFailed"},
        {"card void, the pinpad gone for good once its session opened",
         true,
         [this] {
             select();
             display->onShow = [this](const std::string& text, TerminalMessageType) {
                 if (text == kConnecting) {
                     deselect();
                 }
             };
         },
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             undo.voidTransaction("t", "m", "s", "k");
         },
         {kConnectingToTerminal, kConnecting, kConnected},
         nullptr,
         {"Invalid terminal identifier"},
         "voidTransactionFailed"},
        {"PIX return by id, no pinpad",
         true,
         [] {},
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             undo.voidPixByTransactionId("t", "E2E", "E2E", "m", "s", true, "log-1");
         },
         {kRequestingReturn},
         nullptr,
         {"creating contract VIX v1", "Command PIX: VIX (", "PIX return not sent: no server link"},
         "voidTransactionFailed"},
        {"PIX return by document, no pinpad",
         true,
         [] {},
         [](PeluTerminalPayment&, PeluTerminalVoidPayment& undo) {
             undo.voidPixByCpf("12345678909", "ABC123", "m", "s");
         },
         {kRequestingList},
         nullptr,
         {"creating contract VIX v3", "Command PIX: VIX (", "PIX return not sent: no server link"},
         "voidTransactionFailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        display = std::make_shared<testing::RecordingDisplay>();
        auto payments = std::make_shared<testing::RecordingPayment>();
        auto voids = std::make_shared<testing::RecordingVoid>();
        payment->setApplicationDisplayListener(display);
        payment->setTerminalPaymentListener(payments);
        voidPayment->setApplicationDisplayListener(display);
        voidPayment->setTerminalPaymentListener(voids);
        const testing::CallRecorder& calls =
            c.voids ? static_cast<const testing::CallRecorder&>(*voids) : *payments;
        log->clear();
        PeluTerminalPayment::setCommandRetry(toBytes("earlier"));
        c.setUp();
        // Each text is shown before the failure call.
        std::vector<std::size_t> callsAtText;
        auto chained = display->onShow;
        display->onShow = [&, chained](const std::string& text, TerminalMessageType code) {
            callsAtText.push_back(calls.calls().size());
            if (chained) {
                chained(text, code);
            }
        };

        c.start(*payment, *voidPayment);
        ASSERT_TRUE(calls.waitForCall(c.call));
        EXPECT_EQ(calls.calls().size(), 1u);
        EXPECT_EQ(calls.first(c.call)->value, PeluTerminalPayment::NO_PINPAD_ERROR);
        EXPECT_NE(calls.first(c.call)->thread, std::this_thread::get_id());
        EXPECT_TRUE((c.voids ? payments->calls() : voids->calls()).empty());

        ASSERT_TRUE(testing::pumpMainUntil(
            *clock, [&] { return display->count("Erro de conexão") > 0; }, 10s));
        auto texts = c.texts;
        texts.push_back("Erro de conexão");
        EXPECT_EQ(display->texts(), texts);
        EXPECT_EQ(display->shown().back().code, 15);
        EXPECT_EQ(display->shown().back().thread, std::this_thread::get_id());
        auto atText = std::vector<std::size_t>(c.texts.size(), 0u);
        atText.push_back(1u);
        EXPECT_EQ(callsAtText, atText);
        const auto retry = PeluTerminalPayment::commandRetry();
        ASSERT_TRUE(retry);
        if (c.retryBegins) {
            EXPECT_EQ(toString(*retry).substr(0, 3), c.retryBegins);
        } else {
            EXPECT_EQ(*retry, toBytes("earlier"));
        }
        long previous = -1;
        for (const char* line : c.lines) {
            const long at = messageIndex(line);
            EXPECT_GT(at, previous) << line;
            previous = at;
        }
        EXPECT_EQ(sockets.count(), 0u);
        display->onShow = nullptr;
        deselect();
    }
}

// A card void whose link drops after its opening message: a reconnect that
// then gets the server's result gives the host that result alone, also
// though the old link's close follows; a session whose reconnects are all
// spent gives one failure, on the main loop once its last link has ended and
// that link's pinpad clean-up is done.
TEST_F(OperationOutcomeTest, ALostSessionFailsOnlyOnceNoReconnectCanBringTheResult) {
    const auto watching = std::make_shared<PauseWatchingClock>();
    platform::Clock::setShared(watching);
    // A transport error of `link` on a thread of its own, as the client's
    // worker reports it; the reconnect's 1 s pause is ended on the fake
    // clock. The worker's id.
    auto failOnWorker = [&](const std::shared_ptr<tools::FakeWebSocketClient>& link, bool drop,
                            bool pauses) {
        const int before = watching->pauses();
        std::thread worker([link, drop] {
            if (drop) {
                link->drop();
            } else {
                link->deliverError(tools::FakeWebSocketClient::networkError());
            }
        });
        const auto id = worker.get_id();
        if (pauses) {
            EXPECT_TRUE(watching->waitForPause(before, 10s));
            watching->advance(1s);
        }
        worker.join();
        return id;
    };
    const std::string vts = R"({"id":"t-void","status":"canceled"})";
    const std::string vtsMessage = "VTS0000" + std::to_string(vts.size()) + vts;

    for (const bool reconnects : {true, false}) {
        SCOPED_TRACE(reconnects ? "a reconnect brings the result" : "no reconnect left");
        auto voids = std::make_shared<testing::RecordingVoid>();
        voidPayment->setTerminalPaymentListener(voids);
        select();
        const std::size_t linksBefore = sockets.count();
        voidPayment->voidTransaction("t-void", "m", "s", "k");
        ASSERT_TRUE(sockets.waitForClients(linksBefore + 1, 10s));
        ASSERT_TRUE(sockets.last()->waitForSent(1, 10s));
        log->clear();
        failOnWorker(sockets.last(), true, true);
        ASSERT_EQ(sockets.count(), linksBefore + 2);
        // The old link's close with 1006 and its end, on the main loop: the
        // reconnect has replaced it, so they do nothing to the session.
        ASSERT_TRUE(platform::RunLoop::main().runUntil(
            [&] { return log->hasMessage("Websocket end"); }, 10s));
        platform::RunLoop::main().runDue();
        EXPECT_EQ(display->count("Erro de conexão"), 0u);
        EXPECT_TRUE(voids->calls().empty());

        if (reconnects) {
            sockets.last()->deliverServerText(vtsMessage);
            sockets.last()->deliverServerText("END");
            ASSERT_TRUE(platform::RunLoop::main().runUntil(
                [&] { return sockets.last()->isClosed(); }, 10s));
            platform::RunLoop::main().runDue();
            ASSERT_EQ(voids->calls().size(), 1u);
            EXPECT_EQ(voids->calls()[0].name, "voidTransactionSuccessful");
            EXPECT_EQ(voids->calls()[0].value, json::parse(vts));
        } else {
            for (int attempt = 2; attempt <= 6; ++attempt) {
                failOnWorker(sockets.last(), false, true);
                EXPECT_TRUE(voids->calls().empty()) << attempt;
            }
            // The seventh drop: nothing on the worker; at the link's end, on
            // the main loop, the 1006 clean-up (the pinpad closed), the one
            // failure, and last the session's end text "Erro de conexão".
            std::map<std::string, std::size_t> callsAtText;
            display->onShow = [&](const std::string& text, TerminalMessageType) {
                callsAtText[text] = voids->calls().size();
            };
            log->clear();
            failOnWorker(sockets.last(), true, false);
            EXPECT_EQ(callsAtText.count("Erro de conexao"), 0u);
            EXPECT_TRUE(voids->calls().empty());
            ASSERT_TRUE(platform::RunLoop::main().runUntil(
                [&] { return log->hasMessage("Websocket end"); }, 10s));
            platform::RunLoop::main().runDue();
            display->onShow = nullptr;
            EXPECT_EQ(callsAtText["Erro de conexão"], 1u);
            EXPECT_EQ(display->shown().back().text, "Erro de conexão");
            ASSERT_EQ(voids->calls().size(), 1u);
            EXPECT_EQ(voids->calls()[0].name, "voidTransactionFailed");
            EXPECT_EQ(voids->calls()[0].value, MessageHandler::CONNECTION_ERROR);
            EXPECT_EQ(voids->calls()[0].thread, std::this_thread::get_id());
            // A further error or a server close adds nothing.
            failOnWorker(sockets.last(), false, false);
            sockets.last()->deliverClose(1000);
            platform::RunLoop::main().runUntil([] { return false; }, 50ms);
            EXPECT_EQ(voids->calls().size(), 1u);
            EXPECT_EQ(sockets.count(), linksBefore + 7);
        }
        display = std::make_shared<testing::RecordingDisplay>();
        voidPayment->setApplicationDisplayListener(display);
        log->clear();
    }
}

// A session whose link ends before its result, without a reconnect to
// follow (a refused handshake, a close by the server) or by the server's
// END, fails once, on the main loop; after a result the link's end adds
// nothing.
TEST_F(OperationOutcomeTest, ALinkThatEndsBeforeTheResultFailsOnce) {
    const std::string cpf = R"({"error":{"message":"recusado"}})";
    const std::string cpfMessage = "CPF0000" + std::to_string(cpf.size()) + cpf;
    const struct {
        const char* name;
        std::vector<std::string> server;  // messages before the link ends
        bool refusedHandshake;
        std::vector<std::string> calls;
    } cases[] = {
        {"handshake refused", {}, true, {"pixPaymentFailed"}},
        {"closed by the server before any result", {}, false, {"pixPaymentFailed"}},
        {"closed by the server after the result", {cpfMessage}, false, {"pixPaymentFailed"}},
        {"ended by the server before any result", {"END"}, false, {"pixPaymentFailed"}},
    };
    select();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto payments = std::make_shared<testing::RecordingPayment>();
        payment->setTerminalPaymentListener(payments);
        const std::size_t linksBefore = sockets.count();
        payment->chargepix(10.0, "m", "s", "k", std::nullopt);
        ASSERT_TRUE(sockets.waitForClients(linksBefore + 1, 10s));
        const auto link = sockets.last();
        ASSERT_TRUE(link->waitForSent(1, 10s));
        log->clear();
        if (c.refusedHandshake) {
            const auto refused = tools::FakeWebSocketClient::handshakeRefused(403);
            link->deliverError(refused);
            link->deliverEnd(refused);
        } else {
            link->deliverOpen();
            for (const auto& message : c.server) {
                link->deliverServerText(message);
            }
            link->deliverClose(4000);
        }
        ASSERT_TRUE(platform::RunLoop::main().runUntil(
            [&] { return log->hasMessage("Websocket end"); }, 10s));
        platform::RunLoop::main().runDue();
        EXPECT_EQ(payments->names(), c.calls);
        if (!c.calls.empty() && c.server != std::vector<std::string>{cpfMessage}) {
            EXPECT_EQ(payments->calls()[0].value, c.server.empty()
                                                      ? MessageHandler::CONNECTION_ERROR
                                                      : MessageHandler::SESSION_ENDED_ERROR);
            EXPECT_EQ(payments->calls()[0].thread, std::this_thread::get_id());
        }
    }
}

}  // namespace
}  // namespace morvane
