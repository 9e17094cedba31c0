#include "engine/WebsocketComm.h"

#include <gtest/gtest.h>

#include "engine/EngineFakes.h"
#include "engine/ServerMessages.h"
#include "engine/WebsocketObserverProtocol.h"
#include "engine/WebsocketTimeoutProtocol.h"
#include "platform/StandardOutput.h"

namespace morvane {
namespace {

using test::Timeline;

class RecordingObserver : public WebsocketObserverProtocol, public WebsocketTimeoutProtocol {
  public:
    explicit RecordingObserver(std::shared_ptr<Timeline> timeline)
        : timeline_(std::move(timeline)) {}
    void onMessage(const std::string& response) override {
        timeline_->add("onMessage " + test::printable(toBytes(response)));
    }
    void retryConnection() override { timeline_->add("retryConnection"); }
    void connectionError() override { timeline_->add("connectionError"); }

  private:
    std::shared_ptr<Timeline> timeline_;
};

class WebsocketCommTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::StandardOutput::setCapture(
            [this](const std::string& line) { console_.add(line); });
    }
    void TearDown() override { platform::StandardOutput::setCapture(nullptr); }

    std::shared_ptr<WebsocketComm> create(const std::string& url = "wss://tavo.test/ios/X/P") {
        return WebsocketComm::create(url, observer_, observer_);
    }

    test::LogCapture capture_;
    std::shared_ptr<Timeline> timeline_ = std::make_shared<Timeline>();
    test::ScriptedLinks links_{timeline_};
    std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>(timeline_);
    Timeline console_;
};

TEST_F(WebsocketCommTest, CreatesOneConnectionForTheUrl) {
    const auto comm = create("wss://tavo.test/ios/ABC/PAX-1");
    ASSERT_EQ(links_.count(), 1u);
    EXPECT_EQ(links_.link(0)->url(), "wss://tavo.test/ios/ABC/PAX-1");
    EXPECT_EQ(links_.link(0)->options().requestTimeout, std::chrono::seconds(60));
    EXPECT_EQ(comm->websocket(), links_.link(0));
    EXPECT_EQ(capture_.log().messages().at(0), "Starting websocket");

    comm->open();
    links_.link(0)->fireOpen();
    EXPECT_EQ(timeline_->count("link1: open"), 1u);
    EXPECT_TRUE(capture_.log().contains("Websocket opened"));
}

TEST_F(WebsocketCommTest, OnlyBinaryUtf8MessagesReachTheObserver) {
    const auto comm = create();
    const auto link = links_.link(0);
    struct Case {
        Bytes payload;
        bool binary;
        std::string delivered;  // empty: nothing reaches the observer
    };
    const Case cases[] = {
        {toBytes("OPN"), true, "onMessage OPN"},
        {Bytes{}, true, "onMessage "},
        {toBytes("DSA007CONEXÃO009"), true, "onMessage DSA007CONEX<C3><83>O009"},
        {Bytes{'O', 'P', 0xC3}, true, ""},  // truncated sequence
        {Bytes{0xFF, 'A'}, true, ""},
        {toBytes("OPN"), false, ""},  // a text frame
    };
    for (const auto& c : cases) {
        timeline_->clear();
        const auto before = capture_.log().messages().size();
        link->fireMessage(c.payload, c.binary);
        const auto events = timeline_->events();
        const auto lines = capture_.log().messages();
        if (c.delivered.empty()) {
            EXPECT_TRUE(events.empty()) << test::printable(c.payload);
            EXPECT_EQ(lines.size(), before) << test::printable(c.payload);
        } else {
            EXPECT_EQ(events, std::vector<std::string>{c.delivered});
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back(), "Websocket received event");
        }
    }
}

TEST_F(WebsocketCommTest, OnlyCloseWith1006ReportsALostLink) {
    const auto comm = create();
    const auto link = links_.link(0);
    link->fireClose(1000, "Normal Closure", true);
    EXPECT_EQ(timeline_->count("connectionError"), 0u);
    link->fireClose(1002, "protocol error", false);
    EXPECT_EQ(timeline_->count("connectionError"), 0u);
    link->fireClose(1006, "", false);
    EXPECT_EQ(timeline_->count("connectionError"), 1u);
    EXPECT_EQ(capture_.log().messages(),
              (std::vector<std::string>{"Starting websocket", "Websocket closed",
                                        "Websocket closed", "Websocket closed"}));
    const auto console = console_.events();
    EXPECT_EQ(
        std::vector<std::string>(console.begin(), console.begin() + 4),
        (std::vector<std::string>{"[WEBSOCKET] close...", "[WEBSOCKET] Code 1000",
                                  "[WEBSOCKET] Reason Normal Closure", "[WEBSOCKET] Clean true"}));
    EXPECT_EQ(console.back(), "[WEBSOCKET] Clean false");
}

TEST_F(WebsocketCommTest, EndIsOnlyLogged) {
    const auto comm = create();
    links_.link(0)->fireEnd(1006, "gone", false,
                            platform::Error("NSPOSIXErrorDomain", 54, nlohmann::json::object()));
    EXPECT_TRUE(timeline_->events().size() == 1u);  // "link1: created"
    EXPECT_TRUE(capture_.log().contains("Websocket end"));
    const auto console = console_.events();
    ASSERT_EQ(console.size(), 5u);
    EXPECT_EQ(console[0], "[WEBSOCKET] end...");
    EXPECT_EQ(console[3], "[WEBSOCKET] WasClean false");
    EXPECT_EQ(console[4].rfind("[WEBSOCKET] Error Error Domain=NSPOSIXErrorDomain Code=54", 0), 0u);
}

TEST_F(WebsocketCommTest, OnlyNetworkErrorsAskForAReconnect) {
    const auto comm = create();
    const auto link = links_.link(0);
    struct Case {
        platform::Error error;
        bool retries;
    };
    const Case cases[] = {
        {platform::Error("Network", 1, {{"NSLocalizedDescription", "timed out"}}), true},
        {platform::Error("Transport", 2, {{"NSLocalizedDescription", "Network is down"}}), true},
        {platform::Error("Handshake", 3, {{"NSLocalizedDescription", "status 403"}}), false},
        {platform::Error("Transport", 4, {{"NSLocalizedDescription", "network down"}}), false},
    };
    for (const auto& c : cases) {
        timeline_->clear();
        link->fireError(c.error);
        EXPECT_EQ(timeline_->count("retryConnection"), c.retries ? 1u : 0u)
            << c.error.description();
        EXPECT_TRUE(capture_.log().contains("Websocket error - " + c.error.description()));
    }
}

TEST_F(WebsocketCommTest, SendLinesCarryCodeAndLengthOnly) {
    const auto comm = create();
    const Bytes chr = toBytes(
        "CHR010\x11"
        "0030000000)");
    comm->sendBytes(chr);
    comm->sendBytes(ServerMessages::statusReply(0, toBytes("4111111111111111")),
                    WebsocketComm::Content::Reply);
    comm->sendBytes(ServerMessages::cardLast4Digits("4321"), WebsocketComm::Content::CardData);
    comm->sendBytes(ServerMessages::cardExpirationDate("1229"), WebsocketComm::Content::CardData);
    comm->sendString(ServerMessages::cardCvc("987"), WebsocketComm::Content::CardData);
    comm->sendString("log upload text");
    comm->sendBytesAsString("VIX text");

    EXPECT_EQ(timeline_->events(), (std::vector<std::string>{
                                       "link1: created wss://tavo.test/ios/X/P",
                                       "link1: binary CHR010<11>0030000000)",
                                       "link1: binary <00>4111111111111111",
                                       "link1: binary ECL004 4321",
                                       "link1: binary ECE004 1229",
                                       "link1: text 0987",
                                       "link1: text log upload text",
                                       "link1: binary VIX text",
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
    for (const char* secret : {"4111", "4321", "1229", "987"}) {
        EXPECT_FALSE(capture_.log().anyLineContains(secret)) << secret;
    }
}

TEST_F(WebsocketCommTest, ObserversAreHeldWeaklyAndOutliveTheLinkObject) {
    auto comm = create();
    const auto link = links_.link(0);
    // The session dropped its link object (a reconnect replaced it): the
    // connection's own events still reach the live observer.
    comm.reset();
    link->fireClose(1006, "", false);
    EXPECT_EQ(timeline_->count("connectionError"), 1u);
    // A finished observer is not kept alive by the link.
    std::weak_ptr<RecordingObserver> weak = observer_;
    observer_.reset();
    EXPECT_TRUE(weak.expired());
    link->fireMessage(toBytes("END"));
    link->fireError(platform::Error("Network", 1));
    EXPECT_EQ(timeline_->count("onMessage END"), 0u);
    EXPECT_EQ(timeline_->count("retryConnection"), 0u);
}

}  // namespace
}  // namespace morvane
