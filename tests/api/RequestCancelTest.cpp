// The host's cancel against a pinpad that is stuck in the middle of an
// exchange on another thread, over the accessory transport and the
// simulated pinpad.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A charge cancelled while it is being set up, over the same pinpad: the
// set-up is held at one of its moments (a text it shows, or a pinpad command
// the pinpad keeps answering with SYN) and the host cancels there.
class CancelDuringTheSetUpTest : public testing::AccessoryPinpadTest {
  protected:
    void SetUp() override {
        AccessoryPinpadTest::SetUp();
        platform::HostApplication::setDataDirectory(data.path());
        platform::HostApplication::setVendorIdentifier(
            std::string("7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"));
        payment->setTerminalPaymentListener(listener);
        payment->setApplicationDisplayListener(display);
    }

    void TearDown() override {
        payment.reset();
        pinpad->setCommandObserver(nullptr);
        platform::HostApplication::setVendorIdentifier(std::nullopt);
        platform::HostApplication::setDataDirectory("");
        PeluTerminalPayment::setCommandRetry(std::nullopt);
        AccessoryPinpadTest::TearDown();
    }

    testing::TempDirectory data;
    tools::FakeWebSocketFactory sockets;
    std::shared_ptr<testing::RecordingDisplay> display =
        std::make_shared<testing::RecordingDisplay>();
    std::shared_ptr<testing::RecordingPayment> listener =
        std::make_shared<testing::RecordingPayment>();
    std::shared_ptr<testing::TestPayment> payment = std::make_shared<testing::TestPayment>();
};

// At every moment of the set-up the cancel is the charge's one outcome,
// paymentAborted: a pinpad command it cuts short is the cancel, not a pinpad
// that does not answer (no NO_PINPAD_ERROR, no error line). After the
// cancel's close the set-up sends the pinpad nothing (the close and its CAN
// are the pinpad's last bytes), shows nothing but the charge's end text,
// "CONEXÃO LIBERADA", once paymentAborted has returned, and opens no server
// link.
TEST_F(CancelDuringTheSetUpTest, ACancelAtOnceEndsTheSetUpWherever) {
    const std::string connectingToTerminal = "Conectando ao terminal. Aguarde.";
    const struct {
        const char* name;
        // The set-up waits while it shows this text, until the cancel waits
        // for it (a text is a step of the set-up, which the cancel lets
        // end before it calls paymentAborted)...
        const char* heldAtText;
        // ...or while the pinpad answers the command of this code.
        const char* heldAtCommand;
        // What the pinpad and the host got before the cancel.
        std::vector<std::string> commands;
        std::vector<std::string> texts;
        const char* stoppedAt;
    } moments[] = {
        {"before the pinpad session opens",
         "Conectando ao terminal. Aguarde.",
         nullptr,
         {},
         {connectingToTerminal},
         "Charge ended before its pinpad session"},
        {"while the pinpad has the opening (OPN)",
         nullptr,
         "OPN",
         {"OPN"},
         {connectingToTerminal},
         "Charge ended before its pinpad session"},
        {"while the pinpad shows the opening's text (DSP)",
         nullptr,
         "DSP",
         {"OPN", "DSP013Conectando..."},
         {connectingToTerminal},
         "Charge ended before its pinpad session"},
        {"once the pinpad session is open",
         "Conectando...",
         nullptr,
         {"OPN", "DSP013Conectando..."},
         {connectingToTerminal, "Conectando..."},
         "Charge ended before its server session"},
    };
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        listener = std::make_shared<testing::RecordingPayment>();
        payment->setTerminalPaymentListener(listener);
        display->clear();
        std::promise<void> cancelled;
        auto cancelledFuture = cancelled.get_future().share();
        std::promise<void> held;
        auto heldFuture = held.get_future();
        display->onShow = [&](const std::string& text, TerminalMessageType) {
            if (moment.heldAtText && text == moment.heldAtText) {
                held.set_value();
                EXPECT_TRUE(logs->waitFor("Cancel waits for the set-up's step"));
            }
        };
        const auto start = clock->steadyNow();
        if (moment.heldAtCommand) {
            // The command gets a SYN every 0.5 s and nothing more, until a
            // CAN; the fake time stops 1 s in, while the exchange runs.
            const std::string code = moment.heldAtCommand;
            pinpad->setCommandObserver([this, code](const std::string& command) {
                if (command.rfind(code, 0) == 0) {
                    pinpad->stickNext(SYN);
                }
            });
            clock->holdAt(start + 1s);
        }
        pinpad->clearRecords();
        logs->clear();
        const std::size_t links = sockets.count();

        payment->charge(10.0, PaymentType::option1, 1, "mkt-1", "seller-1", "pk_marker");
        if (moment.heldAtCommand) {
            ASSERT_TRUE(clock->waitUntilHeld(10s));
            ASSERT_TRUE(pinpad->stuck());
        } else {
            ASSERT_EQ(heldFuture.wait_for(10s), std::future_status::ready);
        }
        auto cancel = std::async(std::launch::async, [this] { payment->requestCancel(); });
        ASSERT_EQ(cancel.wait_for(10s), std::future_status::ready);
        cancel.get();
        const auto shownAtCancel = display->texts();
        cancelled.set_value();
        clock->holdAt(std::nullopt);
        pinpad->setCommandObserver(nullptr);

        // The set-up has ended (on its own queue), where it says.
        EXPECT_TRUE(logs->waitFor(moment.stoppedAt));
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        display->onShow = nullptr;
        EXPECT_TRUE(testing::pumpMainUntil(
            *clock, [this] { return display->count("CONEXÃO LIBERADA") > 0; }, 10s));
        testing::pumpMainUntil(
            *clock, [] { return false; }, 50ms);

        EXPECT_EQ(listener->names(), std::vector<std::string>{"paymentAborted"});
        EXPECT_FALSE(logs->contains("Outcome already delivered: paymentAborted not called"));
        const auto texts = logs->texts();
        EXPECT_TRUE(std::none_of(texts.begin(), texts.end(), [](const std::string& text) {
            return text.find("no answer to its opening") != std::string::npos;
        })) << "no error line blames the pinpad";

        auto commands = moment.commands;
        commands.push_back(kCancelClose);
        EXPECT_EQ(pinpad->records().commands, commands);
        ASSERT_FALSE(pinpad->records().received.empty());
        EXPECT_EQ(pinpad->records().received.back(), CAN) << "the cancel's CAN comes last";
        auto shown = moment.texts;
        shown.push_back("CONEXÃO LIBERADA");
        EXPECT_EQ(display->texts(), shown);
        EXPECT_EQ(display->shown().back().code, 35);
        EXPECT_EQ(shownAtCancel, moment.texts) << "nothing but the end text after the cancel";
        EXPECT_EQ(sockets.count(), links) << "no server link";
    }
}

}  // namespace
}  // namespace morvane
