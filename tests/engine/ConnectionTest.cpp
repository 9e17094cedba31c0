/*
 * Runs a Connection, with its link, message handler and listeners, against a scripted pinpad, a
 * recording host display and fake websocket links, and checks what reaches each of them and in
 * what order. Display, pinpad, payment listener and clock write to one shared timeline, so a test
 * compares a single list of events. Transport errors are mostly fired on a worker thread, which a
 * card session's reconnect holds in a 1 s wait until the test advances the fake clock. Closes and
 * ends are handled on the main loop, which the test has to pump. A typical test therefore builds a
 * session, clears the timeline, fires the event, waits for the pause, advances, joins, drains and
 * compares.
 */
#include "morvane/engine/Connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/EngineFakes.h"
#include "fakes/FakeWebSocketClient.h"
#include "morvane/api/PeluTerminalPayment.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/engine/ServerMessages.h"
#include "morvane/engine/TerminalPaymentProtocol.h"
#include "morvane/engine/WebsocketComm.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/support/Url.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using test::Timeline;
using tools::FakeWebSocketClient;

// The fixture installs the lower-case form and the session URL is expected to carry the upper-case
// one, so a URL built without the conversion fails the comparison.
constexpr const char* kVendor = "2f6a3c1e-9b7d-4e21-8c55-0a1b2c3d4e5f";
constexpr const char* kVendorUpper = "2F6A3C1E-9B7D-4E21-8C55-0A1B2C3D4E5F";

// The kit's clock for these tests: stands still until advanced, and puts
// every wait on the timeline with its length ("wait 1000 ms").
class RecordingClock : public platform::FakeClock {
  public:
    explicit RecordingClock(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
    // The event is added before the wait begins, so a test that sees it may advance the clock at
    // once: the deadline is absolute and already fixed, and an early advance still counts towards
    // it.
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   SteadyTime deadline, const std::function<bool()>& pred) override {
        // The clock stands still between the caller's computing of the deadline and this line, so
        // a 1 s pause gives exactly 1000 and the event text can be matched whole.
        const auto length =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyNow());
        timeline_->add("wait " + std::to_string(length.count()) + " ms");
        return FakeClock::waitUntil(lock, cv, deadline, pred);
    }

  private:
    std::shared_ptr<Timeline> timeline_;
};

// The host's payment listener: each call on the timeline as "host: <call>".
class TimelinePayment : public TerminalPaymentProtocol {
  public:
    explicit TimelinePayment(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
    // The payload is dropped here and in the other outcome calls: the tests compare which outcome
    // came and when, not what it held.
    void paymentFailed(const nlohmann::json&) override { add("paymentFailed"); }
    void paymentSuccessful(const nlohmann::json&) override { add("paymentSuccessful"); }
    void paymentAborted() override { add("paymentAborted"); }
    // The empty overrides leave no event, so a match of the timeline says nothing about whether
    // these calls were made.
    void cardholderSignatureRequested() override {}
    void currentChargeCanBeAbortedByUser(bool) override {}
    void signatureResult(std::int64_t) override {}
    void pixPaymentSuccessful(const nlohmann::json&) override { add("pixPaymentSuccessful"); }
    void pixPaymentFailed(const nlohmann::json&) override { add("pixPaymentFailed"); }
    void paymentDuplicated(const nlohmann::json&) override {}

  private:
    // The prefix is the one the display's events have. Those end in a number, as in "host: Erro de
    // conexão (15)", which tells a shown text from an outcome such as "host: paymentFailed".
    void add(const std::string& call) { timeline_->add("host: " + call); }
    std::shared_ptr<Timeline> timeline_;
};

// Hosts, vendor identifier, shared clock and retry buffer are process-wide, so each test sets them
// on entry and undoes them on exit; otherwise one test's values would leak into the next.
class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Read before setHosts() below replaces them; TearDown has no other source for the earlier
        // hosts.
        previousHosts_ = Url::hosts();
        Url::setHosts({"api.tavo.test", "confirm.tavo.test", "tavo.test", "logs.tavo.test"});
        platform::HostApplication::setVendorIdentifier(std::string(kVendor));
        platform::Clock::setShared(clock_);
        PeluTerminalPayment::setCommandRetry(std::nullopt);
    }
    void TearDown() override {
        // Runs what the test left on the main loop while the fake clock and the test hosts are
        // still installed. Done after the lines below, that work would run without them.
        test::drainMain();
        platform::Clock::setShared(nullptr);
        platform::HostApplication::setVendorIdentifier(std::nullopt);
        Url::setHosts(previousHosts_);
        PeluTerminalPayment::setCommandRetry(std::nullopt);
    }

    // A card session as the card flows set it up: handler, listener, link.
    std::shared_ptr<Connection> cardSession(const std::optional<std::string>& operation) {
        auto conn = Connection::create(&TerminalProtocolChannel::shared());
        // Has to come before the next line: getMessageHandler() is null until a handler has been
        // created.
        conn->createMessageHandler();
        // With nullopt the session has no operation in progress, which is also its state after an
        // END.
        conn->getMessageHandler()->setOperationInProgress(operation);
        conn->setApplicationDisplayListener(display_);
        // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and
        // so compiles only in functions returning void.
        EXPECT_TRUE(conn->connect());
        return conn;
    }

    // A card session whose server messages go to no handler, so that a test
    // can set the last server message without the relay answering it.
    std::shared_ptr<Connection> cardSessionWithoutHandler() {
        auto conn = Connection::create(&TerminalProtocolChannel::shared());
        conn->setApplicationDisplayListener(display_);
        EXPECT_TRUE(conn->connect());
        return conn;
    }

    // The PIX counterpart of cardSession(): the connection is made without a terminal protocol
    // channel and takes its handler from a create call of its own.
    std::shared_ptr<Connection> pixSession() {
        auto conn = Connection::createPix(false);
        conn->createMessageHandlerPix();
        conn->setApplicationDisplayListener(display_);
        EXPECT_TRUE(conn->connect());
        return conn;
    }

    // Fires a transport error of `link` on a thread of its own, as the
    // client's worker does, and returns that thread.
    std::thread errorOnWorker(const std::shared_ptr<FakeWebSocketClient>& link,
                              std::atomic<bool>& returned, bool drop = false) {
        // Cleared before the thread starts, so that this write cannot overwrite the worker's
        // `true`.
        returned = false;
        // The link is captured by value and stays alive for the thread, but the flag is captured
        // by reference: the caller must join before its flag goes out of scope.
        return std::thread([link, &returned, drop] {
            if (drop) {
                // A drop brings the link's end on the main loop as well as the error on this
                // thread, while deliverError() is the error alone.
                link->drop();
            } else {
                link->deliverError(FakeWebSocketClient::networkError());
            }
            // Reached only once the connection's error handling has returned, so a flag that is
            // still false after the pause was seen means the worker is held inside it.
            returned = true;
        });
    }

    // Puts "(sent N)" on the timeline whenever the host or the pinpad is
    // shown something: how many messages the current link had sent by then.
    void markSends(test::ScriptedPinpad& pinpad) {
        // Looks up the current link at each call instead of capturing one, so a single markSends()
        // serves the sessions a test creates afterwards. At least one link must exist by the time
        // something is shown.
        const auto mark = [this](const std::string&) {
            timeline_->add("(sent " + std::to_string(links_.last()->sent().size()) + ")");
        };
        display_->onShow = mark;
        pinpad.onCommand = mark;
    }

    // A message sent as text gets the prefix "text ", so an expected value without it also checks
    // that the message was binary.
    static std::vector<std::string> sent(const std::shared_ptr<FakeWebSocketClient>& link) {
        std::vector<std::string> out;
        for (const auto& message : link->sent()) {
            out.push_back((message.binary ? "" : "text ") + test::printable(message.bytes));
        }
        return out;
    }

    Url::Hosts previousHosts_;
    test::LogCapture capture_;
    // Declared ahead of the clock and the display because members are initialized in declaration
    // order and both are built from this pointer.
    std::shared_ptr<Timeline> timeline_ = std::make_shared<Timeline>();
    std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>(timeline_);
    tools::FakeWebSocketFactory links_;
    std::shared_ptr<test::RecordingDisplay> display_ =
        std::make_shared<test::RecordingDisplay>(timeline_);
};

// Letters, digits and - . _ ~ stay as they are; the other characters in these names are
// percent-encoded byte by byte in UTF-8. The "/" in "PAX 12/34?a#b" becomes %2F, which keeps the
// name one path segment, and "ç" is the bytes C3 A7, hence %C3%A7.
TEST_F(ConnectionTest, SessionUrlNamesTheVendorAndThePinpadAsOneSegment) {
    struct Case {
        std::string name;
        std::string segment;
    };
    const Case cases[] = {
        {"PAX-D195_1.2~x", "PAX-D195_1.2~x"},
        {"PAX 12/34?a#b", "PAX%2012%2F34%3Fa%23b"},
        {"Caixa-Açaí", "Caixa-A%C3%A7a%C3%AD"},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so each connection is created while its own case's name
        // is the selected one.
        test::SelectedPinpad pinpad(c.name, timeline_);
        const auto conn = Connection::create(&TerminalProtocolChannel::shared());
        const std::string url =
            std::string("wss://tavo.test/ios/") + kVendorUpper + "/" + c.segment;
        EXPECT_EQ(conn->getHost(), url);
        EXPECT_EQ(conn->getTerminalName(), c.name);
        ASSERT_TRUE(conn->connect());
        EXPECT_EQ(links_.last()->url(), url);
        EXPECT_EQ(links_.last()->openCalls(), 1);
        EXPECT_EQ(conn->wsComm()->websocket(), links_.last());
        // PIX sessions are named after the selected pinpad too.
        EXPECT_EQ(Connection::createPix(false)->getHost(), url);
    }
    EXPECT_TRUE(capture_.log().contains("Connect"));
}

// No SelectedPinpad is created here. connect() must give false before it makes a link or a
// WebsocketComm, so the calls at the end run with wsComm() null.
TEST_F(ConnectionTest, WithoutAPinpadThereIsNoUrlAndNoLink) {
    const auto conn = Connection::create(&TerminalProtocolChannel::shared());
    EXPECT_FALSE(conn->getHost().has_value());
    EXPECT_EQ(conn->getTerminalName(), "");
    EXPECT_FALSE(conn->connect());
    EXPECT_EQ(links_.count(), 0u);
    EXPECT_EQ(conn->wsComm(), nullptr);
    EXPECT_TRUE(capture_.log().contains("Invalid terminal identifier"));
    // A reply without a link goes nowhere and fails nothing.
    conn->sendCommandResponseCode(0);
    conn->closeConnection(1000);
}

// The status is the first byte and the data follows in the same message, so a bare response code
// is a message of one byte.
TEST_F(ConnectionTest, RepliesAreOneBinaryMessageOfStatusAndData) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto conn = cardSession("CHR");
    conn->sendCommandResponseCode(0);
    conn->sendCommandResponse(0, toBytes("ABC"));
    // Status 42 is byte 0x2A, which is a printable character, so it appears as "*" below and not
    // in the <..> form that status 0 gets.
    conn->sendCommandResponse(42, Bytes{});
    conn->sendToServer(ServerMessages::fncReply("0001"));
    EXPECT_EQ(sent(links_.last()),
              (std::vector<std::string>{"<00>", "<00>ABC", "*", "<00>0001||"}));
    EXPECT_TRUE(capture_.log().contains("Send command response code to server"));
    EXPECT_TRUE(capture_.log().contains("Send command response code and bytes to server"));
    // The 7 bytes are the status byte plus the six characters of "0001||". The log gives status
    // and length; the next check makes sure that the content itself stays out of it.
    EXPECT_TRUE(capture_.log().contains("Websocket sent bytes: status 0 (7 bytes)"));
    EXPECT_FALSE(capture_.log().anyLineContains("0001"));
}

TEST_F(ConnectionTest, ProcessingNoticeOnlyAfterGocOrGpn) {
    struct Case {
        std::optional<std::string> lastMessage;
        bool notice;
    };
    // "GO" and the empty string would both be found in "GOCGPN" by a plain search, yet they must
    // give no notice: a message shorter than three characters does not count. "CGP" does count,
    // since it stands at offset 2, across the two names.
    const Case cases[] = {
        {"GOC0120000000001000", true},
        {"GPN0400123456789", true},
        {"GOC", true},
        {"GCR0190000000000000", false},
        {"GO", false},
        {"", false},
        {"gpn040", false},
        {std::nullopt, false},
        // The first three characters are looked for anywhere in "GOCGPN".
        {"CGP", true},
        {"GÓC", false},
    };
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    markSends(pinpad.pinpad());
    for (const auto& c : cases) {
        // With a handler the GOC or GPN message would be acted on, and its own replies would mix
        // with the one reply sent below.
        const auto conn = cardSessionWithoutHandler();
        if (c.lastMessage) {
            conn->onMessage(*c.lastMessage);
        }
        // Removes what setting up the session and receiving the message may have recorded, so the
        // events compared are those of the reply.
        timeline_->clear();
        conn->sendCommandResponse(0, toBytes("OK"));
        // The reply itself is the same with or without the notice.
        EXPECT_EQ(sent(links_.last()), std::vector<std::string>{"<00>OK"});
        const std::string name = c.lastMessage.value_or("(none)");
        if (c.notice) {
            // Host, then pinpad, both before the reply left.
            EXPECT_EQ(timeline_->events(),
                      (std::vector<std::string>{"(sent 0)", "host: Processando... (19)", "(sent 0)",
                                                "pinpad: DSP014Processando..."}))
                << name;
        } else {
            EXPECT_TRUE(timeline_->events().empty()) << name;
        }
    }
    EXPECT_TRUE(capture_.log().contains("Check process"));
    EXPECT_TRUE(capture_.log().contains("Message from websocket"));
}

// The pinpad is selected and writes to the same timeline, so a DSP command sent to it would show
// up as an extra event.
TEST_F(ConnectionTest, PixSessionShowsTheProcessingNoticeToTheHostOnly) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto conn = pixSession();
    conn->onMessage("GPN");
    timeline_->clear();
    conn->sendCommandResponseCode(0);
    EXPECT_EQ(timeline_->events(), std::vector<std::string>{"host: Processando... (19)"});
    EXPECT_EQ(sent(links_.last()), std::vector<std::string>{"<00>"});
}

TEST_F(ConnectionTest, SevenTransportErrorsInACardCharge) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    // A \x escape takes in every hex digit that follows it, so "\x110ab" would be read as one
    // escape. Splitting the literal keeps the byte 0x11 apart from the text "0ab)".
    const Bytes opening = toBytes(
        "CHR003\x11"
        "0ab)");
    const auto conn = cardSession("CHR");
    conn->setOpeningMessage(opening);
    conn->wsComm()->sendBytes(opening);
    // Another operation has since replaced the class-wide buffer.
    PeluTerminalPayment::setCommandRetry(toBytes("PIX-of-another-operation"));
    const std::string url = links_.last()->url();

    // Each pass breaks the newest link: attempt 1 fails link 1 and opens link 2, and so on up to
    // attempt 6, which opens link 7.
    for (int attempt = 1; attempt <= 6; ++attempt) {
        timeline_->clear();
        std::atomic<bool> returned{false};
        const auto link = links_.last();
        std::thread worker = errorOnWorker(link, returned);
        // Waiting for the pause before advancing matters: the deadline is counted from the clock's
        // current time, so an advance made too early would not release the worker.
        ASSERT_TRUE(timeline_->waitFor("wait 1000 ms"));
        EXPECT_FALSE(returned);  // held in the 1 s pause
        clock_->advance(1s);
        // After the join everything the worker recorded is on the timeline, so the exact
        // comparison below does not race with it.
        worker.join();

        const std::string text = "Reconectando " + std::to_string(attempt);
        EXPECT_EQ(timeline_->events(), (std::vector<std::string>{
                                           "host: " + text + " (24)",
                                           "pinpad: DSP014" + text,
                                           "wait 1000 ms",
                                       }));
        ASSERT_EQ(links_.count(), static_cast<std::size_t>(attempt + 1));
        const auto next = links_.last();
        EXPECT_EQ(next->url(), url);
        EXPECT_EQ(next->openCalls(), 1);
        EXPECT_EQ(sent(next), std::vector<std::string>{"CHR003<11>0ab)"});
        EXPECT_EQ(conn->wsComm()->websocket(), next);
        EXPECT_TRUE(capture_.log().contains("Retry Connection: " + std::to_string(attempt)));
    }

    // The seventh error reconnects no more and shows nothing on the worker:
    // the session's one end text comes with its link's end.
    timeline_->clear();
    std::atomic<bool> returned{false};
    // Joined at once, without advancing the clock. That works only because the seventh error
    // enters no pause; if it did, this join would not return.
    errorOnWorker(links_.last(), returned).join();
    EXPECT_TRUE(timeline_->events().empty());
    // The first link plus six reconnects.
    EXPECT_EQ(links_.count(), 7u);
    EXPECT_TRUE(capture_.log().contains("ErrorConnection"));
}

// A session whose end is its charge's outcome (the give-up after the six
// reconnects, a clean close by the server, an END before the result): the
// pinpad's clean-up first, then the outcome, and last the session's one end
// text, which nothing of the session follows.
TEST_F(ConnectionTest, TheEndTextComesOnceAndLastAfterTheOutcome) {
    const struct {
        const char* name;
        std::function<void(Connection&)> end;
        std::vector<std::string> ending;
    } cases[] = {
        {"the give-up after the reconnects",
         [this](Connection&) {
             for (int attempt = 1; attempt <= 6; ++attempt) {
                 std::atomic<bool> returned{false};
                 std::thread worker = errorOnWorker(links_.last(), returned);
                 // The timeline is not cleared between attempts here, so the wait is for the
                 // attempt-th occurrence; waiting for the first would succeed at once from the
                 // second pass on.
                 ASSERT_TRUE(timeline_->waitFor("wait 1000 ms", static_cast<std::size_t>(attempt)));
                 clock_->advance(1s);
                 worker.join();
             }
             std::atomic<bool> returned{false};
             // Dropped rather than only failed: the outcome and the end text come with the link's
             // end on the main loop, which an error alone does not bring.
             errorOnWorker(links_.last(), returned, /*drop=*/true).join();
         },
         {"pinpad: CLO015Erro de conexao", "host: paymentFailed", "host: Erro de conexão (15)"}},
        {"a clean close by the server",
         [this](Connection&) { links_.last()->deliverClose(1000, "", true); },
         {"pinpad: CLO015Erro de conexao", "host: paymentFailed", "host: Erro de conexão (15)"}},
        {"an END before the result",
         [](Connection& conn) { conn.onMessage("END"); },
         {"pinpad: CLO000", "host: paymentFailed", "host: CONEXÃO LIBERADA (35)"}},
    };
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto payment = std::make_shared<TimelinePayment>(timeline_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto conn = cardSession(std::nullopt);
        conn->getMessageHandler()->setTerminalPaymentListener(payment);
        timeline_->clear();
        c.end(*conn);
        const std::string endText = c.ending.back();
        ASSERT_TRUE(test::pumpMain([&] { return timeline_->count(endText) > 0; }));
        // Runs on past the end text, so that an event wrongly following it would be recorded
        // before the comparison.
        test::drainMain();
        // The announcements and their pauses aside.
        std::vector<std::string> ending;
        for (const auto& event : timeline_->events()) {
            if (event.find("Reconectando") == std::string::npos && event.rfind("wait ", 0) != 0) {
                ending.push_back(event);
            }
        }
        EXPECT_EQ(ending, c.ending);
        EXPECT_EQ(timeline_->count("host: Erro de conexao (15)"), 0u)
            << "the pinpad's close text is not the host's";
        // Checked on the unfiltered list, so a late announcement or pause after the end text,
        // which the filter above would hide, also fails.
        EXPECT_EQ(timeline_->events().back(), endText);
    }
}

TEST_F(ConnectionTest, ReconnectAnnouncesOnTheWorkerThread) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto conn = cardSession("CHR");
    std::atomic<bool> returned{false};
    std::thread worker = errorOnWorker(links_.last(), returned);
    // Read before the join, since a joined thread no longer reports its id.
    const auto workerId = worker.get_id();
    ASSERT_TRUE(timeline_->waitFor("wait 1000 ms"));
    clock_->advance(1s);
    worker.join();
    EXPECT_EQ(display_->threadOf("Reconectando 1"), workerId);
}

TEST_F(ConnectionTest, ReconnectResendsTheSessionsOwnOpeningMessage) {
    struct Case {
        std::optional<std::string> operation;
        std::optional<Bytes> opening;
        std::vector<std::string> resent;  // what the new link sent
    };
    // An empty opening message and a missing one differ: the empty one is still resent, as one
    // message without bytes, and the missing one sends nothing. The first two cases show that the
    // operation in progress decides neither the text nor its source, which is the session's own
    // message.
    const Case cases[] = {
        {"VOI", toBytes("VOI010\x03mstx"), {"VOI010<03>mstx"}},
        {"CHR", Bytes{}, {""}},
        // A charge that kept no message of its own resends nothing, even
        // though the class-wide buffer holds one.
        {"CHR", std::nullopt, {}},
        // After END no operation is in progress: nothing is resent.
        {std::nullopt,
         toBytes("CHR001\x11"
                 "0)"),
         {}},
    };
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    for (const auto& c : cases) {
        // Filled with a text that no case expects, so a resend taken from the class-wide buffer
        // would show in the comparison.
        PeluTerminalPayment::setCommandRetry(toBytes("CHR-of-another-operation"));
        const auto conn = cardSession(c.operation);
        if (c.opening) {
            conn->setOpeningMessage(*c.opening);
        }
        // The factory counts links across all the cases, so the reconnect is measured against the
        // count taken here.
        const auto first = links_.count();
        timeline_->clear();
        std::atomic<bool> returned{false};
        std::thread worker = errorOnWorker(links_.last(), returned);
        ASSERT_TRUE(timeline_->waitFor("wait 1000 ms"));
        clock_->advance(1s);
        worker.join();
        ASSERT_EQ(links_.count(), first + 1);
        EXPECT_EQ(sent(links_.last()), c.resent) << c.operation.value_or("(none)");
    }
}

TEST_F(ConnectionTest, PixSessionAnnouncesAttemptOneEachTimeWithoutANewLink) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto conn = pixSession();
    timeline_->clear();
    for (int k = 0; k < 3; ++k) {
        std::atomic<bool> returned{false};
        // Can be joined without touching the clock because a PIX session's announcement is not
        // followed by a pause.
        errorOnWorker(links_.last(), returned).join();
    }
    // A card session would count 1, 2, 3 here. Since no reconnect takes place, the PIX attempt
    // number stays at 1.
    EXPECT_EQ(timeline_->events(), std::vector<std::string>(3, "host: Reconectando 1 (24)"));
    EXPECT_EQ(links_.count(), 1u);
    EXPECT_TRUE(pinpad.pinpad().commands().empty());
}

TEST_F(ConnectionTest, LostLinkTellsTheHostAndClosesThePinpadSession) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto card = cardSession("CHR");
    timeline_->clear();
    // 1006 is the websocket code for a connection lost without a close frame. No transport error
    // is delivered before it, so no reconnect is started and the session ends directly.
    links_.last()->deliverClose(1006, "", false);
    ASSERT_TRUE(test::pumpMain([&] { return timeline_->events().size() >= 2; }));
    EXPECT_EQ(timeline_->events(), (std::vector<std::string>{"pinpad: CLO015Erro de conexao",
                                                             "host: Erro de conexão (15)"}));
    EXPECT_TRUE(capture_.log().contains("Connection Error"));

    // A PIX session has no pinpad session of its own to close.
    const auto pix = pixSession();
    timeline_->clear();
    links_.last()->deliverClose(1006, "", false);
    ASSERT_TRUE(test::pumpMain([&] { return !timeline_->events().empty(); }));
    // The wait above ends at the first event; draining gives a pinpad command that should not come
    // the chance to appear.
    test::drainMain();
    EXPECT_EQ(timeline_->events(), std::vector<std::string>{"host: Erro de conexão (15)"});
}

TEST_F(ConnectionTest, OwnCloseAfterEndShowsNothing) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto conn = cardSession("CHR");
    conn->markSessionEnded();
    // Without a close code nothing is asked of the link, as the next check shows; only the call
    // with 1000 below closes it.
    conn->closeConnection(std::nullopt);
    EXPECT_FALSE(links_.last()->closeRequest().has_value());
    timeline_->clear();
    conn->closeConnection(1000);
    ASSERT_TRUE(links_.last()->closeRequest().has_value());
    EXPECT_EQ(links_.last()->closeRequest()->code, 1000);
    EXPECT_EQ(links_.last()->closeRequest()->reason, "Normal Closure");
    // The fake answers with the close event of code 1000.
    ASSERT_TRUE(test::pumpMain([&] { return capture_.log().contains("Websocket closed"); }));
    // Nothing may be shown, so there is no event to wait for: the wait above goes by the log, and
    // this runs what is still queued before the timeline is checked.
    test::drainMain();
    EXPECT_TRUE(timeline_->events().empty());
    EXPECT_TRUE(capture_.log().contains("Close Connection"));
}

// A dropped link: the reconnect on the worker; the old link's close and end
// on the main thread then do nothing, since the new link is the session's.
TEST_F(ConnectionTest, DroppedLinkGivesTheReconnectOnTheWorkerAndTheReplacedLinksEndNothing) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto conn = cardSession("CHR");
    timeline_->clear();
    std::atomic<bool> returned{false};
    std::thread worker = errorOnWorker(links_.last(), returned, /*drop=*/true);
    const auto workerId = worker.get_id();
    ASSERT_TRUE(timeline_->waitFor("wait 1000 ms"));
    clock_->advance(1s);
    worker.join();
    // This log line marks that the old link's end has been handled; only then does the unchanged
    // timeline prove that it was ignored.
    ASSERT_TRUE(test::pumpMain([&] { return capture_.log().contains("Websocket end"); }));
    test::drainMain();
    EXPECT_EQ(timeline_->events(), (std::vector<std::string>{
                                       "host: Reconectando 1 (24)",
                                       "pinpad: DSP014Reconectando 1",
                                       "wait 1000 ms",
                                   }));
    EXPECT_EQ(display_->threadOf("Reconectando 1"), workerId);
    EXPECT_EQ(links_.count(), 2u);
}

// A reconnect whose new link the server refuses (a handshake answered with
// 503: no transport error, so no reconnect of its own) ends the session as
// any refused link does, whenever the refusal is handled: while the
// reconnect is still opening the link or resending the opening message, or
// in its 1 s pause. The pinpad's close, the charge's one failure, then the
// end text; the dropped link's own end afterwards adds nothing.
TEST_F(ConnectionTest, AReconnectWhoseNewLinkIsRefusedEndsTheSessionOnce) {
    enum class When { AsTheLinkIsMade, AsTheOpeningMessageIsResent, InThePause };
    const struct {
        const char* name;
        When when;
    } cases[] = {
        {"as the new link is made", When::AsTheLinkIsMade},
        {"as the opening message is resent", When::AsTheOpeningMessageIsResent},
        {"in the reconnect's pause", When::InThePause},
    };
    // The refused handshake's error and end, on a link's worker: the end is
    // handled on the main thread before this returns (the test's thread
    // pumps it meanwhile).
    std::atomic<bool> refusalHandled{false};
    // Must run off the main thread: it blocks until the main loop has run the task it posts, and
    // the test's thread has to pump that loop in the meantime.
    const auto refuse = [&refusalHandled](const std::shared_ptr<FakeWebSocketClient>& link) {
        link->deliverError(FakeWebSocketClient::handshakeRefused(503));
        link->deliverEnd(FakeWebSocketClient::handshakeRefused(503));
        // Shared with the posted task, so the promise still exists if the wait below gives up
        // before the task has run.
        auto handled = std::make_shared<std::promise<void>>();
        // Posted after the error and the end were delivered, so it runs behind the work they
        // queued on the main loop; once it has run, the refusal has been handled.
        platform::RunLoop::main().post([handled, &refusalHandled] {
            refusalHandled = true;
            handled->set_value();
        });
        // Limited in real time, so a loop that nobody pumps gives a failed check and not a hung
        // test.
        EXPECT_EQ(handled->get_future().wait_for(10s), std::future_status::ready);
    };
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto payment = std::make_shared<TimelinePayment>(timeline_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto conn = cardSession("CHR");
        conn->getMessageHandler()->setTerminalPaymentListener(payment);
        conn->setOpeningMessage(toBytes("CHR000\x11)"));
        const auto first = links_.count();
        refusalHandled = false;
        if (c.when == When::AsTheLinkIsMade) {
            links_.setCreationObserver(refuse);
        } else if (c.when == When::AsTheOpeningMessageIsResent) {
            links_.setCreationObserver([&refuse](const std::shared_ptr<FakeWebSocketClient>& link) {
                // The observer is stored in the link itself, so a shared pointer captured here
                // would keep the link alive for ever; the weak one avoids that cycle.
                link->setSendObserver([&refuse, weak = std::weak_ptr<FakeWebSocketClient>(link)](
                                          const FakeWebSocketClient::Sent&) {
                    if (const auto refused = weak.lock()) {
                        refuse(refused);
                    }
                });
            });
        }
        timeline_->clear();
        std::atomic<bool> returned{false};
        std::thread worker = errorOnWorker(links_.last(), returned, /*drop=*/true);
        std::thread newLinksWorker;
        if (c.when == When::InThePause) {
            ASSERT_TRUE(timeline_->waitFor("wait 1000 ms"));
            // The reconnect opens its new link before it pauses, so the link to refuse is already
            // there.
            ASSERT_EQ(links_.count(), first + 1);
            newLinksWorker = std::thread(refuse, links_.last());
        }
        EXPECT_TRUE(test::pumpMain([&] { return refusalHandled.load(); }));
        if (newLinksWorker.joinable()) {
            newLinksWorker.join();
        }
        // In the first two cases the worker is still inside the refusal until the pump above has
        // run, and reaches its pause only now. In the third the event is already on the timeline
        // and this returns at once.
        ASSERT_TRUE(timeline_->waitFor("wait 1000 ms"));
        clock_->advance(1s);
        worker.join();
        // Removed before the next case, whose first link would otherwise be refused while
        // cardSession() is connecting.
        links_.setCreationObserver(nullptr);

        ASSERT_TRUE(test::pumpMain([&] { return timeline_->count("host: Erro de conexão (15)"); }));
        test::drainMain();
        // One expected list serves all three cases. Even where the refusal is handled before the
        // pause begins, the close, the failure and the end text must come after "wait 1000 ms", so
        // the ending is held back while the reconnect is under way.
        EXPECT_EQ(timeline_->events(), (std::vector<std::string>{
                                           "host: Reconectando 1 (24)",
                                           "pinpad: DSP014Reconectando 1",
                                           "wait 1000 ms",
                                           "pinpad: CLO015Erro de conexao",
                                           "host: paymentFailed",
                                           "host: Erro de conexão (15)",
                                       }));
        // The refused link is the last one: its failure must not start another reconnect.
        EXPECT_EQ(links_.count(), first + 1);
        EXPECT_TRUE(conn->isOver());
    }
}

TEST_F(ConnectionTest, SucceededPaymentSuppressesReconnectAndLostLink) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    for (const bool pix : {false, true}) {
        const auto conn = pix ? pixSession() : cardSession("CHR");
        conn->setPaymentSuccessful(true);
        const auto before = links_.count();
        timeline_->clear();
        std::atomic<bool> returned{false};
        // Joined without advancing the clock: with the payment marked successful the error
        // announces nothing and enters no pause, for card and PIX alike.
        errorOnWorker(links_.last(), returned, /*drop=*/true).join();
        ASSERT_TRUE(test::pumpMain([&] { return capture_.log().contains("Connection Error"); }));
        test::drainMain();
        // The session's end signal alone: the pinpad keeps the approval.
        EXPECT_EQ(timeline_->events(), std::vector<std::string>{"host: Erro de conexão (15)"});
        EXPECT_EQ(links_.count(), before);
    }
}

TEST_F(ConnectionTest, FlagsAndListenerReachTheHandler) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto conn = Connection::create(&TerminalProtocolChannel::shared());
    EXPECT_FALSE(conn->isPaymentSuccessful());
    EXPECT_FALSE(conn->isPaymentFailed());
    // Set while the session still has no handler, so the flag has to be kept without one.
    conn->setPaymentFailed(true);
    EXPECT_TRUE(conn->isPaymentFailed());
    EXPECT_EQ(conn->getMessageHandler(), nullptr);
    conn->createMessageHandler();
    EXPECT_NE(conn->getMessageHandler(), nullptr);
    EXPECT_TRUE(capture_.log().contains("Connection init with terminal protocol channel- PIX"));
    EXPECT_TRUE(capture_.log().contains("SetupInitialConnection"));
    EXPECT_TRUE(capture_.log().contains("Create Message Handler"));
}

TEST_F(ConnectionTest, AFinishedSessionIsFreed) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    // Weak pointers watch the session, its handler and its comm without keeping them alive. If
    // these three held each other in a cycle of shared pointers, some would not have expired after
    // the inner scope.
    std::weak_ptr<Connection> weak;
    std::weak_ptr<MessageHandler> handler;
    std::weak_ptr<WebsocketComm> comm;
    {
        const auto conn = cardSession("CHR");
        weak = conn;
        handler = conn->getMessageHandler();
        comm = conn->wsComm();
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(handler.expired());
    EXPECT_TRUE(comm.expired());
    // Its link outlives it and reports to nobody.
    timeline_->clear();
    // The factory still holds the link, so it can go on delivering after the session is gone; its
    // callbacks must cope with an owner that no longer exists.
    links_.last()->deliverServerText("END");
    links_.last()->drop();
    test::drainMain();
    EXPECT_TRUE(timeline_->events().empty());
}

}  // namespace
}  // namespace morvane
