// One outcome per operation, whatever comes after it: a card charge over
// the simulated pinpad (accessory transport, pseudo-terminal) and scripted
// WebSocket links, whose first outcome (a cancel, a decline, a reverted
// sale, an unreadable text) is followed by a lost link, an approval or a
// decline; a cancel during the set-up; the give-up after the reconnects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiFixture.h"
#include "PinpadChargeFixture.h"
#include "demo_host/SalePinpadScript.h"
#include "demo_host/SaleServerScript.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/FakeWebSocketClient.h"
#include "morvane/engine/ConfirmationOutbox.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/engine/OperationErrors.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/settings/KeyValueStore.h"
#include "morvane/support/UserDefaultsUtils.h"
#include "morvane/terminal/DevicesManager.h"
#include "terminal/PinpadTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tools::FakeWebSocketClient;
using tools::SalePinpadScript;
using tools::SaleServerScript;

const std::vector<std::string> kOutcomes = {"paymentSuccessful", "paymentFailed", "paymentAborted"};

class OneOutcomeTest : public testing::PinpadChargeFixture {
  protected:
    void SetUp() override {
        PinpadChargeFixture::SetUp();
        watching = std::make_shared<testing::PauseWatching<tools::PinpadFakeClock>>(*pinpad);
        clock = watching;
        platform::Clock::setShared(clock);
    }

    std::size_t outcomes() const {
        std::size_t n = 0;
        for (const auto& name : kOutcomes) {
            n += listener->count(name);
        }
        return n;
    }

    // After a cancel that answered a polled command as cancelled (the answer
    // at `sent` on `link`): a second on, the pinpad was polled no more,
    // nothing more was sent, and the cancel is the one outcome.
    void expectPolledNoMore(const FakeWebSocketClient& link, std::size_t sent) {
        logs->clear();
        clock->advance(1s);
        pumpUntil([] { return false; }, 100ms);
        EXPECT_FALSE(logs->contains("Wait For Terminal Response")) << "polled after the cancel";
        EXPECT_EQ(link.sent().size(), sent + 1);
        EXPECT_EQ(outcomes(), 1u);
    }

    // Drops `link` on a thread of its own, as its worker reports it; a
    // reconnect's 1 s pause is ended on the fake clock.
    void dropOnWorker(const std::shared_ptr<FakeWebSocketClient>& link, bool pauses) {
        const int before = watching->pauses();
        std::thread worker([link] { link->drop(); });
        if (pauses) {
            EXPECT_TRUE(watching->waitForPause(before, 10s));
            clock->advance(1s);
        }
        worker.join();
    }

    // A confirm an earlier sale left held, which the next charge carries.
    static json heldConfirm() {
        return {{"status", 0},    {"d", "0123456789"},      {"tid", "t-held"},
                {"mid", "mkt-1"}, {"sellerId", "seller-1"}, {"action", "confirm"}};
    }

    // Starts the host's cancel on a thread of its own at the first log line
    // whose message begins with `prefix` (a window of the kit held open),
    // and holds that line until the cancel has returned or waits for the
    // set-up step the line is part of. join() waits for the cancel.
    void cancelAtLine(const std::string& prefix) {
        logs->setHook([this, prefix, fired = std::make_shared<std::atomic<bool>>(false)](
                          const std::string& message) {
            if (message.rfind(prefix, 0) != 0 || fired->exchange(true)) {
                return;
            }
            std::lock_guard lock(cancelMutex);
            cancel = std::async(std::launch::async, [this] { payment->requestCancel(); });
            for (int i = 0; i < 1000; ++i) {
                if (cancel.wait_for(10ms) == std::future_status::ready ||
                    logs->contains("Cancel waits for the set-up's step")) {
                    break;
                }
            }
        });
    }
    // The cancel cancelAtLine started has returned (false: none started).
    bool joinCancel() {
        logs->setHook({});
        std::lock_guard lock(cancelMutex);
        if (!cancel.valid()) {
            return false;
        }
        cancel.wait();
        return true;
    }

    // The records the kit posts itself.
    static json listed() {
        return UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertListKey)
            .value_or(json::array());
    }

    // Advances the kit's clock 10 s at a time until `count` requests were
    // sent (at most `periods` times).
    bool ticksUntilRequests(std::size_t count, int periods = 3) {
        for (int i = 0; i < periods; ++i) {
            clock->advance(10s);
            if (pumpUntil([&] { return http->requests().size() >= count; }, 500ms)) {
                return true;
            }
        }
        return false;
    }

    // What the server sends, by name.
    static std::string message(const std::string& name) {
        if (name == "FPS") {
            return approval();
        }
        if (name == "FPF") {
            return decline();
        }
        return name;
    }

    std::shared_ptr<testing::PauseWatching<tools::PinpadFakeClock>> watching;
    std::mutex cancelMutex;
    std::future<void> cancel;
};

// After the charge's first outcome nothing else reaches the listener or the
// pinpad: a lost link neither reconnects nor resends the opening message, a
// decline is dropped, and an approval of a sale the host was not told of is
// reverted with the provider without FNC, never confirmed, with nothing sent
// to the server for it; the approval of the sale already reverted changes
// nothing.
TEST_F(OneOutcomeTest, NothingFollowsTheFirstOutcome) {
    const struct {
        const char* name;
        const char* call;
    } firsts[] = {
        {"cancel", "paymentAborted"},
        {"declined by the server", "paymentFailed"},
        {"reverted by the kit", "paymentFailed"},
        {"unreadable display text", "paymentFailed"},
    };
    for (const auto& first : firsts) {
        for (const std::string then : {"drop", "FPS", "FPF"}) {
            SCOPED_TRACE(std::string(first.name) + ", then " + then);
            listener = std::make_shared<testing::RecordingPayment>();
            payment->setTerminalPaymentListener(listener);
            SalePinpadScript::install(*pinpad, tools::SaleScenario::Approved);
            const auto link = startCharge();
            ASSERT_TRUE(link);
            const std::string name = first.name;
            if (name == "cancel") {
                payment->requestCancel();
            } else if (name == "declined by the server") {
                link->deliverServerText(message("FPF"));
            } else if (name == "reverted by the kit") {
                pinpad->answer("FNC", SalePinpadScript::completionAnswer(false));
                link->deliverServerText(message("FPS"));
            } else {
                link->deliverServerText("DSAxx");
            }
            ASSERT_TRUE(pumpUntil([&] { return outcomes() > 0; }));
            ASSERT_EQ(listener->count(first.call), 1u);
            ASSERT_TRUE(pinpad->waitUntilQuiet());
            pumpUntil([] { return false; }, 50ms);
            const std::size_t links = sockets.count();
            const std::size_t sent = link->sent().size();
            const std::size_t requests = http->requests().size();
            display->clear();

            if (then == "drop") {
                dropOnWorker(link, false);
                pumpUntil([&] { return display->count("Erro de conexão") > 0; });
                pumpUntil([] { return false; }, 50ms);
                EXPECT_EQ(sockets.count(), links) << "no reconnect";
                EXPECT_EQ(display->count("Reconectando 1"), 0u);
            } else {
                // The pinpad would approve this time: the guard decides.
                pinpad->answer("FNC", SalePinpadScript::completionAnswer(true));
                pinpad->clearRecords();
                link->deliverServerText(message(then));
                ASSERT_TRUE(pinpad->waitUntilQuiet());
                pumpUntil([] { return false; }, 100ms);
                EXPECT_TRUE(pinpad->records().commands.empty()) << "the pinpad is left alone";
                if (then == "FPS" && name == "reverted by the kit") {
                    EXPECT_EQ(http->requests().size(), requests) << "reverted once";
                } else if (then == "FPS") {
                    ASSERT_TRUE(pumpUntil([&] { return http->requests().size() > requests; }));
                    const auto request = http->requests().back();
                    EXPECT_EQ(json::parse(request.body)["action"], "revert");
                    // Nothing was sent for the result: its completion never
                    // reached the server.
                    for (std::size_t i = sent; i < link->sent().size(); ++i) {
                        EXPECT_EQ(link->sent()[i].text().find(
                                      SalePinpadScript::completionOutput(true) + "||"),
                                  std::string::npos);
                    }
                    const auto record = UserDefaultsUtils::get(
                        UserDefaultsUtils::transactionPendingConfirmRevertKey);
                    EXPECT_FALSE(record && (*record)["action"] == "confirm");
                }
                link->deliverServerText("END");
                pumpUntil([&] { return link->isClosed(); });
            }
            EXPECT_EQ(outcomes(), 1u) << listener->names().size();
            EXPECT_EQ(listener->count(first.call), 1u);
            for (const auto& request : http->requests()) {
                EXPECT_NE(json::parse(request.body)["action"], "confirm");
            }
        }
    }
}

// A cancel while the charge is being set up (here: before its first text, or
// while that text is shown) ends that charge: it gets no server session, and
// paymentAborted is its one outcome; on an object that ran a charge before,
// the earlier session is left alone.
TEST_F(OneOutcomeTest, ACancelDuringTheSetUpEndsThatCharge) {
    for (const bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "a reused object" : "the object's first charge");
        replacePaymentAndListener();
        std::shared_ptr<FakeWebSocketClient> earlier;
        if (reused) {
            earlier = startCharge();
            ASSERT_TRUE(earlier);
            earlier->deliverServerText(message("FPF"));
            earlier->deliverServerText("END");
            ASSERT_TRUE(pumpUntil([&] { return earlier->isClosed(); }));
        }
        const std::size_t callsBefore = listener->calls().size();
        const std::size_t links = sockets.count();
        // The set-up waits at its first text until the host's cancel has
        // returned.
        std::promise<void> cancelled;
        auto cancelledFuture = cancelled.get_future().share();
        display->onShow = [cancelledFuture](const std::string& text, TerminalMessageType) {
            if (text == "Conectando ao terminal. Aguarde.") {
                cancelledFuture.wait_for(10s);
            }
        };
        pinpad->clearRecords();
        logs->clear();
        payment->charge(10.0, PaymentType::option1, 1, "mkt-1", "seller-1", "pk_marker");
        payment->requestCancel();
        cancelled.set_value();
        ASSERT_EQ(listener->calls().size(), callsBefore + 1);
        EXPECT_EQ(listener->calls().back().name, "paymentAborted");
        // The set-up stops at its next step: its start, when it had not
        // begun yet, or its pinpad session.
        ASSERT_TRUE(logs->waitForAny(
            {"Charge ended before its set-up", "Charge ended before its pinpad session"}));
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        display->onShow = nullptr;
        pumpUntil([] { return false; }, 50ms);
        EXPECT_EQ(sockets.count(), links) << "no session for the cancelled charge";
        EXPECT_EQ(listener->calls().size(), callsBefore + 1);
        if (earlier) {
            EXPECT_EQ(listener->count("paymentFailed"), 1u);
        }
    }
}

// The six reconnects of a charge whose link keeps dropping, then the last
// drop: one failure, after the link's pinpad clean-up, on the main loop.
// A host that charges again from inside that call gets its pinpad session
// opened undisturbed; a cancel racing the give-up gives one call.
TEST_F(OneOutcomeTest, TheGiveUpComesOnceAfterThePinpadCleanUp) {
    for (const char* host : {"retries from inside the failure", "cancels at the last drop"}) {
        SCOPED_TRACE(host);
        const bool retries = std::string(host).rfind("retries", 0) == 0;
        listener = std::make_shared<testing::RecordingPayment>();
        payment->setTerminalPaymentListener(listener);
        std::vector<std::string> commandsAtFailure;
        listener->onCall = [&](const std::string& name) {
            if (retries && name == "paymentFailed") {
                commandsAtFailure = pinpad->records().commands;
                payment->charge(10.0, PaymentType::option1, 1, "mkt-1", "seller-1", "pk_marker");
            }
        };
        const auto link = startCharge();
        ASSERT_TRUE(link);
        for (int attempt = 1; attempt <= 6; ++attempt) {
            dropOnWorker(sockets.last(), true);
            sockets.last()->deliverOpen();
        }
        EXPECT_EQ(outcomes(), 0u);
        const std::size_t links = sockets.count();
        pinpad->clearRecords();
        if (retries) {
            dropOnWorker(sockets.last(), false);
            ASSERT_TRUE(pumpUntil([&] { return outcomes() > 0; }));
            ASSERT_EQ(listener->count("paymentFailed"), 1u);
            EXPECT_EQ(listener->first("paymentFailed")->value, OperationErrors::CONNECTION_ERROR);
            EXPECT_EQ(listener->first("paymentFailed")->thread, std::this_thread::get_id());
            EXPECT_NE(std::find(commandsAtFailure.begin(), commandsAtFailure.end(),
                                "CLO015Erro de conexao"),
                      commandsAtFailure.end())
                << "the pinpad clean-up comes first";
            // The new charge's pinpad session and opening message.
            ASSERT_TRUE(sockets.waitForClients(links + 1, 10s));
            ASSERT_TRUE(sockets.last()->waitForSent(1, 10s));
            const auto commands = pinpad->records().commands;
            const auto open = std::find(commands.begin(), commands.end(), "OPN");
            ASSERT_NE(open, commands.end());
            EXPECT_EQ(std::find(open, commands.end(), "CLO015Erro de conexao"), commands.end());
            EXPECT_EQ(toString(sockets.last()->sent()[0].bytes).substr(0, 3), "CHR");
            listener->onCall = nullptr;
            sockets.last()->deliverOpen();
            // The new charge's own outcome: its session ends without a
            // result.
            sockets.last()->deliverServerText("END");
            pumpUntil([&] { return sockets.last()->isClosed(); });
            ASSERT_EQ(listener->count("paymentFailed"), 2u);
            EXPECT_EQ(listener->calls().back().value, OperationErrors::SESSION_ENDED_ERROR);
            EXPECT_EQ(outcomes(), 2u);
        } else {
            std::thread cancel([&] { payment->requestCancel(); });
            dropOnWorker(sockets.last(), false);
            cancel.join();
            ASSERT_TRUE(pumpUntil([&] { return outcomes() > 0; }));
            pumpUntil([] { return false; }, 50ms);
            EXPECT_EQ(outcomes(), 1u);
        }
    }
}

// A charge that loses its link while no pinpad is listed cannot show its
// reconnect: the session is given up, once.
TEST_F(OneOutcomeTest, AReconnectWithoutAPinpadGivesUpOnce) {
    const auto link = startCharge();
    ASSERT_TRUE(link);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    unplug();
    dropOnWorker(link, false);
    ASSERT_TRUE(pumpUntil([&] { return outcomes() > 0; }));
    pumpUntil([] { return false; }, 50ms);
    EXPECT_EQ(display->count("Reconectando 1"), 1u);
    ASSERT_EQ(listener->count("paymentFailed"), 1u);
    EXPECT_EQ(listener->first("paymentFailed")->value, OperationErrors::CONNECTION_ERROR);
    EXPECT_EQ(outcomes(), 1u);
}

// A pinpad that goes away between the set-up's check and the opening of its
// pinpad session: the charge fails once, with no server session, instead of
// leaving the host waiting.
TEST_F(OneOutcomeTest, APinpadGoneBeforeItsSessionOpensFailsTheChargeOnce) {
    // Unplugs the pinpad as the set-up starts opening its session.
    struct Unplugging : LogInterceptorProtocolo {
        std::function<void(const std::string&)> onLine;
        void dump(const std::string& line) override { onLine(line); }
    };
    auto interceptor = std::make_shared<Unplugging>();
    interceptor->onLine = [this](const std::string& line) {
        logs->dump(line);
        if (line.find("Message: Open terminal Channel") != std::string::npos) {
            unplug();
        }
    };
    PLog::setInterceptor(interceptor);
    payment->charge(10.0, PaymentType::option1, 1, "mkt-1", "seller-1", "pk_marker");
    ASSERT_TRUE(listener->waitForCall("paymentFailed"));
    PLog::setInterceptor(logs);
    EXPECT_EQ(listener->first("paymentFailed")->value, PeluTerminalPayment::NO_PINPAD_ERROR);
    EXPECT_TRUE(logs->contains("Charge not started: the pinpad session did not open"));
    EXPECT_EQ(sockets.count(), 0u);
    EXPECT_EQ(listener->calls().size(), 1u);
}

// A PIX payment the server reports after the host's cancel is made all the
// same: pixPaymentSuccessful, once.
TEST_F(OneOutcomeTest, APixPaymentAfterACancelIsReportedOnce) {
    const std::size_t before = sockets.count();
    payment->chargepix(10.0, "mkt-1", "seller-1", "pk_marker", std::nullopt);
    ASSERT_TRUE(sockets.waitForClients(before + 1, 10s));
    const auto link = sockets.last();
    ASSERT_TRUE(link->waitForSent(1, 10s));
    link->deliverOpen();
    payment->requestCancel();
    ASSERT_EQ(listener->count("paymentAborted"), 1u);
    const std::string paid = SaleServerScript::withJson("CPS", SaleServerScript::pixPaidJson(1000));
    link->deliverServerText(paid);
    link->deliverServerText(paid);
    link->deliverServerText("END");
    ASSERT_TRUE(pumpUntil([&] { return link->isClosed(); }));
    EXPECT_EQ(listener->count("pixPaymentSuccessful"), 1u);
    EXPECT_EQ(listener->calls().size(), 2u);
}

// After the host's cancel the server's pinpad commands reach the pinpad no
// more: each is answered as cancelled (13). Its late approval is reverted
// without asking the pinpad to complete it, and the pinpad keeps the
// cancel's close as its last text, also at the END.
TEST_F(OneOutcomeTest, AfterACancelTheServerReachesThePinpadNoMore) {
    const auto link = startCharge();
    ASSERT_TRUE(link);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    payment->requestCancel();
    ASSERT_EQ(listener->count("paymentAborted"), 1u);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    pinpad->clearRecords();
    display->clear();
    const std::size_t sent = link->sent().size();

    link->deliverServerText(SaleServerScript::cardReadCommand(1000));
    link->deliverServerText(SaleServerScript::chipCommand(1000));
    ASSERT_TRUE(pumpUntil([&] { return link->sent().size() >= sent + 2; }));
    EXPECT_EQ(link->sent()[sent].bytes, Bytes{13});
    EXPECT_EQ(link->sent()[sent + 1].bytes, Bytes{13});

    link->deliverServerText(message("FPS"));
    ASSERT_TRUE(pumpUntil([&] { return !http->requests().empty(); }));
    EXPECT_EQ(json::parse(http->requests().back().body),
              (json{{"d", "000000000"}, {"action", "revert"}}));
    link->deliverServerText("END");
    ASSERT_TRUE(pumpUntil([&] { return link->isClosed(); }));
    ASSERT_TRUE(pinpad->waitUntilQuiet());

    EXPECT_TRUE(pinpad->records().commands.empty()) << pinpad->records().commands.front();
    EXPECT_EQ(link->sent().size(), sent + 3) << "the two answers and the END's";
    EXPECT_EQ(display->count("Insira ou Passe o Cartão"), 0u);
    EXPECT_EQ(display->count("Processando..."), 0u);
    EXPECT_EQ(display->count("TRANSAÇÃO CANCELADA"), 0u);
    EXPECT_EQ(outcomes(), 1u);
}

// A late approval after a cancel is reverted; when the provider refuses the
// revert and the link drops before the END, the revert stays the kit's to
// post: the next charge sends no completion ahead of its message, its END
// leaves the revert listed, and the timer posts it until it is accepted.
// The same after a restart: the next charge arms the timer again.
TEST_F(OneOutcomeTest, ARefusedRevertIsPostedUntilAcceptedAndNeverSentAsACompletion) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "across a restart" : "in one process");
        listener = std::make_shared<testing::RecordingPayment>();
        payment->setTerminalPaymentListener(listener);
        http->script({tools::FakeHttpClient::Answer::status(500)});
        const std::size_t posts = http->requests().size();
        const std::size_t refusals =
            logs->count("ConfirmRevertTransactionError -> isConfirm: false");
        const auto link = startCharge();
        ASSERT_TRUE(link);
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        payment->requestCancel();
        link->deliverServerText(message("FPS"));
        ASSERT_TRUE(pumpUntil([&] {
            return logs->count("ConfirmRevertTransactionError -> isConfirm: false") > refusals;
        }));
        ASSERT_EQ(listed().size(), 1u);
        const json revert = listed()[0];
        EXPECT_EQ(revert["action"], "revert");
        EXPECT_EQ(revert["d"], "000000000");
        dropOnWorker(link, false);
        ASSERT_TRUE(pumpUntil([&] { return display->count("Erro de conexão") > 0; }));

        if (restart) {
            // The process ends before its timer fires: its timers and counter
            // go; the new one reads the same data folder.
            ConfirmationOutbox::shared().reset();
            MessageHandler::resetCounterAsync();
            platform::KeyValueStore::setStandard(
                std::make_shared<platform::KeyValueStore>(data.file("defaults.json")));
            replacePayment();
        }

        const auto next = startCharge();
        ASSERT_TRUE(next);
        EXPECT_EQ(toString(next->sent()[0].bytes).substr(0, 3), "CHR") << "no completion ahead";
        next->deliverServerText("END");
        ASSERT_TRUE(pumpUntil([&] { return next->isClosed(); }));
        EXPECT_EQ(listed(), json::array({revert})) << "the next charge's END leaves it";

        if (restart) {
            EXPECT_TRUE(logs->contains("Confirmation records found: timer armed"));
        }
        ASSERT_TRUE(ticksUntilRequests(posts + 2));
        const auto again = http->requests()[posts + 1];
        EXPECT_EQ(json::parse(again.body), (json{{"d", "000000000"}, {"action", "revert"}}));
        EXPECT_NE(again.url.find("/transactions/" + revert["tid"].get<std::string>()),
                  std::string::npos);
        ASSERT_TRUE(pumpUntil([&] { return listed().empty(); }));
        EXPECT_EQ(listener->count("paymentAborted"), 1u);
        // The next charge's own outcome: ended without a result.
        EXPECT_EQ(listener->count("paymentFailed"), 1u);
        EXPECT_EQ(outcomes(), 2u);
    }
}

// An approved sale whose link drops before "END" holds its confirm for the
// outbox's next tick. Charges that end before their opening message (one
// cancelled in its set-up, one without a pinpad) leave it there: it is
// posted within 20 s all the same.
TEST_F(OneOutcomeTest, AnApprovedSalesConfirmIsPostedWhateverTheNextChargesDo) {
    const auto link = startCharge();
    ASSERT_TRUE(link);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    link->deliverServerText(message("FPS"));
    ASSERT_TRUE(pumpUntil([&] { return listener->count("paymentSuccessful") == 1; }));
    dropOnWorker(link, false);
    ASSERT_TRUE(pumpUntil([&] { return display->count("Erro de conexão") > 0; }));
    const auto held = UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ((*held)["action"], "confirm");
    EXPECT_TRUE(http->requests().empty());

    // A charge cancelled at once, then one whose pinpad is gone.
    const std::size_t links = sockets.count();
    payment->charge(10.0, PaymentType::option1, 1, "mkt-1", "seller-1", "pk_marker");
    payment->requestCancel();
    ASSERT_TRUE(pumpUntil([&] { return outcomes() == 2; }));
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    unplug();
    payment->charge(10.0, PaymentType::option1, 1, "mkt-1", "seller-1", "pk_marker");
    ASSERT_TRUE(pumpUntil([&] { return outcomes() == 3; }));
    EXPECT_EQ(sockets.count(), links) << "neither charge reached its opening message";

    ASSERT_TRUE(ticksUntilRequests(1, 2));
    const auto posted = http->requests()[0];
    EXPECT_EQ(json::parse(posted.body), (json{{"d", (*held)["d"]}, {"action", "confirm"}}));
    EXPECT_NE(posted.url.find("/transactions/" + (*held)["tid"].get<std::string>()),
              std::string::npos);
    ASSERT_TRUE(pumpUntil([&] {
        return !UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey);
    }));
}

// A sale's records carry the ids of its own charge call, whatever a later
// call stored: the late approval of a cancelled sale is reverted under that
// sale's marketplace and seller after the host charged for another seller.
TEST_F(OneOutcomeTest, ALateApprovalIsRevertedUnderItsOwnSalesIds) {
    const auto link = startCharge();
    ASSERT_TRUE(link);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    payment->requestCancel();
    ASSERT_EQ(listener->count("paymentAborted"), 1u);

    // The host's next sale, for another seller, cancelled in its set-up.
    auto next = std::make_shared<testing::TestPayment>();
    next->setTerminalPaymentListener(std::make_shared<testing::RecordingPayment>());
    next->charge(10.0, PaymentType::option1, 1, "mkt-2", "seller-2", "pk_marker");
    next->requestCancel();
    ASSERT_EQ(UserDefaultsUtils::get(UserDefaultsUtils::sellerIdKey), json("seller-2"));

    link->deliverServerText(message("FPS"));
    ASSERT_TRUE(pumpUntil([&] { return !http->requests().empty(); }));
    const auto revert = http->requests().front();
    EXPECT_NE(revert.url.find("/marketplaces/mkt-1/sellers/seller-1/transactions/"),
              std::string::npos)
        << revert.url;
    EXPECT_EQ(json::parse(revert.body)["action"], "revert");
    ASSERT_TRUE(pinpad->waitUntilQuiet());
}

// A held confirm is either carried ahead of the next charge's opening
// message or posted by the outbox's timer, never both: a tick that comes
// while the charge's set-up shows "Sincronizando..." finds it taken.
TEST_F(OneOutcomeTest, AConfirmIsCarriedOrPostedNeverBoth) {
    UserDefaultsUtils::set(heldConfirm(), UserDefaultsUtils::transactionPendingConfirmRevertKey);
    http->script({tools::FakeHttpClient::Answer::status(200)});
    std::mutex mutex;
    std::condition_variable changed;
    bool synchronising = false;
    bool release = false;
    display->onShow = [&](const std::string& text, TerminalMessageType) {
        if (text != "Sincronizando...") {
            return;
        }
        std::unique_lock lock(mutex);
        synchronising = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return release; });
    };
    const std::size_t before = sockets.count();
    payment->charge(10.0, PaymentType::option1, 1, "mkt-1", "seller-1", "pk_marker");
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard lock(mutex);
        return synchronising;
    }));
    // The outbox's tick, while the set-up shows the text.
    clock->advance(10s);
    pumpUntil([&] { return !http->requests().empty(); }, 300ms);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(sockets.waitForClients(before + 1, 10s));
    const auto link = sockets.last();
    ASSERT_TRUE(link->waitForSent(1, 10s));
    display->onShow = nullptr;
    const Bytes opening = link->sent().front().bytes;
    const bool carried = opening.size() > 4 && opening[0] == 0x16 &&
                         std::string(opening.begin() + 1, opening.begin() + 4) == "FNC";
    const std::size_t posted = http->requests().size();
    EXPECT_EQ(posted + (carried ? 1 : 0), 1u) << "posted " << posted << ", carried " << carried;
    EXPECT_TRUE(carried) << "taken by the charge before its text";
}

// A cancel between two steps of the set-up (here right before it would show
// "Sincronizando...", started from a log line) ends the charge there: the
// text is not shown after paymentAborted, and nothing reaches the server.
TEST_F(OneOutcomeTest, NothingIsShownAfterACancelInTheSetUp) {
    UserDefaultsUtils::set(heldConfirm(), UserDefaultsUtils::transactionPendingConfirmRevertKey);
    cancelAtLine("Fnc string:");
    const std::size_t links = sockets.count();
    payment->charge(10.0, PaymentType::option1, 1, "mkt-1", "seller-1", "pk_marker");
    ASSERT_TRUE(pumpUntil([&] {
        return outcomes() == 1 && logs->contains("Charge ended before its opening message");
    }));
    ASSERT_TRUE(joinCancel());
    EXPECT_EQ(listener->count("paymentAborted"), 1u);
    EXPECT_EQ(display->count("Sincronizando..."), 0u);
    ASSERT_EQ(sockets.count(), links + 1);
    EXPECT_TRUE(sockets.last()->sent().empty());
    // The confirm it took is the outbox's again.
    EXPECT_EQ(ConfirmationOutbox::shared().confirmToCarry(), heldConfirm());
}

// A PIX charge's set-up reaches the server as a card charge's does: a cancel
// that comes while the opening message is on its way (started from its log
// line) lets it leave first, and nothing goes after paymentAborted.
TEST_F(OneOutcomeTest, NothingOfAPixChargeLeavesAfterItsCancel) {
    class AbortProbe : public testing::RecordingPayment {
      public:
        explicit AbortProbe(tools::FakeWebSocketFactory& sockets) : sockets_(sockets) {}
        void paymentAborted() override {
            const auto link = sockets_.last();
            sentAtAbort = link ? link->sent().size() : 0;
            RecordingPayment::paymentAborted();
        }
        std::atomic<std::size_t> sentAtAbort{99};

      private:
        tools::FakeWebSocketFactory& sockets_;
    };
    const auto probe = std::make_shared<AbortProbe>(sockets);
    payment->setTerminalPaymentListener(probe);
    cancelAtLine("Command PIX: ");
    const std::size_t links = sockets.count();
    payment->chargepix(10.0, "mkt-1", "seller-1", "pk_marker", std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return probe->count("paymentAborted") == 1; }));
    ASSERT_TRUE(joinCancel());
    ASSERT_EQ(sockets.count(), links + 1);
    const auto link = sockets.last();
    pumpUntil([] { return false; }, 50ms);
    EXPECT_EQ(probe->sentAtAbort.load(), link->sent().size()) << "sent after the cancel";
    EXPECT_EQ(probe->names(), std::vector<std::string>{"paymentAborted"});
}

// After the host's cancel nothing its server still sends reaches the host:
// a PIX charge cancelled as its opening message leaves is shown no payment
// code (one the customer could pay) and no text; a card charge's host is
// asked for no card data. The server's messages are answered as before, and
// the session's own end text comes once, last.
TEST_F(OneOutcomeTest, NothingTheServerSendsReachesTheHostAfterItsCancel) {
    const auto cardData = std::make_shared<testing::RecordingCardData>();
    payment->setExtraCardInformationListener(cardData);
    for (const bool pix : {true, false}) {
        SCOPED_TRACE(pix ? "a PIX charge" : "a card charge");
        listener = std::make_shared<testing::RecordingPayment>();
        payment->setTerminalPaymentListener(listener);
        std::shared_ptr<FakeWebSocketClient> link;
        if (pix) {
            cancelAtLine("Command PIX: ");
            const std::size_t links = sockets.count();
            payment->chargepix(10.0, "mkt-1", "seller-1", "pk_marker", std::nullopt);
            ASSERT_TRUE(pumpUntil([&] { return listener->count("paymentAborted") == 1; }));
            ASSERT_TRUE(joinCancel());
            ASSERT_EQ(sockets.count(), links + 1);
            link = sockets.last();
            ASSERT_TRUE(link->waitForSent(1, 10s));
            link->deliverOpen();
        } else {
            link = startCharge();
            ASSERT_TRUE(link);
            ASSERT_TRUE(pinpad->waitUntilQuiet());
            payment->requestCancel();
            ASSERT_EQ(listener->count("paymentAborted"), 1u);
        }
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        pumpUntil([] { return false; }, 50ms);
        display->clear();
        const std::size_t sent = link->sent().size();
        for (const char* text : {"QRC004ABCD", "QRCXYZ", "DSA005HELLO009", "DSB003ABC001XYZ", "OPN",
                                 "CSR", "ECL", "ECC", "ECE", "END"}) {
            link->deliverServerText(text);
        }
        ASSERT_TRUE(pumpUntil([&] { return link->isClosed(); }));
        pumpUntil([&] { return display->count("CONEXÃO LIBERADA") > 0; });

        EXPECT_EQ(display->texts(), std::vector<std::string>{"CONEXÃO LIBERADA"});
        EXPECT_EQ(listener->names(), std::vector<std::string>{"paymentAborted"});
        EXPECT_TRUE(cardData->requests().empty());
        // DSA, DSB, OPN, CSR and END: 0 each; the payment codes and the
        // card-data requests get none.
        ASSERT_EQ(link->sent().size(), sent + 5);
        for (std::size_t i = sent; i < link->sent().size(); ++i) {
            EXPECT_EQ(link->sent()[i].bytes, Bytes{0});
        }
    }
}

// A cancel while the pinpad runs a polled command (the card read): the
// cancel's CAN ends it there, so its server hears it was cancelled (13) and
// the pinpad is polled no more.
TEST_F(OneOutcomeTest, ACancelDuringAPolledCommandAnswersItCancelled) {
    const auto link = startCharge();
    ASSERT_TRUE(link);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    pinpad->failNext(tools::PinpadSimulator::Fault::Silence);
    const std::size_t sent = link->sent().size();
    link->deliverServerText(SaleServerScript::cardReadCommand(1000));
    ASSERT_TRUE(pumpUntil([&] { return logs->contains("Wait For Terminal Response"); }));
    payment->requestCancel();
    ASSERT_EQ(listener->count("paymentAborted"), 1u);
    ASSERT_TRUE(pumpUntil([&] { return link->sent().size() > sent; }));
    EXPECT_EQ(link->sent()[sent].bytes, Bytes{13});
    expectPolledNoMore(*link, sent);
}

// A cancel that comes while a tick of that poll reads the pinpad (held there
// by the fake time) cuts the read short: the server hears, as between two
// ticks, that the command was cancelled (13), and the pinpad is polled no
// more.
TEST_F(OneOutcomeTest, ACancelDuringAPollsReadAnswersItCancelled) {
    const auto link = startCharge();
    ASSERT_TRUE(link);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    pinpad->failNext(tools::PinpadSimulator::Fault::Silence);
    const std::size_t sent = link->sent().size();
    link->deliverServerText(SaleServerScript::cardReadCommand(1000));
    // The card read has gone out; its poll's first tick is 0.1 s away.
    ASSERT_TRUE(pumpUntil(
        [&] { return logs->contains("Sending pinpad response to server. pinpad response 0"); }));
    clock->holdAt(clock->steadyNow() + 500ms);
    std::thread canceller([&] {
        if (clock->waitUntilHeld(10s)) {
            payment->requestCancel();
        }
    });
    const bool answered = pumpUntil([&] { return link->sent().size() > sent; });
    canceller.join();
    clock->holdAt(std::nullopt);
    ASSERT_TRUE(answered);
    EXPECT_EQ(logs->count("Wait For Terminal Response"), 1u);
    EXPECT_EQ(link->sent()[sent].bytes, Bytes{13});
    EXPECT_EQ(listener->count("paymentAborted"), 1u);
    expectPolledNoMore(*link, sent);
}

// A server that closes the link cleanly (1000) during the card read ends the
// session before its result: the pinpad is released (its close "Erro de
// conexao", the relay's poll stopped) before the one failure, so that a host
// charging again from inside it has the pinpad to itself.
TEST_F(OneOutcomeTest, ACleanCloseDuringTheCardReadReleasesThePinpadFirst) {
    const auto link = startCharge();
    ASSERT_TRUE(link);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    // The cardholder takes their time: the card read stays unanswered.
    pinpad->failNext(tools::PinpadSimulator::Fault::Silence);
    link->deliverServerText(SaleServerScript::cardReadCommand(1000));
    ASSERT_TRUE(pumpUntil([&] { return logs->count("Wait For Terminal Response") > 1; }));
    std::vector<std::string> commandsAtFailure;
    listener->onCall = [&](const std::string&) {
        pinpad->waitUntilQuiet();
        commandsAtFailure = pinpad->records().commands;
    };
    link->deliverClose(1000);
    ASSERT_TRUE(pumpUntil([&] { return outcomes() > 0; }));
    listener->onCall = nullptr;
    ASSERT_EQ(listener->count("paymentFailed"), 1u);
    EXPECT_EQ(listener->first("paymentFailed")->value, OperationErrors::CONNECTION_ERROR);
    ASSERT_FALSE(commandsAtFailure.empty());
    EXPECT_EQ(commandsAtFailure.back(), "CLO015Erro de conexao");
    EXPECT_EQ(display->shown().back().text, "Erro de conexão");
    const auto polls = logs->count("Wait For Terminal Response");
    pumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(logs->count("Wait For Terminal Response"), polls) << "the poll stopped";
}

// A reconnect that succeeds stands: the server goes on at once on the new
// link with the card read, and the replaced link's close, which comes later,
// neither closes the pinpad nor stops the card read's poll. The sale is
// approved.
TEST_F(OneOutcomeTest, AReconnectThatSucceedsStands) {
    const auto link = startCharge();
    ASSERT_TRUE(link);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    const int paused = watching->pauses();
    std::thread worker([link] { link->drop(); });
    // The worker has reconnected and resent, and pauses: the old link's
    // close comes once that pause is over.
    ASSERT_TRUE(watching->waitForPause(paused, 10s));
    const auto fresh = sockets.last();
    ASSERT_NE(fresh, link);
    fresh->deliverOpen();
    pinpad->clearRecords();
    display->clear();
    fresh->deliverServerText(SaleServerScript::cardReadCommand(1000));
    ASSERT_TRUE(pumpUntil([&] { return logs->count("Wait For Terminal Response") > 0; }));
    clock->advance(1s);
    worker.join();
    const std::size_t sent = fresh->sent().size();
    ASSERT_TRUE(pumpUntil([&] { return fresh->sent().size() > sent; }));
    EXPECT_EQ(fresh->sent()[sent].bytes.front(), 0) << "the card read answered";
    fresh->deliverServerText(SaleServerScript::chipCommand(1000));
    ASSERT_TRUE(pumpUntil([&] { return fresh->sent().size() > sent + 1; }));
    fresh->deliverServerText(message("FPS"));
    ASSERT_TRUE(pumpUntil([&] { return outcomes() > 0; }));
    EXPECT_EQ(listener->count("paymentSuccessful"), 1u);
    fresh->deliverServerText("END");
    ASSERT_TRUE(pumpUntil([&] { return fresh->isClosed(); }));
    EXPECT_EQ(display->count("Erro de conexão"), 0u);
    const auto commands = pinpad->records().commands;
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "CLO015Erro de conexao"), 0);
    EXPECT_EQ(outcomes(), 1u);
}

// A cancel that comes in the set-up's last steps (while the host shows
// "Terminal conectado. Aguarde...", or "Sincronizando..." for an earlier
// sale's confirm) ends the charge before the server hears of the sale: no
// opening message is sent.
TEST_F(OneOutcomeTest, ACancelInTheSetUpsLastStepSendsNoOpeningMessage) {
    for (const std::string at : {"Terminal conectado. Aguarde...", "Sincronizando..."}) {
        SCOPED_TRACE(at);
        listener = std::make_shared<testing::RecordingPayment>();
        payment->setTerminalPaymentListener(listener);
        if (at == "Sincronizando...") {
            UserDefaultsUtils::set(json{{"status", 0},
                                        {"d", "0123"},
                                        {"tid", "t-0"},
                                        {"mid", "m"},
                                        {"sellerId", "s"},
                                        {"action", "confirm"}},
                                   UserDefaultsUtils::transactionPendingConfirmRevertKey);
        }
        std::promise<void> shown;
        // The text is a step of the set-up: the cancel waits for it, and
        // paymentAborted follows it.
        display->onShow = [&](const std::string& text, TerminalMessageType) {
            if (text == at) {
                shown.set_value();
                EXPECT_TRUE(logs->waitFor("Cancel waits for the set-up's step"));
            }
        };
        const std::size_t links = sockets.count();
        logs->clear();
        payment->charge(10.0, PaymentType::option1, 1, "mkt-1", "seller-1", "pk_marker");
        ASSERT_EQ(shown.get_future().wait_for(10s), std::future_status::ready);
        payment->requestCancel();
        ASSERT_EQ(listener->count("paymentAborted"), 1u);
        ASSERT_TRUE(logs->waitFor("Charge ended before its opening message"));
        display->onShow = nullptr;
        ASSERT_EQ(sockets.count(), links + 1);
        EXPECT_TRUE(sockets.last()->sent().empty()) << "nothing reached the server";
        EXPECT_EQ(listener->calls().size(), 1u);
    }
}

// A session let go of while its reconnect waits for its turn (the object
// destroyed, or a new charge's session in its place) stops: the reconnect
// announces nothing, opens no link and resends nothing.
// A session its object lets go of during the card read closes its link
// (1000), so that the server waits on no reply; no listener hears of it.
TEST_F(OneOutcomeTest, AReleasedSessionClosesItsLink) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by a new charge" : "its object destroyed");
        replacePaymentAndListener();
        const auto link = startCharge();
        ASSERT_TRUE(link);
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        link->deliverServerText(SaleServerScript::cardReadCommand(1000));
        display->clear();
        if (replaced) {
            payment->charge(10.0, PaymentType::option1, 1, "mkt-1", "seller-1", "pk_marker");
            ASSERT_TRUE(pumpUntil([&] { return link->closeRequest().has_value(); }));
        } else {
            // Released before the destructor returns, or, when the charge's
            // set-up (which has just sent the opening message) has yet to
            // return, as it returns.
            payment.reset();
            ASSERT_TRUE(pumpUntil([&] { return link->closeRequest().has_value(); }));
        }
        ASSERT_TRUE(link->closeRequest().has_value());
        EXPECT_EQ(link->closeRequest()->code, 1000);
        link->deliverClose(1000, "Normal Closure");
        pumpUntil([] { return false; }, 50ms);
        EXPECT_EQ(display->count("Erro de conexão"), 0u);
        EXPECT_EQ(outcomes(), 0u);
        if (replaced) {
            const auto next = sockets.last();
            ASSERT_NE(next, link);
            ASSERT_TRUE(next->waitForSent(1, 10s));
            next->deliverOpen();
            next->deliverServerText("END");
            ASSERT_TRUE(pumpUntil([&] { return next->isClosed(); }));
        }
        ASSERT_TRUE(pinpad->waitUntilQuiet());
    }
}

// A host that lets go of its object from inside the outcome's call hears
// nothing more of that session: not the rest of the result's texts, nor the
// server's messages, nor the end text. The pinpad gets no card-removal
// prompt (it is the host's next operation's); the server's END, already on
// its way when the kit closed the link, still puts the pinpad back to idle,
// and an approved sale's confirm, kept before the call, is still posted.
// The session is freed once its link has ended.
TEST_F(OneOutcomeTest, ASessionReleasedInsideItsOutcomeHearsNothingMore) {
    const struct {
        const char* result;
        const char* call;
    } cases[] = {{"FPS", "paymentSuccessful"}, {"FPF", "paymentFailed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        replacePaymentAndListener();
        const auto link = startCharge();
        ASSERT_TRUE(link);
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        const std::weak_ptr<Connection> session = payment->conn();
        // The server's END leaves before the kit's close reaches it.
        link->setAnswersClose(false);
        std::optional<json> keptAtCall;
        std::size_t textsAtCall = 0;
        listener->onCall = [&](const std::string& name) {
            if (name == c.call) {
                keptAtCall =
                    UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey);
                textsAtCall = display->texts().size();
                payment.reset();
            }
        };
        pinpad->clearRecords();
        const std::size_t requests = http->requests().size();
        link->deliverServerText(message(c.result));
        ASSERT_TRUE(pumpUntil([&] { return link->closeRequest().has_value(); }));
        listener->onCall = nullptr;
        EXPECT_EQ(link->closeRequest()->code, 1000);
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        const auto shownSinceCall = [&] {
            const auto texts = display->texts();
            return std::vector<std::string>(
                texts.begin() + static_cast<std::ptrdiff_t>(std::min(textsAtCall, texts.size())),
                texts.end());
        };
        // The rest of the result's handling: no text, no prompt.
        EXPECT_EQ(shownSinceCall(), std::vector<std::string>{});
        for (const auto& command : pinpad->records().commands) {
            EXPECT_NE(command.substr(0, 3), "RMC");
        }
        const std::size_t sent = link->sent().size();
        link->deliverServerText("DSA005HELLO009");
        link->deliverServerText("END");
        EXPECT_TRUE(pumpUntil([&] {
            const auto commands = pinpad->records().commands;
            return !commands.empty() && commands.back() == "CLO000";
        })) << "the END closes the pinpad session";
        link->deliverClose(1000, "Normal Closure");
        EXPECT_TRUE(pumpUntil([&] { return session.expired(); }));
        ASSERT_TRUE(pinpad->waitUntilQuiet());

        EXPECT_EQ(listener->names(), std::vector<std::string>{c.call});
        EXPECT_EQ(shownSinceCall(), std::vector<std::string>{}) << "no text, no end text";
        EXPECT_EQ(link->sent().size(), sent) << "nothing answered";
        if (std::string(c.result) == "FPS") {
            ASSERT_TRUE(keptAtCall.has_value());
            EXPECT_EQ((*keptAtCall)["action"], "confirm");
            ASSERT_TRUE(ticksUntilRequests(requests + 1));
            const auto posted = json::parse(http->requests().back().body);
            EXPECT_EQ(posted["action"], "confirm");
            EXPECT_EQ(posted["d"], (*keptAtCall)["d"]);
        }
    }
}

// An END that comes while the host's cancel is closing the pinpad shows its
// end text once paymentAborted has returned: the end text is the session's
// last call, the outcome included.
TEST_F(OneOutcomeTest, TheEndTextWaitsForTheCancelsOutcome) {
    const auto link = startCharge();
    ASSERT_TRUE(link);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    // The pinpad holds the cancel's close until the END has been handled.
    const auto held = holdAnswerTo("CLO");
    std::atomic<std::size_t> abortedAtEndText{99};
    display->onShow = [&](const std::string& text, TerminalMessageType) {
        if (text == "CONEXÃO LIBERADA") {
            abortedAtEndText = listener->count("paymentAborted");
        }
    };
    auto cancel = std::async(std::launch::async, [this] { payment->requestCancel(); });
    if (!held->waitReached(10s)) {
        held->release();
        FAIL() << "the cancel's close did not reach the pinpad";
    }
    link->deliverServerText("END");
    const bool ended = pumpUntil([&] { return link->closeRequest().has_value(); });
    platform::RunLoop::main().runUntil([] { return false; }, 50ms);
    EXPECT_TRUE(ended);
    EXPECT_EQ(display->count("CONEXÃO LIBERADA"), 0u) << "shown during the cancel's close";
    held->release();
    ASSERT_EQ(cancel.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    ASSERT_TRUE(pumpUntil([&] { return display->count("CONEXÃO LIBERADA") == 1; }));
    display->onShow = nullptr;
    EXPECT_EQ(abortedAtEndText.load(), 1u);
    EXPECT_EQ(outcomes(), 1u);
    EXPECT_EQ(display->texts().back(), "CONEXÃO LIBERADA");
}

// The server's own abort ("CPA") is no cancel of the host's: the END that
// follows, or the link's close, puts the pinpad back to idle as after any
// other outcome.
TEST_F(OneOutcomeTest, AfterTheServersAbortThePinpadSessionIsClosed) {
    const struct {
        const char* name;
        std::function<void(FakeWebSocketClient&)> end;
        std::string close;
    } cases[] = {
        {"END", [](FakeWebSocketClient& link) { link.deliverServerText("END"); }, "CLO000"},
        {"a close", [](FakeWebSocketClient& link) { link.deliverClose(1000, "Normal Closure"); },
         "CLO015Erro de conexao"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replacePaymentAndListener();
        const auto link = startCharge();
        ASSERT_TRUE(link);
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        link->deliverServerText("CPA");
        ASSERT_TRUE(pumpUntil([&] { return listener->count("paymentAborted") == 1; }));
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        pinpad->clearRecords();
        c.end(*link);
        ASSERT_TRUE(pumpUntil([&] {
            const auto commands = pinpad->records().commands;
            return std::find(commands.begin(), commands.end(), c.close) != commands.end();
        }));
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        EXPECT_EQ(outcomes(), 1u);
    }
}

// A pinpad unplugged mid-sale: the host's cancel while the server waits
// ends the charge at once in paymentAborted, with nothing to close on the
// pinpad; the server's END later brings the end text and nothing else.
TEST_F(OneOutcomeTest, ACancelAfterAnUnplugEndsTheChargeAtOnce) {
    const auto link = startCharge();
    ASSERT_TRUE(link);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    pinpad->hangUp();
    // The kit finds the line's end at its next read: the server's next
    // command, which gets the answer of a pinpad gone.
    const std::size_t sent = link->sent().size();
    link->deliverServerText(SaleServerScript::cardReadCommand(1000));
    ASSERT_TRUE(pumpUntil([&] {
        return link->sent().size() > sent && !DevicesManager::shared().getSelectedDevice();
    }));
    EXPECT_EQ(outcomes(), 0u);

    payment->requestCancel();
    EXPECT_EQ(listener->count("paymentAborted"), 1u);
    link->deliverServerText("END");
    ASSERT_TRUE(pumpUntil([&] { return display->count("CONEXÃO LIBERADA") == 1; }));
    EXPECT_EQ(outcomes(), 1u);
}

TEST_F(OneOutcomeTest, AReleasedSessionReconnectsNoMore) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by a new charge" : "its object destroyed");
        const auto link = startCharge();
        ASSERT_TRUE(link);
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        // The first drop reconnects at once and pauses 1 s; the second,
        // on the new link, waits for that pause to end.
        std::atomic<int> workersDone{0};
        int paused = watching->pauses();
        std::thread first([link, &workersDone] {
            link->drop();
            ++workersDone;
        });
        ASSERT_TRUE(watching->waitForPause(paused, 10s));
        const auto second = sockets.last();
        second->deliverOpen();
        paused = watching->pauses();
        std::thread waiting([second, &workersDone] {
            second->drop();
            ++workersDone;
        });
        ASSERT_TRUE(watching->waitForPause(paused, 10s));

        std::size_t links = sockets.count();
        if (replaced) {
            payment->charge(10.0, PaymentType::option1, 1, "mkt-1", "seller-1", "pk_marker");
            ASSERT_TRUE(sockets.waitForClients(links + 1, 10s));
            ASSERT_TRUE(sockets.last()->waitForSent(1, 10s));
            links = sockets.count();
        } else {
            payment.reset();
        }
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        display->clear();
        pinpad->clearRecords();
        // The pauses end on the kit's clock (a reconnect that still ran
        // would pause once more).
        for (int round = 0; round < 10 && workersDone < 2; ++round) {
            clock->advance(1s);
            pumpUntil([&] { return workersDone == 2; }, 200ms);
        }
        first.join();
        waiting.join();
        pumpUntil([] { return false; }, 100ms);
        EXPECT_EQ(sockets.count(), links) << "no new link";
        EXPECT_EQ(display->count("Reconectando 2"), 0u);
        EXPECT_TRUE(pinpad->records().commands.empty());
        EXPECT_TRUE(logs->contains("No reconnect: the session was released"));
        if (!replaced) {
            replacePayment();
        } else {
            sockets.last()->deliverOpen();
            sockets.last()->deliverServerText("END");
            pumpUntil([&] { return sockets.last()->isClosed(); });
        }
    }
}

}  // namespace
}  // namespace morvane
