// The session and its link against the local TLS test server: real TLS,
// real WebSocket frames, the client's own worker and main-queue delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/EngineFakes.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/engine/WebsocketComm.h"
#include "morvane/engine/WebsocketObserverProtocol.h"
#include "morvane/engine/WebsocketTimeoutProtocol.h"
#include "morvane/platform/net/TlsSettings.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/support/Url.h"
#include "morvane/terminal/TerminalProtocolChannel.h"
#include "test_server/TestServer.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using test::Timeline;
using tools::TestServer;

constexpr const char* kVendor = "2F6A3C1E-9B7D-4E21-8C55-0A1B2C3D4E5F";
constexpr auto kGuard = 10s;

// Records the link's events with the thread they came on ("main"/"worker").
class ThreadObserver : public WebsocketObserverProtocol, public WebsocketTimeoutProtocol {
  public:
    explicit ThreadObserver(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
    void onMessage(const std::string& response) override {
        timeline_->add("onMessage " + response + " on " + where());
    }
    void retryConnection() override { timeline_->add("retryConnection on " + where()); }
    void connectionError() override { timeline_->add("connectionError on " + where()); }

  private:
    static std::string where() { return platform::RunLoop::isMainThread() ? "main" : "worker"; }
    std::shared_ptr<Timeline> timeline_;
};

// The kit's clock, put on the timeline at every wait ("wait 1000 ms").
class RecordingClock : public platform::FakeClock {
  public:
    explicit RecordingClock(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   SteadyTime deadline, const std::function<bool()>& pred) override {
        const auto length =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyNow());
        timeline_->add("wait " + std::to_string(length.count()) + " ms");
        return FakeClock::waitUntil(lock, cv, deadline, pred);
    }

  private:
    std::shared_ptr<Timeline> timeline_;
};

// Runs the main loop until `pred` holds. The predicate may read the test
// server's state, which changes without waking the loop, so the loop is run
// in short slices (a guard for the test, not a delay of the kit).
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kGuard) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::RunLoop::main().runUntil(pred, 10ms)) {
            return true;
        }
    }
    return pred();
}

class SessionOverTlsTest : public ::testing::Test {
  protected:
    void SetUp() override { previousHosts_ = Url::hosts(); }

    void start(TestServer::Options options = {}) {
        server_ = std::make_unique<TestServer>(options);
        Url::setHosts(
            {"api.tavo.test", "confirm.tavo.test", server_->hostAndPort(), "logs.tavo.test"});
        platform::TlsSettings::setExtraCaFile(server_->caFile());
        platform::HostApplication::setVendorIdentifier(std::string(kVendor));
    }

    void TearDown() override {
        // Every link ends (its end event) before the next test starts.
        ASSERT_TRUE(pumpUntil([&] { return ends() >= links_; }));
        test::drainMain();
        server_.reset();
        platform::Clock::setShared(nullptr);
        platform::TlsSettings::setExtraCaFile("");
        platform::HostApplication::setVendorIdentifier(std::nullopt);
        Url::setHosts(previousHosts_);
    }

    std::shared_ptr<WebsocketComm> link(const std::string& path = "/ios/A/B",
                                        const std::string& host = "127.0.0.1") {
        ++links_;
        return WebsocketComm::create(server_->wssUrl(path, host), observer_, observer_);
    }

    std::size_t ends() {
        const auto lines = capture_.log().messages();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "Websocket end"));
    }

    // The next connection the server accepted, pumping the main loop
    // meanwhile (the client's worker waits for it to deliver the open).
    std::shared_ptr<TestServer::Connection> accepted() {
        std::shared_ptr<TestServer::Connection> connection;
        pumpUntil([&] {
            if (!connection) {
                connection = server_->nextConnection(0ms);
            }
            return connection != nullptr;
        });
        return connection;
    }

    // The code of the client's close frame, pumping the main loop meanwhile.
    static std::optional<int> closeCode(const TestServer::Connection& connection) {
        pumpUntil([&] { return connection.waitForClose(0ms).has_value(); });
        return connection.waitForClose(0ms);
    }

    test::LogCapture capture_;
    std::unique_ptr<TestServer> server_;
    Url::Hosts previousHosts_;
    std::size_t links_ = 0;
    std::shared_ptr<Timeline> timeline_ = std::make_shared<Timeline>();
    std::shared_ptr<ThreadObserver> observer_ = std::make_shared<ThreadObserver>(timeline_);
};

TEST_F(SessionOverTlsTest, SessionUrlPathNamesVendorAndPinpad) {
    start();
    test::SelectedPinpad pinpad("PAX 1/é", timeline_);
    const auto conn = Connection::create(&TerminalProtocolChannel::shared());
    conn->createMessageHandler();
    ASSERT_TRUE(conn->connect());
    ++links_;
    const auto connection = accepted();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->path(), std::string("/ios/") + kVendor + "/PAX%201%2F%C3%A9");
    conn->closeConnection(1000);
    EXPECT_EQ(closeCode(*connection), 1000);
}

TEST_F(SessionOverTlsTest, UntrustedCertificatesAreRefusedAndNothingIsSent) {
    for (const auto certificate :
         {TestServer::Certificate::WrongHost, TestServer::Certificate::CommonNameOnly,
          TestServer::Certificate::UnknownCa}) {
        start({certificate, {}});
        timeline_->clear();
        // By name: an address is only ever checked against the certificate's
        // alternative names.
        const auto comm = link("/ios/A/B", "localhost");
        comm->sendBytes(toBytes("CHR000\x11)"));
        comm->open();
        ASSERT_TRUE(pumpUntil([&] { return ends() >= links_; }));
        // A refused certificate is a transport error: its text has "Network".
        EXPECT_EQ(timeline_->events(), std::vector<std::string>{"retryConnection on worker"});
        EXPECT_TRUE(capture_.log().anyLineContains("Websocket error - "));
        EXPECT_EQ(server_->upgradeRequests(), 0u);
        EXPECT_EQ(server_->nextConnection(0ms), nullptr);
        server_.reset();
    }
}

TEST_F(SessionOverTlsTest, RefusedHandshakeIsNoReason) {
    start();
    server_->setHandshake({0ms, false, 403});
    const auto comm = link();
    ASSERT_TRUE(pumpUntil([&] { return ends() >= links_; }));
    EXPECT_TRUE(capture_.log().anyLineContains("Websocket error - "));
    EXPECT_TRUE(timeline_->events().empty());
}

TEST_F(SessionOverTlsTest, MessageQueuedBeforeTheHandshakeArrivesFirstAndOnce) {
    start();
    server_->setHandshake({200ms, false, 0});
    const auto comm = link();
    comm->sendBytes(toBytes("CHR000\x11)"));
    comm->open();
    const auto connection = accepted();
    ASSERT_NE(connection, nullptr);
    comm->sendString("0123", WebsocketComm::Content::CardData);
    ASSERT_TRUE(pumpUntil([&] { return connection->messages().size() >= 2; }));
    comm->close(1000, "Normal Closure");
    EXPECT_EQ(closeCode(*connection), 1000);
    EXPECT_EQ(connection->messages(),
              (std::vector<TestServer::Message>{{true, toBytes("CHR000\x11)")},
                                                {false, toBytes("0123")}}));
}

TEST_F(SessionOverTlsTest, ServerMessagesReachTheObserverOnTheMainLoopInOrder) {
    start();
    // Creating the link starts connecting.
    const auto comm = link();
    const auto connection = accepted();
    ASSERT_NE(connection, nullptr);
    connection->sendBinary(toBytes("OPN"));
    connection->sendText("ECL");  // a text frame reaches nobody
    connection->sendBinary(toBytes("DSA007CONEXÃO009"));
    connection->sendBinary(Bytes{0xC3});  // not UTF-8: reaches nobody
    connection->sendBinary(toBytes("END"));
    ASSERT_TRUE(pumpUntil([&] { return timeline_->count("onMessage END on main") == 1; }));
    connection->closeWith(1000, "bye");
    ASSERT_TRUE(pumpUntil([&] { return ends() >= links_; }));
    EXPECT_EQ(timeline_->events(), (std::vector<std::string>{"onMessage OPN on main",
                                                             "onMessage DSA007CONEXÃO009 on main",
                                                             "onMessage END on main"}));
}

TEST_F(SessionOverTlsTest, DroppedLinkReconnectsOnTheWorkerThenReportsTheCloseOnMain) {
    start();
    const auto clock = std::make_shared<RecordingClock>(timeline_);
    platform::Clock::setShared(clock);
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto display = std::make_shared<test::RecordingDisplay>(timeline_);

    const auto conn = Connection::create(&TerminalProtocolChannel::shared());
    conn->createMessageHandler();
    conn->getMessageHandler()->setOperationInProgress("CHR");
    conn->setApplicationDisplayListener(display);
    ASSERT_TRUE(conn->connect());
    ++links_;
    const Bytes opening = toBytes("CHR000\x11)");
    conn->setOpeningMessage(opening);
    conn->wsComm()->sendBytes(opening);
    const auto first = accepted();
    ASSERT_NE(first, nullptr);
    // Until the open event has run too: the link's worker waits for it, and
    // the main loop is not pumped while the reconnect is awaited below.
    ASSERT_TRUE(pumpUntil(
        [&] { return !first->messages().empty() && capture_.log().contains("Websocket opened"); }));

    first->drop();
    // The worker announces, reconnects, resends and pauses 1 s on the kit's
    // clock; the main loop is not needed for that.
    ASSERT_TRUE(timeline_->waitFor("wait 1000 ms", 1));
    ++links_;
    clock->advance(1s);
    std::shared_ptr<TestServer::Connection> second;
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (!second) {
                second = server_->nextConnection(0ms);
            }
            return second && !second->messages().empty() &&
                   capture_.log().contains("Websocket end");
        },
        kGuard));
    pumpUntil([] { return false; }, 50ms);

    EXPECT_EQ(second->path(), first->path());
    EXPECT_EQ(second->messages(), (std::vector<TestServer::Message>{{true, opening}}));
    const auto events = timeline_->events();
    // The old link's close and end come on the main loop and do nothing:
    // the new link is the session's.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "host: Reconectando 1 (24)",
                          "pinpad: DSP014Reconectando 1",
                          "wait 1000 ms",
                      }));
    EXPECT_NE(display->threadOf("Reconectando 1"), std::this_thread::get_id());

    conn->closeConnection(1000);
    EXPECT_EQ(closeCode(*second), 1000);
}

}  // namespace
}  // namespace morvane
