// The pinpad handed from one sale to the next, over the simulated pinpad
// (accessory transport, pseudo-terminal) and scripted WebSocket links: the
// host starts the next charge as soon as it hears the earlier one's outcome,
// and the earlier session's end (its END, its close-down, a late cancel)
// comes while the next charge opens the pinpad. The earlier session closes
// only its own pinpad session: the newer opening runs undisturbed. Two sales
// at once on one pinpad: the newer opening holds the pinpad, and the earlier
// session's pinpad commands are not sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ApiFixture.h"
#include "PinpadChargeFixture.h"
#include "demo_host/SalePinpadScript.h"
#include "demo_host/SaleServerScript.h"
#include "fakes/FakeWebSocketClient.h"
#include "terminal/PinpadTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using tools::FakeWebSocketClient;
using tools::SalePinpadScript;
using tools::SaleServerScript;

const std::vector<std::string> kOpening = {"OPN", "DSP013Conectando..."};

class PinpadSessionHandOverTest : public testing::PinpadChargeFixture {
  protected:
    // Lets what the kit still has under way (a relayed card-removal text and
    // its poll) run out.
    void settle() {
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        pumpUntil([] { return false; }, 100ms);
        ASSERT_TRUE(pinpad->waitUntilQuiet());
    }

    // The earlier session's pinpad call was skipped for the newer session.
    bool supersededCallSkipped() const {
        const auto texts = logs->texts();
        return std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
            return text.rfind("Pinpad session ", 0) == 0 &&
                   text.find(" superseded by pinpad session ") != std::string::npos;
        });
    }

    // The next charge, set up after `links` links, opened undisturbed: its
    // link (set in `next`) has its opening message, the pinpad had its clean
    // line, OPN and text alone, and the earlier session's pinpad call was
    // skipped.
    void expectUndisturbedOpening(std::size_t links, std::shared_ptr<FakeWebSocketClient>& next) {
        next = openingOf(links);
        ASSERT_TRUE(next) << "the next charge did not open";
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        EXPECT_EQ(pinpad->records().commands, kOpening);
        EXPECT_EQ(pinpad->records().cancels, 1) << "the opening's clean line alone";
        EXPECT_TRUE(supersededCallSkipped());
    }
};

// The host starts the next charge once it has the earlier one's outcome; the
// earlier session's end comes while the pinpad holds the next opening's OPN,
// or its display text (just after the new OPN). Its close of the pinpad is
// skipped with a log line: the next charge opens (OPN and its text, nothing
// else on the pinpad) and sends its opening message, and no outcome comes
// from it.
TEST_F(PinpadSessionHandOverTest, AnEarlierSessionsEndLeavesTheNextOpeningAlone) {
    const struct {
        const char* name;
        std::string outcome;
        const char* heldAt;
        std::function<void(FakeWebSocketClient&)> end;
        const char* endText;
    } cases[] = {
        {"its END during the OPN", approval(), "OPN",
         [](FakeWebSocketClient& link) { link.deliverServerText("END"); }, "CONEXÃO LIBERADA"},
        {"its END just after the OPN", approval(), "DSP",
         [](FakeWebSocketClient& link) { link.deliverServerText("END"); }, "CONEXÃO LIBERADA"},
        {"its close-down during the OPN", decline(), "OPN",
         [](FakeWebSocketClient& link) { link.deliverClose(1000, "Normal Closure"); },
         "Erro de conexão"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SalePinpadScript::install(*pinpad, tools::SaleScenario::Approved);
        const auto earlier = startCharge(*payment);
        ASSERT_TRUE(earlier);
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        const std::size_t outcomes = listener->calls().size();
        earlier->deliverServerText(c.outcome);
        ASSERT_TRUE(pumpUntil([&] { return listener->calls().size() > outcomes; }));
        settle();
        const std::size_t calls = listener->calls().size();

        const auto held = holdAnswerTo(c.heldAt);
        pinpad->clearRecords();
        display->clear();
        logs->clear();
        const std::size_t links = sockets.count();
        payment->charge(10.0, PaymentType::option1, 1, "mkt-1", "seller-1", "pk_marker");
        ASSERT_TRUE(held->waitReached(10s));
        c.end(*earlier);
        // The pinpad answers once the earlier session has ended (a guard of
        // real time: a close that waits for the pinpad blocks the main
        // loop until then).
        auto releaser = std::async(std::launch::async, [this, held, text = c.endText] {
            display->waitForText(text, 2s);
            held->release();
        });
        EXPECT_TRUE(pumpUntil([&] { return display->count(c.endText) == 1; }));
        releaser.wait();

        std::shared_ptr<FakeWebSocketClient> next;
        ASSERT_NO_FATAL_FAILURE(expectUndisturbedOpening(links, next));
        EXPECT_EQ(listener->calls().size(), calls) << "no outcome from the next charge";

        next->deliverServerText("END");
        ASSERT_TRUE(pumpUntil([&] { return next->closeRequest().has_value(); }));
        settle();
        replacePayment();
    }
}

// The host's cancel comes after its sale's outcome, and the host starts the
// next charge while the cancel is under way: the next opening has begun when
// the cancel would close the pinpad. The cancel sends the pinpad nothing (no
// CLO, no CAN), and the next charge opens undisturbed.
TEST_F(PinpadSessionHandOverTest, ALateCancelLeavesTheNextOpeningAlone) {
    const auto earlier = startCharge(*payment);
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    earlier->deliverServerText(approval());
    ASSERT_TRUE(pumpUntil([&] { return listener->count("paymentSuccessful") == 1; }));
    settle();

    const auto held = holdAnswerTo("OPN");
    pinpad->clearRecords();
    // The cancel waits, at its line that the outcome was delivered, until
    // the next charge's OPN is at the pinpad.
    std::promise<void> atLine;
    auto atLineFuture = atLine.get_future();
    logs->setHook(
        [&, fired = std::make_shared<std::atomic<bool>>(false)](const std::string& message) {
            if (message != "Outcome already delivered: paymentAborted not called" ||
                fired->exchange(true)) {
                return;
            }
            atLine.set_value();
            held->waitReached(10s);
        });
    auto cancel = std::async(std::launch::async, [this] { payment->requestCancel(); });
    ASSERT_EQ(atLineFuture.wait_for(10s), std::future_status::ready);
    const std::size_t links = sockets.count();
    payment->charge(10.0, PaymentType::option1, 1, "mkt-1", "seller-1", "pk_marker");
    ASSERT_TRUE(held->waitReached(10s));
    // A guard of real time: a close that waits for the pinpad's answer ends
    // once it is let go.
    cancel.wait_for(2s);
    held->release();
    ASSERT_EQ(cancel.wait_for(10s), std::future_status::ready);
    logs->setHook({});

    std::shared_ptr<FakeWebSocketClient> next;
    ASSERT_NO_FATAL_FAILURE(expectUndisturbedOpening(links, next));
    EXPECT_EQ(listener->names(), std::vector<std::string>{"paymentSuccessful"});
}

// Two payment objects sell at once on one pinpad. The second opening holds
// the pinpad: the first session's pinpad commands are not sent (its server
// hears PP_NOTOPEN, 15), a sale its server approves is reverted without FNC,
// and its END does not close the pinpad, while the second sale's card read
// runs on.
TEST_F(PinpadSessionHandOverTest, OfTwoSalesAtOnceTheNewerOpeningHoldsThePinpad) {
    const auto first = startCharge(*payment);
    ASSERT_TRUE(first);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    const auto other = std::make_shared<testing::TestPayment>();
    const auto otherListener = std::make_shared<testing::RecordingPayment>();
    other->setTerminalPaymentListener(otherListener);
    const auto second = startCharge(*other);
    ASSERT_TRUE(second);
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    pinpad->clearRecords();
    const std::string cardRead = SaleServerScript::cardReadCommand(1000);

    std::size_t sent = first->sent().size();
    first->deliverServerText(cardRead);
    ASSERT_TRUE(pumpUntil([&] { return first->sent().size() > sent; }));
    EXPECT_EQ(first->sent().back().bytes, Bytes{15});
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    EXPECT_TRUE(pinpad->records().commands.empty());
    EXPECT_TRUE(supersededCallSkipped());

    sent = second->sent().size();
    second->deliverServerText(cardRead);
    ASSERT_TRUE(pumpUntil([&] { return second->sent().size() > sent; }));
    EXPECT_EQ(pinpad->records().commands, std::vector<std::string>{cardRead});
    EXPECT_EQ(second->sent().back().bytes.front(), 0) << "the card read's answer";

    first->deliverServerText(approval());
    ASSERT_TRUE(pumpUntil([&] { return listener->count("paymentFailed") == 1; }));
    EXPECT_EQ(listener->first("paymentFailed")->value.value("responseCode", ""), "FPS_REVERTED");
    first->deliverServerText("END");
    ASSERT_TRUE(pumpUntil([&] { return first->closeRequest().has_value(); }));
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    EXPECT_EQ(pinpad->records().commands, std::vector<std::string>{cardRead}) << "no FNC, no CLO";
    EXPECT_EQ(listener->names(), std::vector<std::string>{"paymentFailed"});
    EXPECT_TRUE(otherListener->calls().empty());

    second->deliverServerText("END");
    ASSERT_TRUE(pumpUntil([&] { return second->closeRequest().has_value(); }));
    settle();
}

}  // namespace
}  // namespace morvane
