#pragma once

// A server session as the payment classes set it up, against the scripted
// WebSocket client (the test plays the server) and the pinpad simulator
// plugged in as an accessory. Timers and the pinpad's silent waits run on
// the simulator's fake clock.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "RecordingListeners.h"
#include "SessionSetup.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/FakeWebSocketClient.h"
#include "morvane/engine/ConfirmationOutbox.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/platform/net/HttpClient.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/UserDefaultsUtils.h"
#include "morvane/terminal/DevicesManager.h"
#include "morvane/terminal/TerminalProtocolChannel.h"
#include "platform/net/NetworkTestSupport.h"
#include "terminal/PinpadTestSupport.h"

namespace morvane::testing {

// The bytes of one reply to the server.
inline Bytes reply(std::uint8_t status, const std::string& data = "") {
    Bytes bytes = toBytes(" " + data);
    bytes[0] = status;
    return bytes;
}

// An "FPS" message: the FNC input and the result JSON, lengths counted in
// characters.
inline std::string fpsMessage(const std::string& fncInput, const std::string& json) {
    auto digits = [](std::size_t value, int width) {
        std::string text = std::to_string(value);
        return std::string(width > static_cast<int>(text.size()) ? width - text.size() : 0, '0') +
               text;
    };
    return "FPS0000000" + digits(platform::Text::characterCount(fncInput), 3) + fncInput +
           digits(platform::Text::characterCount(json), 6) + json;
}

// A JSON body message ("VTS", "CPF", ...): code, six digits, the text.
inline std::string jsonMessage(const std::string& code, const std::string& json) {
    std::string length = std::to_string(platform::Text::characterCount(json));
    return code + std::string(6 - length.size(), '0') + length + json;
}

class EngineSessionTest : public AccessoryPinpadTest {
  protected:
    void SetUp() override {
        AccessoryPinpadTest::SetUp();
        store = std::make_unique<TempStore>();
        platform::HostApplication::setVendorIdentifier("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
        Url::setHosts({"rest.test", "confirm.test", "socket.test", "logs.test"});
        platform::HttpClient::setShared(http);
        UserDefaultsUtils::set("m1", UserDefaultsUtils::marketplaceIdKey);
        UserDefaultsUtils::set("s1", UserDefaultsUtils::sellerIdKey);
        MessageHandler::resetCounterAsync();
        ConfirmationOutbox::shared().reset();
        auto device = DevicesManager::shared().getSelectedDevice();
        ASSERT_TRUE(device);
        device->open();
        startSession(Operation::CardCharge);
    }

    void TearDown() override {
        endSession();
        // A request the test sent over TLS has ended.
        EXPECT_TRUE(testing::runUntilNetworkIdle()) << "network operations still running";
        ConfirmationOutbox::shared().reset();
        platform::RunLoop::main().runDue();
        MessageHandler::resetCounterAsync();
        platform::HttpClient::setShared(nullptr);
        store.reset();
        AccessoryPinpadTest::TearDown();
    }

    // A new session replacing the current one, set up as the payment
    // classes do for `operation`.
    void startSession(Operation operation) {
        endSession();
        conn = setUpSession(operation, {payment, cardInformation, voids, display});
        ASSERT_TRUE(conn);
        handler = conn->getMessageHandler();
        ASSERT_TRUE(conn->connect());
        ws = sockets->last();
        ASSERT_TRUE(ws);
        ws->deliverOpen();
        platform::RunLoop::main().runDue();
        pinpad->waitUntilQuiet();
        pinpad->clearRecords();
        journal->clear();
        logs->clear();
    }

    // Lets go of the session.
    void endSession() {
        handler.reset();
        conn.reset();
    }

    // One server message, handled as the session's link hands it over.
    void serverSays(const std::string& message) { conn->onMessage(message); }

    // Replies sent to the server so far.
    std::vector<Bytes> replies() const {
        std::vector<Bytes> result;
        for (const auto& sent : ws->sent()) {
            result.push_back(sent.bytes);
        }
        return result;
    }

    // Pinpad commands received since the session started.
    std::vector<std::string> pinpadCommands() {
        pinpad->waitUntilQuiet();
        return pinpad->records().commands;
    }

    // Advances fake time and runs what fell due on the main loop.
    void advance(double seconds) {
        clock->advance(std::chrono::duration_cast<platform::Clock::Duration>(
            std::chrono::duration<double>(seconds)));
        platform::RunLoop::main().runDue();
    }

    // Pumps the main loop until `count` replies have gone out.
    bool waitForReplies(std::size_t count) {
        return pumpUntil([&] { return ws->sent().size() >= count; });
    }

    std::unique_ptr<TempStore> store;
    std::shared_ptr<tools::FakeHttpClient> http = std::make_shared<tools::FakeHttpClient>();
    std::unique_ptr<tools::FakeWebSocketFactory> sockets =
        std::make_unique<tools::FakeWebSocketFactory>();
    std::shared_ptr<HostJournal> journal = std::make_shared<HostJournal>();
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>(journal);
    std::shared_ptr<RecordingPayment> payment = std::make_shared<RecordingPayment>(journal);
    std::shared_ptr<RecordingVoid> voids = std::make_shared<RecordingVoid>(journal);
    std::shared_ptr<RecordingCardInformation> cardInformation =
        std::make_shared<RecordingCardInformation>(journal);

    std::shared_ptr<Connection> conn;
    std::shared_ptr<MessageHandler> handler;
    std::shared_ptr<tools::FakeWebSocketClient> ws;
};

}  // namespace morvane::testing
