// The host's cancel against a pinpad that is stuck in the middle of an
// exchange on another thread, over the accessory transport and the
// simulated pinpad.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "ApiFixture.h"
#include "fakes/FakeWebSocketClient.h"
#include "morvane/engine/Connection.h"
#include "morvane/terminal/DevicesManager.h"
#include "morvane/terminal/TerminalProtocolChannel.h"
#include "terminal/PinpadTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::cat;
using tools::PinpadSimulator;

constexpr std::uint8_t SYN = 0x16;
constexpr std::uint8_t CAN = 0x18;
const std::string kCancelClose = "CLO029    OPERACAO        CANCELADA";

class RequestCancelTest : public testing::AccessoryPinpadTest {
  protected:
    void SetUp() override {
        AccessoryPinpadTest::SetUp();
        const auto device = DevicesManager::shared().getSelectedDevice();
        ASSERT_NE(device, nullptr);
        device->open();
        payment->setTerminalPaymentListener(listener);
        // A charge's session with its (scripted) link, as the cancel needs.
        auto session = Connection::create(&TerminalProtocolChannel::shared());
        session->createMessageHandler();
        ASSERT_TRUE(session->connect());
        payment->setConn(session);
    }

    void TearDown() override {
        payment.reset();
        AccessoryPinpadTest::TearDown();
    }

    tools::FakeWebSocketFactory sockets;
    std::shared_ptr<testing::TestPayment> payment = std::make_shared<testing::TestPayment>();
    std::shared_ptr<testing::RecordingPayment> listener =
        std::make_shared<testing::RecordingPayment>();
};

// The main thread relays a command that the pinpad answers with a SYN
// every 0.5 s; 1 s into it the host cancels. The running exchange is cut
// at once with CAN, the close with the cancel text follows, then CAN, and
// the host hears paymentAborted: all while the fake time is held at the
// cancel plus 1 s.
TEST_F(RequestCancelTest, ACancelDoesNotWaitForAStuckExchange) {
    pinpad->stickNext(SYN);
    const auto start = clock->steadyNow();
    clock->holdAt(start + 1s);
    std::optional<std::uint8_t> relayed;
    std::thread relay([&] {
        TerminalProtocolChannel::shared().sendACommand(
            "GIN00200", false, [&](const Bytes&, std::uint8_t code) { relayed = code; });
    });
    EXPECT_TRUE(clock->waitUntilHeld(10s));
    const auto cancelAt = clock->steadyNow();
    clock->holdAt(cancelAt + 1s);

    auto cancel = std::async(std::launch::async, [this] { payment->requestCancel(); });
    EXPECT_EQ(cancel.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(listener->count("paymentAborted"), 1u);
    EXPECT_LE(since(cancelAt), 1s);
    // Lets a link that did not end go on, so that the test ends.
    clock->holdAt(std::nullopt);
    cancel.wait();
    relay.join();

    EXPECT_EQ(relayed, std::optional<std::uint8_t>(40));
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    EXPECT_EQ(pinpad->records().received, cat({PinpadSimulator::frame("GIN00200"),
                                               {CAN},
                                               PinpadSimulator::frame(kCancelClose),
                                               {CAN}}));
}

}  // namespace
}  // namespace morvane
