/*
 * Checks how a WebsocketComm turns the events of its connection into observer calls, log lines and
 * console output, and how its send methods frame data and what they log. The fixture runs it over
 * fake links: a test creates the object, delivers events on the link that the fake factory made
 * last, and reads the effects back from a timeline, a log capture and a console capture. Many
 * effects arrive through the main run loop, so tests pump it until an expected sign shows before
 * they compare. The last test installs its own factory to reach the raw handlers.
 */
#include "morvane/engine/WebsocketComm.h"

#include <gtest/gtest.h>

#include "engine/EngineFakes.h"
#include "fakes/FakeWebSocketClient.h"
#include "morvane/engine/ServerMessages.h"
#include "morvane/engine/WebsocketObserverProtocol.h"
#include "morvane/engine/WebsocketTimeoutProtocol.h"
#include "morvane/platform/log/StandardOutput.h"
#include "morvane/platform/runloop/RunLoop.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using test::Timeline;
using tools::FakeWebSocketClient;

// Implements both protocols on one object, so that messages, retries and errors land in a single
// timeline and their relative order can be compared.
class RecordingObserver : public WebsocketObserverProtocol, public WebsocketTimeoutProtocol {
  public:
    explicit RecordingObserver(std::shared_ptr<Timeline> timeline)
        : timeline_(std::move(timeline)) {}
    void onMessage(const std::string& response) override {
        // Bytes outside plain text are written as hex in angle brackets, so a two-byte letter
        // shows up as `<C3><83>` in the expected strings.
        timeline_->add("onMessage " + test::printable(toBytes(response)));
    }
    void retryConnection() override { timeline_->add("retryConnection"); }
    void connectionError() override { timeline_->add("connectionError"); }

  private:
    std::shared_ptr<Timeline> timeline_;
};

class WebsocketCommTest : public ::testing::Test {
  protected:
    // Console lines go to their own timeline, apart from the observer's calls, so either list can
    // be compared whole.
    void SetUp() override {
        platform::StandardOutput::setCapture(
            [this](const std::string& line) { console_.add(line); });
    }
    void TearDown() override {
        // Blocks still queued on the main loop run here, while the fixture's members exist. The
        // capture refers to `this`, so it has to be removed before the fixture is destroyed.
        test::drainMain();
        platform::StandardOutput::setCapture(nullptr);
    }

    // The same observer is passed for both roles. The caller must keep the result, since the
    // fixture stores no reference to it.
    std::shared_ptr<WebsocketComm> create(const std::string& url = "wss://tavo.test/ios/X/P") {
        return WebsocketComm::create(url, observer_, observer_);
    }

    test::LogCapture capture_;
    std::shared_ptr<Timeline> timeline_ = std::make_shared<Timeline>();
    tools::FakeWebSocketFactory links_;
    // Initialised from `timeline_`, so it must stay declared after it.
    std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>(timeline_);
    Timeline console_;
};

TEST_F(WebsocketCommTest, CreatesOneConnectionForTheUrl) {
    const auto comm = create("wss://tavo.test/ios/ABC/PAX-1");
    ASSERT_EQ(links_.count(), 1u);
    EXPECT_EQ(links_.last()->url(), "wss://tavo.test/ios/ABC/PAX-1");
    EXPECT_EQ(links_.last()->options().requestTimeout, std::chrono::seconds(60));
    EXPECT_EQ(comm->websocket(), links_.last());
    // Logged by create() itself: open() has not been called yet at this point.
    EXPECT_EQ(capture_.log().messages().at(0), "Starting websocket");

    comm->open();
    EXPECT_EQ(links_.last()->openCalls(), 1);
    links_.last()->deliverOpen();
    // The log line may come by way of the main loop, so the test pumps until it appears instead of
    // checking at once.
    ASSERT_TRUE(test::pumpMain([&] { return capture_.log().contains("Websocket opened"); }));
}

TEST_F(WebsocketCommTest, OnlyBinaryUtf8MessagesReachTheObserverInOrder) {
    const auto comm = create();
    const auto link = links_.last();
    struct Case {
        Bytes payload;
        bool binary;
    };
    // Four of the seven payloads should pass: OPN, the empty one, DSA and END. An empty payload
    // counts as valid UTF-8 and is delivered as an empty message, while the two malformed ones and
    // the text frame are dropped.
    const Case cases[] = {
        {toBytes("OPN"), true},
        {Bytes{'O', 'P', 0xC3}, true},  // a truncated sequence
        {Bytes{}, true},
        {Bytes{0xFF, 'A'}, true},
        {toBytes("ECL"), false},  // a text frame
        {toBytes("DSA007CONEXÃO009"), true},
        {toBytes("END"), true},
    };
    for (const auto& c : cases) {
        link->deliverMessage(c.payload, c.binary);
    }
    // END is delivered last, so once it has arrived the earlier payloads have been dealt with. The
    // drain that follows would expose a late or repeated call.
    ASSERT_TRUE(test::pumpMain([&] { return timeline_->count("onMessage END") == 1; }));
    test::drainMain();
    EXPECT_EQ(timeline_->events(),
              (std::vector<std::string>{"onMessage OPN", "onMessage ",
                                        "onMessage DSA007CONEX<C3><83>O009", "onMessage END"}));
    const auto lines = capture_.log().messages();
    // The log line is written for delivered messages alone: four lines for seven payloads.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Websocket received event"), 4);
}

TEST_F(WebsocketCommTest, OnlyCloseWith1006ReportsALostLink) {
    struct Case {
        int code;
        bool clean;
        std::size_t lost;
    };
    // An unclean close is not enough to report a lost link: 1002 and 1007 are unclean too and
    // expect no connectionError. The code decides.
    const Case cases[] = {{1000, true, 0}, {1002, false, 0}, {1007, false, 0}, {1006, false, 1}};
    for (const auto& c : cases) {
        timeline_->clear();
        console_.clear();
        const auto comm = create();
        links_.last()->deliverClose(c.code, "reason " + std::to_string(c.code), c.clean);
        // One deliverClose() yields a close event and an end event, and each prints four lines, so
        // eight lines mean both were handled. Counting connectionError before that could miss a
        // call still on its way.
        ASSERT_TRUE(test::pumpMain([&] { return console_.events().size() >= 8; }));
        EXPECT_EQ(timeline_->count("connectionError"), c.lost) << c.code;
        const std::string clean = c.clean ? "true" : "false";
        const std::string code = std::to_string(c.code);
        EXPECT_EQ(console_.events(),
                  (std::vector<std::string>{
                      "[WEBSOCKET] close...", "[WEBSOCKET] Code " + code,
                      "[WEBSOCKET] Reason reason " + code, "[WEBSOCKET] Clean " + clean,
                      "[WEBSOCKET] end...", "[WEBSOCKET] Code " + code,
                      "[WEBSOCKET] Reason reason " + code, "[WEBSOCKET] WasClean " + clean,
                      // The fake's end carries no error.
                  }));
    }
    EXPECT_TRUE(capture_.log().contains("Websocket closed"));
    EXPECT_TRUE(capture_.log().contains("Websocket end"));
}

TEST_F(WebsocketCommTest, OnlyNetworkErrorsAskForAReconnectOnTheCallingThread) {
    const auto comm = create();
    const auto link = links_.last();
    struct Case {
        platform::Error error;
        bool retries;
    };
    // The decision does not rest on the error's text: the last case is described as "network down"
    // but carries another domain, and it must not lead to a retry.
    const Case cases[] = {
        {FakeWebSocketClient::networkError(), true},
        {FakeWebSocketClient::networkError("open timed out"), true},
        {FakeWebSocketClient::handshakeRefused(403), false},
        {platform::Error("Transport", 4, {{"NSLocalizedDescription", "network down"}}), false},
    };
    for (const auto& c : cases) {
        timeline_->clear();
        // The error is delivered from a second thread and the count is read right after the join,
        // with no pumping. A retryConnection posted to the main loop would therefore be missed and
        // fail the test.
        std::thread worker([&] { link->deliverError(c.error); });
        worker.join();
        EXPECT_EQ(timeline_->count("retryConnection"), c.retries ? 1u : 0u)
            << c.error.description();
        EXPECT_TRUE(capture_.log().contains("Websocket error - " + c.error.description()));
    }
}

TEST_F(WebsocketCommTest, SendLinesCarryCodeAndLengthOnly) {
    const auto comm = create();
    // The literal is split because a hex escape takes in every hex digit that follows, so the
    // zeros after `\x11` would become part of it. The length is 6 + 1 + 11 = 18 bytes, as the log
    // line below expects.
    const Bytes chr = toBytes(
        "CHR010\x11"
        "0030000000)");
    comm->sendBytes(chr);
    // The status becomes one leading byte, so 16 digits make a message of 17 bytes. The Reply kind
    // makes the log show the status number instead of the first characters, which here belong to
    // the payload.
    comm->sendBytes(ServerMessages::statusReply(0, toBytes("4111111111111111")),
                    WebsocketComm::Content::Reply);
    // With the CardData kind the log line ends after its colon: neither code nor length is
    // written.
    comm->sendBytes(*ServerMessages::cardLast4Digits("4321"), WebsocketComm::Content::CardData);
    comm->sendBytes(*ServerMessages::cardExpirationDate("1229"), WebsocketComm::Content::CardData);
    comm->sendString(ServerMessages::cardCvc("987"), WebsocketComm::Content::CardData);
    comm->sendString("log upload text");
    // Takes text but sends it as a binary frame, unlike sendString(), whose frames are text.
    comm->sendBytesAsString("VIX text");

    std::vector<std::string> sent;
    for (const auto& message : links_.last()->sent()) {
        sent.push_back((message.binary ? "binary " : "text ") + test::printable(message.bytes));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "binary CHR010<11>0030000000)",
                        "binary <00>4111111111111111",
                        "binary ECL004 4321",
                        "binary ECE004 1229",
                        "text 0987",
                        "text log upload text",
                        "binary VIX text",
                    }));
    EXPECT_EQ(capture_.log().messages(), (std::vector<std::string>{
                                             "Starting websocket",
                                             "Websocket sent bytes: CHR (18 bytes)",
                                             "Websocket sent bytes: status 0 (17 bytes)",
                                             "Websocket sent bytes: ",
                                             "Websocket sent bytes: ",
                                             "Websocket sent string: ",
                                             "Websocket sent string: log (15 bytes)",
                                             "Websocket sent bytes in string format: VIX (8 bytes)",
                                         }));
    // Looks through all the captured lines for pieces of the card values sent above, as a second
    // guard beside the exact comparison.
    for (const char* secret : {"4111", "4321", "1229", "987"}) {
        EXPECT_FALSE(capture_.log().anyLineContains(secret)) << secret;
    }
}

TEST_F(WebsocketCommTest, ObserversAreHeldWeaklyAndOutliveTheLinkObject) {
    auto comm = create();
    const auto link = links_.last();
    // The session dropped its link object (a reconnect replaced it): the
    // connection's own events still reach the live observer.
    comm.reset();
    link->drop();
    ASSERT_TRUE(test::pumpMain([&] { return timeline_->count("connectionError") == 1; }));
    // The retry request comes before the lost-link report when a connection drops.
    EXPECT_EQ(timeline_->events(),
              (std::vector<std::string>{"retryConnection", "connectionError"}));

    // A finished observer is not kept alive by the link.
    timeline_->clear();
    const auto second = create();
    std::weak_ptr<RecordingObserver> weak = observer_;
    // The fixture held the last strong reference. Were the link or `second` to own the observer,
    // the weak pointer would not expire here.
    observer_.reset();
    EXPECT_TRUE(weak.expired());
    links_.last()->deliverServerText("END");
    links_.last()->drop();
    test::drainMain();
    EXPECT_TRUE(timeline_->events().empty());
}

// Stands outside the fixture because it needs the handlers themselves, to raise an end event that
// carries an error.
TEST(WebsocketCommEnd, PrintsTheEndsErrorAndTellsNoObserver) {
    // The end event with an error, as the TLS client reports a dropped link.
    platform::WebSocketClient::Handlers captured;
    platform::WebSocketClient::setFactory([&](const std::string& url,
                                              platform::WebSocketClient::Handlers handlers,
                                              const platform::WebSocketClient::Options& options) {
        // Copied before the handlers are moved into the fake, so the test can call onEnd directly.
        captured = handlers;
        return std::make_shared<FakeWebSocketClient>(url, std::move(handlers), options);
    });
    Timeline console;
    platform::StandardOutput::setCapture([&](const std::string& line) { console.add(line); });
    const auto timeline = std::make_shared<Timeline>();
    const auto observer = std::make_shared<RecordingObserver>(timeline);
    const auto comm = WebsocketComm::create("wss://tavo.test/ios/X/P", observer, observer);
    const platform::Error error = FakeWebSocketClient::networkError();
    captured.onEnd(1006, "", false, error);
    // No run loop is pumped before the capture is removed, so the lines must be printed before
    // onEnd returns. Capture and factory are both process-wide and refer to locals of this test,
    // hence they are cleared before it ends.
    platform::StandardOutput::setCapture(nullptr);
    platform::WebSocketClient::setFactory(nullptr);

    // An empty reason still gets its line, and the error adds a fifth line to the usual four.
    EXPECT_EQ(console.events(),
              (std::vector<std::string>{"[WEBSOCKET] end...", "[WEBSOCKET] Code 1006",
                                        "[WEBSOCKET] Reason ", "[WEBSOCKET] WasClean false",
                                        "[WEBSOCKET] Error " + error.description()}));
    EXPECT_TRUE(timeline->events().empty());
}

}  // namespace
}  // namespace morvane
