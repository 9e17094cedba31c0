// The session's pinpad side over the real pinpad link: the accessory
// transport, a pseudo-terminal and the simulated pinpad.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/EngineFakes.h"
#include "fakes/FakeWebSocketClient.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/engine/WebsocketComm.h"
#include "morvane/support/Url.h"
#include "morvane/terminal/TerminalProtocolChannel.h"
#include "terminal/PinpadTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using test::Timeline;
using tools::FakeWebSocketClient;

constexpr const char* kVendor = "2F6A3C1E-9B7D-4E21-8C55-0A1B2C3D4E5F";

// The simulator's clock, with every waitUntil put on the timeline.
class RecordingPinpadClock : public tools::PinpadFakeClock {
  public:
    RecordingPinpadClock(const tools::PinpadSimulator& pinpad, std::shared_ptr<Timeline> timeline)
        : PinpadFakeClock(pinpad), timeline_(std::move(timeline)) {}
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   SteadyTime deadline, const std::function<bool()>& pred) override {
        const auto length =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyNow());
        timeline_->add("wait " + std::to_string(length.count()) + " ms");
        return PinpadFakeClock::waitUntil(lock, cv, deadline, pred);
    }

  private:
    std::shared_ptr<Timeline> timeline_;
};

class SessionWithPinpadTest : public testing::AccessoryPinpadTest {
  protected:
    void SetUp() override {
        AccessoryPinpadTest::SetUp();
        recordingClock = std::make_shared<RecordingPinpadClock>(*pinpad, timeline);
        platform::Clock::setShared(recordingClock);
        previousHosts = Url::hosts();
        Url::setHosts({"api.tavo.test", "confirm.tavo.test", "tavo.test", "logs.tavo.test"});
        platform::HostApplication::setVendorIdentifier(std::string(kVendor));
        const auto device = DevicesManager::shared().getSelectedDevice();
        ASSERT_NE(device, nullptr);
        device->open();
        conn = Connection::create(&TerminalProtocolChannel::shared());
        conn->createMessageHandler();
        conn->getMessageHandler()->setOperationInProgress("CHR");
        conn->setApplicationDisplayListener(display);
        ASSERT_TRUE(conn->connect());
        pinpad->clearRecords();
    }

    void TearDown() override {
        conn.reset();
        test::drainMain();
        platform::HostApplication::setVendorIdentifier(std::nullopt);
        Url::setHosts(previousHosts);
        AccessoryPinpadTest::TearDown();
    }

    std::vector<std::string> commands() {
        EXPECT_TRUE(pinpad->waitUntilQuiet());
        return pinpad->records().commands;
    }

    std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
    std::shared_ptr<RecordingPinpadClock> recordingClock;
    Url::Hosts previousHosts;
    tools::FakeWebSocketFactory links;
    std::shared_ptr<test::RecordingDisplay> display =
        std::make_shared<test::RecordingDisplay>(timeline);
    std::shared_ptr<Connection> conn;
};

TEST_F(SessionWithPinpadTest, UrlNamesTheAccessoryPinpad) {
    EXPECT_EQ(links.last()->url(), std::string("wss://tavo.test/ios/") + kVendor + "/ACME-123");
}

TEST_F(SessionWithPinpadTest, ProcessingNoticeReachesThePinpadBeforeTheReply) {
    pinpad->answer("DSP", "DSP000000");
    display->onShow = [&](const std::string&) {
        timeline->add("sent " + std::to_string(links.last()->sent().size()));
    };
    // A session without a handler, so that the last server message is set
    // without the relay answering it.
    const auto bare = Connection::create(&TerminalProtocolChannel::shared());
    bare->setApplicationDisplayListener(display);
    ASSERT_TRUE(bare->connect());
    bare->onMessage("GOC0120000000001000");
    bare->sendCommandResponse(0, toBytes("OK"));
    EXPECT_EQ(commands(), std::vector<std::string>{"DSP014Processando..."});
    EXPECT_EQ(timeline->events(),
              (std::vector<std::string>{"sent 0", "host: Processando... (19)"}));
    ASSERT_EQ(links.last()->sent().size(), 1u);
    EXPECT_EQ(links.last()->sent()[0].bytes, toBytes(std::string("\0OK", 3)));
}

TEST_F(SessionWithPinpadTest, ReconnectShowsTheAttemptOnThePinpadThenResends) {
    const Bytes opening = toBytes("CHR000\x11)");
    conn->setOpeningMessage(opening);
    std::thread worker(
        [link = links.last()] { link->deliverError(FakeWebSocketClient::networkError()); });
    ASSERT_TRUE(timeline->waitFor("wait 1000 ms"));
    recordingClock->advance(1s);
    worker.join();
    EXPECT_EQ(commands(), std::vector<std::string>{"DSP014Reconectando 1"});
    ASSERT_EQ(links.count(), 2u);
    ASSERT_EQ(links.last()->sent().size(), 1u);
    EXPECT_EQ(links.last()->sent()[0].bytes, opening);
}

// The seventh error shows nothing on the worker: the session's end text
// comes once its link has ended, on the main thread.
TEST_F(SessionWithPinpadTest, SixAnnouncedAttemptsThenTheHostAlone) {
    const Bytes opening = toBytes("CHR000\x11)");
    conn->setOpeningMessage(opening);
    std::vector<std::string> expectedPinpad;
    std::vector<std::string> expectedHost;
    for (int attempt = 1; attempt <= 7; ++attempt) {
        std::thread worker(
            [link = links.last()] { link->deliverError(FakeWebSocketClient::networkError()); });
        if (attempt <= 6) {
            ASSERT_TRUE(timeline->waitFor("wait 1000 ms", static_cast<std::size_t>(attempt)));
            recordingClock->advance(1s);
            expectedPinpad.push_back("DSP014Reconectando " + std::to_string(attempt));
            expectedHost.push_back("host: Reconectando " + std::to_string(attempt) + " (24)");
        }
        worker.join();
    }
    EXPECT_EQ(commands(), expectedPinpad);
    links.last()->deliverClose(1006, "", false);
    ASSERT_TRUE(test::pumpMain([&] { return timeline->count("host: Erro de conexão (15)") == 1; }));
    expectedHost.push_back("host: Erro de conexão (15)");
    std::vector<std::string> host;
    for (const auto& event : timeline->events()) {
        if (event.rfind("host: ", 0) == 0) {
            host.push_back(event);
        }
    }
    EXPECT_EQ(host, expectedHost);
    ASSERT_EQ(links.count(), 7u);
    for (std::size_t k = 1; k < 7; ++k) {
        ASSERT_EQ(links.clients()[k]->sent().size(), 1u);
        EXPECT_EQ(links.clients()[k]->sent()[0].bytes, opening);
    }
}

TEST_F(SessionWithPinpadTest, LostLinkClosesThePinpadSession) {
    links.last()->deliverClose(1006, "", false);
    ASSERT_TRUE(test::pumpMain([&] { return timeline->count("host: Erro de conexão (15)") == 1; }));
    EXPECT_EQ(commands(), std::vector<std::string>{"CLO015Erro de conexao"});
}

}  // namespace
}  // namespace morvane
