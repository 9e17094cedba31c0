// The server-message dispatcher of one session: the fuzz input is the
// operation the session runs (its first byte) and, one per line, the messages
// the server sends in it. A line that begins with 0xFF (never in a server
// message, which is UTF-8) is no message: the rest of it is the pinpad's
// answer to the next command the kit sends it; commands without one get their
// code and status 000. Each message reaches the kit as the WebSocket link
// hands it over; the pinpad answers at once; the session's polls and timers
// run on a fake clock; the confirm/revert service never answers. The session
// ends with the server's close.
//
// Checked: no crash, no undefined behaviour, nothing leaked (a reference
// cycle between the session's objects shows up as a leak).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "engine/EngineFakes.h"
#include "engine/RecordingListeners.h"
#include "engine/SessionSetup.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/FakeWebSocketClient.h"
#include "morvane/engine/ConfirmationOutbox.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/platform/net/HttpClient.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/platform/settings/KeyValueStore.h"
#include "morvane/support/Url.h"
#include "morvane/support/UserDefaultsUtils.h"
#include "morvane/terminal/DevicesManager.h"

namespace morvane::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxMessages = 32;
constexpr std::uint8_t kPinpadAnswer = 0xFF;
// Poll ticks (0.1 s each) run after each message: the polled answer and the
// "TLR" reply (0.3 s) come within them.
constexpr int kTicksPerMessage = 4;

struct Harness {
    Harness() : clock(std::make_shared<platform::FakeClock>()) {
        quietKit();
        platform::Clock::setShared(clock);
        platform::HostApplication::setDataDirectory(scratchDirectory());
        platform::HostApplication::setVendorIdentifier("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
        platform::HostApplication::setInfoDictionary(
            nlohmann::json{{"CFBundleShortVersionString", "1.0.0"}});
        Url::setHosts({"rest.test", "confirm.test", "socket.test", "logs.test"});
    }

    void runDue() {
        while (platform::RunLoop::main().runDue() > 0) {
        }
    }
    void tick() {
        clock->advance(100ms);
        runDue();
    }

    std::shared_ptr<platform::FakeClock> clock;
    const std::string storePath = scratchDirectory() + "/defaults.json";
};

// Everything one session uses, fresh for each input.
struct Session {
    explicit Session(Harness& harness) : harness_(harness) {
        std::remove(harness.storePath.c_str());
        platform::KeyValueStore::setStandard(
            std::make_shared<platform::KeyValueStore>(harness.storePath));
        UserDefaultsUtils::set("m1", UserDefaultsUtils::marketplaceIdKey);
        UserDefaultsUtils::set("s1", UserDefaultsUtils::sellerIdKey);
        MessageHandler::resetCounterAsync();
        // Every confirm or revert stays unanswered: its completion goes with
        // this session's client.
        http->script(
            std::vector<tools::FakeHttpClient::Answer>(16, tools::FakeHttpClient::Answer::never()));
        platform::HttpClient::setShared(http);
        pinpad->answerFor = [this](const std::string& command) {
            if (answers.empty()) {
                return toBytes(command.substr(0, 3) + "000000");
            }
            Bytes answer = std::move(answers.front());
            answers.pop_front();
            return answer;
        };
        DevicesManager::shared().selectDevice(pinpad);
    }

    ~Session() {
        if (ws) {
            ws->deliverClose(1000, "Normal Closure");
            harness_.runDue();
        }
        handler.reset();
        connection.reset();
        // What the session left to post is not the next input's.
        ConfirmationOutbox::shared().reset();
        harness_.runDue();
        // The selection keeps the pinpad until the next session's.
        pinpad->answerFor = nullptr;
        platform::HttpClient::setShared(nullptr);
        MessageHandler::resetCounterAsync();
    }

    bool start(testing::Operation operation) {
        connection = testing::setUpSession(operation, {payment, cardInformation, voids, display});
        if (!connection) {
            return false;
        }
        handler = connection->getMessageHandler();
        if (!connection->connect()) {
            return false;
        }
        ws = sockets.last();
        if (!ws) {
            return false;
        }
        ws->deliverOpen();
        harness_.runDue();
        return true;
    }

    void pinpadWillAnswer(Bytes answer) { answers.push_back(std::move(answer)); }

    void serverSends(const Bytes& message) {
        ws->deliverMessage(message, true);
        harness_.runDue();
        for (int i = 0; i < kTicksPerMessage; ++i) {
            harness_.tick();
        }
    }

    Harness& harness_;
    std::shared_ptr<tools::FakeHttpClient> http = std::make_shared<tools::FakeHttpClient>();
    tools::FakeWebSocketFactory sockets;
    std::shared_ptr<test::Timeline> timeline = std::make_shared<test::Timeline>();
    std::shared_ptr<test::ScriptedPinpad> pinpad =
        std::make_shared<test::ScriptedPinpad>("PAX-1", timeline);
    std::shared_ptr<testing::HostJournal> journal = std::make_shared<testing::HostJournal>();
    std::shared_ptr<testing::RecordingDisplay> display =
        std::make_shared<testing::RecordingDisplay>(journal);
    std::shared_ptr<testing::RecordingPayment> payment =
        std::make_shared<testing::RecordingPayment>(journal);
    std::shared_ptr<testing::RecordingVoid> voids =
        std::make_shared<testing::RecordingVoid>(journal);
    std::shared_ptr<testing::RecordingCardInformation> cardInformation =
        std::make_shared<testing::RecordingCardInformation>(journal);
    std::shared_ptr<Connection> connection;
    std::shared_ptr<MessageHandler> handler;
    std::shared_ptr<tools::FakeWebSocketClient> ws;
    // Pinpad answers for the next commands, in order.
    std::deque<Bytes> answers;
};

}  // namespace
}  // namespace morvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace morvane;
    static fuzz::Harness harness;
    if (size == 0) {
        return 0;
    }
    fuzz::Session session(harness);
    const auto operation = static_cast<testing::Operation>(data[0] & 3);
    fuzz::expect(session.start(operation), "a session starts");

    std::size_t messages = 0;
    const std::uint8_t* const end = data + size;
    for (const std::uint8_t* from = data + 1; from < end && messages < fuzz::kMaxMessages;
         ++messages) {
        const std::uint8_t* to = from;
        while (to < end && *to != '\n') {
            ++to;
        }
        if (from < to && *from == fuzz::kPinpadAnswer) {
            session.pinpadWillAnswer(Bytes(from + 1, to));
        } else {
            session.serverSends(Bytes(from, to));
        }
        from = to + 1;
    }
    return 0;
}
