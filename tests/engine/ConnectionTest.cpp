#include "engine/Connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/PeluTerminalPayment.h"
#include "engine/EngineFakes.h"
#include "engine/MessageHandler.h"
#include "engine/ServerMessages.h"
#include "engine/WebsocketComm.h"
#include "platform/Clock.h"
#include "platform/HostApplication.h"
#include "support/Url.h"
#include "terminal/TerminalProtocolChannel.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using test::Timeline;

constexpr const char* kVendor = "2f6a3c1e-9b7d-4e21-8c55-0a1b2c3d4e5f";
constexpr const char* kVendorUpper = "2F6A3C1E-9B7D-4E21-8C55-0A1B2C3D4E5F";

// The kit's clock for these tests: stands still until advanced, and puts
// every wait on the timeline with its length ("wait 1000 ms").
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

platform::Error networkError() {
    return platform::Error("Network", -1009, {{"NSLocalizedDescription", "connection lost"}});
}

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previousHosts_ = Url::hosts();
        Url::setHosts({"api.tavo.test", "confirm.tavo.test", "tavo.test", "logs.tavo.test"});
        platform::HostApplication::setVendorIdentifier(std::string(kVendor));
        platform::Clock::setShared(clock_);
        PeluTerminalPayment::setCommandRetry(std::nullopt);
    }
    void TearDown() override {
        platform::Clock::setShared(nullptr);
        platform::HostApplication::setVendorIdentifier(std::nullopt);
        Url::setHosts(previousHosts_);
        PeluTerminalPayment::setCommandRetry(std::nullopt);
    }

    // A card session as the card flows set it up: handler, listener, link.
    std::shared_ptr<Connection> cardSession(const std::optional<std::string>& operation) {
        auto conn = Connection::create(&TerminalProtocolChannel::shared());
        conn->createMessageHandler();
        conn->getMessageHandler()->setOperationInProgress(operation);
        conn->setApplicationDisplayListener(display_);
        EXPECT_TRUE(conn->connect());
        return conn;
    }

    std::shared_ptr<Connection> pixSession() {
        auto conn = Connection::createPix(false);
        conn->createMessageHandlerPix();
        conn->setApplicationDisplayListener(display_);
        EXPECT_TRUE(conn->connect());
        return conn;
    }

    // Fires a transport error of `link` on a thread of its own, as the
    // client's worker does, and returns that thread.
    std::thread errorOnWorker(const std::shared_ptr<test::ScriptedLink>& link,
                              std::atomic<bool>& returned) {
        returned = false;
        return std::thread([link, &returned] {
            link->fireError(networkError());
            returned = true;
        });
    }

    Url::Hosts previousHosts_;
    test::LogCapture capture_;
    std::shared_ptr<Timeline> timeline_ = std::make_shared<Timeline>();
    std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>(timeline_);
    test::ScriptedLinks links_{timeline_};
    std::shared_ptr<test::RecordingDisplay> display_ =
        std::make_shared<test::RecordingDisplay>(timeline_);
};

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
        test::SelectedPinpad pinpad(c.name, timeline_);
        const auto conn = Connection::create(&TerminalProtocolChannel::shared());
        const std::string url =
            std::string("wss://tavo.test/ios/") + kVendorUpper + "/" + c.segment;
        EXPECT_EQ(conn->getHost(), url);
        EXPECT_EQ(conn->getTerminalName(), c.name);
        ASSERT_TRUE(conn->connect());
        EXPECT_EQ(links_.links().back()->url(), url);
        // PIX sessions are named after the selected pinpad too.
        EXPECT_EQ(Connection::createPix(false)->getHost(), url);
    }
    const auto events = timeline_->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1], "link1: open");
    EXPECT_TRUE(capture_.log().contains("Connect"));
}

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

TEST_F(ConnectionTest, RepliesAreOneBinaryMessageOfStatusAndData) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto conn = cardSession("CHR");
    timeline_->clear();
    conn->sendCommandResponseCode(0);
    conn->sendCommandResponse(0, toBytes("ABC"));
    conn->sendCommandResponse(42, Bytes{});
    conn->sendToServer(ServerMessages::fncReply("0001"));
    EXPECT_EQ(timeline_->events(),
              (std::vector<std::string>{"link1: binary <00>", "link1: binary <00>ABC",
                                        "link1: binary *", "link1: binary <00>0001||"}));
    EXPECT_TRUE(capture_.log().contains("Send command response code to server"));
    EXPECT_TRUE(capture_.log().contains("Send command response code and bytes to server"));
    EXPECT_TRUE(capture_.log().contains("Websocket sent bytes: status 0 (4 bytes)"));
}

TEST_F(ConnectionTest, ProcessingNoticeOnlyAfterGocOrGpn) {
    struct Case {
        std::optional<std::string> lastMessage;
        bool notice;
    };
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
    for (const auto& c : cases) {
        const auto conn = cardSession("CHR");
        if (c.lastMessage) {
            conn->onMessage(*c.lastMessage);
        }
        timeline_->clear();
        conn->sendCommandResponse(0, toBytes("OK"));
        const std::string reply = "link" + std::to_string(links_.count()) + ": binary <00>OK";
        if (c.notice) {
            EXPECT_EQ(timeline_->events(),
                      (std::vector<std::string>{"host: Processando... (19)",
                                                "pinpad: DSP014Processando...", reply}))
                << *c.lastMessage;
        } else {
            EXPECT_EQ(timeline_->events(), std::vector<std::string>{reply})
                << c.lastMessage.value_or("(none)");
        }
    }
    EXPECT_TRUE(capture_.log().contains("Check process"));
    EXPECT_TRUE(capture_.log().contains("Message from websocket"));
}

TEST_F(ConnectionTest, PixSessionShowsTheProcessingNoticeToTheHostOnly) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto conn = pixSession();
    conn->onMessage("GPN");
    timeline_->clear();
    conn->sendCommandResponseCode(0);
    EXPECT_EQ(timeline_->events(),
              (std::vector<std::string>{"host: Processando... (19)", "link1: binary <00>"}));
}

TEST_F(ConnectionTest, SevenTransportErrorsInACardCharge) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const Bytes opening = toBytes(
        "CHR003\x11"
        "0ab)");
    const auto conn = cardSession("CHR");
    conn->setOpeningMessage(opening);
    conn->wsComm()->sendBytes(opening);
    // Another operation has since replaced the class-wide buffer.
    PeluTerminalPayment::setCommandRetry(toBytes("PIX-of-another-operation"));

    for (int attempt = 1; attempt <= 6; ++attempt) {
        timeline_->clear();
        std::atomic<bool> returned{false};
        const auto link = links_.link(static_cast<std::size_t>(attempt - 1));
        std::thread worker = errorOnWorker(link, returned);
        ASSERT_TRUE(timeline_->waitFor("wait 1000 ms"));
        EXPECT_FALSE(returned);  // held in the 1 s pause
        clock_->advance(1s);
        worker.join();

        const std::string text = "Reconectando " + std::to_string(attempt);
        const std::string next = "link" + std::to_string(attempt + 1);
        EXPECT_EQ(timeline_->events(), (std::vector<std::string>{
                                           "host: " + text + " (24)",
                                           "pinpad: DSP0" + std::to_string(text.size()) + text,
                                           next + ": created " + link->url(),
                                           next + ": open",
                                           next + ": binary CHR003<11>0ab)",
                                           "wait 1000 ms",
                                       }));
        EXPECT_TRUE(capture_.log().contains("Retry Connection: " + std::to_string(attempt)));
        EXPECT_EQ(conn->wsComm()->websocket(), links_.links().back());
    }
    EXPECT_EQ(links_.count(), 7u);

    // The seventh error only tells the host.
    timeline_->clear();
    std::atomic<bool> returned{false};
    errorOnWorker(links_.link(6), returned).join();
    EXPECT_EQ(timeline_->events(), std::vector<std::string>{"host: Erro de conexao (15)"});
    EXPECT_EQ(links_.count(), 7u);
    EXPECT_TRUE(capture_.log().contains("ErrorConnection"));
}

TEST_F(ConnectionTest, ReconnectAnnouncesOnTheWorkerThread) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto conn = cardSession("CHR");
    std::atomic<bool> returned{false};
    std::thread worker = errorOnWorker(links_.link(0), returned);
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
        PeluTerminalPayment::setCommandRetry(toBytes("CHR-of-another-operation"));
        const auto conn = cardSession(c.operation);
        if (c.opening) {
            conn->setOpeningMessage(*c.opening);
        }
        const auto first = links_.count();
        timeline_->clear();
        std::atomic<bool> returned{false};
        std::thread worker = errorOnWorker(links_.link(first - 1), returned);
        ASSERT_TRUE(timeline_->waitFor("wait 1000 ms"));
        clock_->advance(1s);
        worker.join();
        ASSERT_EQ(links_.count(), first + 1);
        const std::string prefix = links_.links().back()->name() + ": binary ";
        std::vector<std::string> resent;
        for (const auto& event : timeline_->events()) {
            if (event.rfind(prefix, 0) == 0) {
                resent.push_back(event.substr(prefix.size()));
            }
        }
        EXPECT_EQ(resent, c.resent) << c.operation.value_or("(none)");
    }
}

TEST_F(ConnectionTest, PixSessionAnnouncesAttemptOneEachTimeWithoutANewLink) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto conn = pixSession();
    timeline_->clear();
    for (int k = 0; k < 3; ++k) {
        std::atomic<bool> returned{false};
        errorOnWorker(links_.link(0), returned).join();
    }
    EXPECT_EQ(timeline_->events(), std::vector<std::string>(3, "host: Reconectando 1 (24)"));
    EXPECT_EQ(links_.count(), 1u);
}

TEST_F(ConnectionTest, LostLinkTellsTheHostAndClosesThePinpadSession) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto card = cardSession("CHR");
    timeline_->clear();
    links_.link(0)->fireClose(1006, "", false);
    EXPECT_EQ(timeline_->events(), (std::vector<std::string>{"host: Erro de conexão (15)",
                                                             "pinpad: CLO015Erro de conexao"}));
    EXPECT_TRUE(capture_.log().contains("Connection Error"));

    // A PIX session has no pinpad session of its own to close.
    const auto pix = pixSession();
    timeline_->clear();
    links_.link(1)->fireClose(1006, "", false);
    EXPECT_EQ(timeline_->events(), std::vector<std::string>{"host: Erro de conexão (15)"});

    // The kit's own close after END shows nothing.
    timeline_->clear();
    card->closeConnection(1000);
    links_.link(0)->fireClose(1000, "Normal Closure", true);
    card->closeConnection(std::nullopt);
    EXPECT_EQ(timeline_->events(), std::vector<std::string>{"link1: close 1000 Normal Closure"});
}

TEST_F(ConnectionTest, DroppedLinkGivesTheReconnectThenTheLostLinkOfTheOldLink) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto conn = cardSession("CHR");
    const auto old = links_.link(0);
    timeline_->clear();
    std::atomic<bool> returned{false};
    std::thread worker = errorOnWorker(old, returned);
    ASSERT_TRUE(timeline_->waitFor("wait 1000 ms"));
    clock_->advance(1s);
    worker.join();
    // The replaced link still reports its own close.
    old->fireClose(1006, "", false);
    const auto events = timeline_->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "host: Reconectando 1 (24)");
    EXPECT_EQ(
        std::vector<std::string>(events.end() - 2, events.end()),
        (std::vector<std::string>{"host: Erro de conexão (15)", "pinpad: CLO015Erro de conexao"}));
}

TEST_F(ConnectionTest, SucceededPaymentSuppressesReconnectAndLostLink) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    for (const bool pix : {false, true}) {
        const auto conn = pix ? pixSession() : cardSession("CHR");
        conn->setPaymentSuccessful(true);
        const auto link = links_.links().back();
        const auto before = links_.count();
        timeline_->clear();
        std::atomic<bool> returned{false};
        errorOnWorker(link, returned).join();
        link->fireClose(1006, "", false);
        EXPECT_TRUE(timeline_->events().empty());
        EXPECT_EQ(links_.count(), before);
    }
}

TEST_F(ConnectionTest, FlagsAndListenerReachTheHandler) {
    test::SelectedPinpad pinpad("PAX-1", timeline_);
    const auto conn = Connection::create(&TerminalProtocolChannel::shared());
    EXPECT_FALSE(conn->isPaymentSuccessful());
    EXPECT_FALSE(conn->isPaymentFailed());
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
    links_.link(0)->fireClose(1006, "", false);
    links_.link(0)->fireMessage(toBytes("END"));
}

}  // namespace
}  // namespace morvane
