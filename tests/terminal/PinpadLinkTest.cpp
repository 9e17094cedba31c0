// The pinpad link end to end: the kit's TerminalProtocolChannel over the
// accessory transport, a pseudo-terminal and the simulated pinpad.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "PinpadTestSupport.h"
#include "morvane/terminal/BtAccessoryDeviceFinder.h"
#include "morvane/terminal/DevicesManager.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::AccessoryPinpadTest;
using testing::cat;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using tools::PinpadSimulator;

constexpr std::uint8_t CAN = 0x18;

struct Outcome {
    int calls = 0;
    std::optional<Bytes> data;
    std::uint8_t code = 0xFF;
};

class PinpadLinkTest : public AccessoryPinpadTest {
  protected:
    void SetUp() override {
        AccessoryPinpadTest::SetUp();
        // The pinpad is opened as a payment operation opens it.
        const auto device = DevicesManager::shared().getSelectedDevice();
        ASSERT_NE(device, nullptr);
        device->open();
        ASSERT_NE(EADSessionController::sharedController().getSession(), nullptr);
        logs->clear();
        systemLog->clear();
    }
    TerminalProtocolChannel& link() { return TerminalProtocolChannel::shared(); }

    Outcome sendACommand(const std::string& command, bool isAsync) {
        Outcome o;
        link().sendACommand(command, isAsync, [&](const Bytes& output, std::uint8_t code) {
            ++o.calls;
            o.data = output;
            o.code = code;
        });
        return o;
    }
    Outcome tryRead(bool isAsync) {
        Outcome o;
        link().tryRead(isAsync, 1, 0, [&](const std::optional<Bytes>& data, std::uint8_t code) {
            ++o.calls;
            o.data = data;
            o.code = code;
        });
        return o;
    }
    // sendACommand on a thread of its own. If it has not ended within a
    // real-time guard, the session is closed to end it, and the test fails.
    // Then shows that the exchange lock is free: a cancel from another
    // thread goes out at once.
    Outcome boundedCommand(const std::string& command) {
        Outcome o;
        std::promise<void> finished;
        auto ended = finished.get_future();
        std::thread exchange([&] {
            o = sendACommand(command, false);
            finished.set_value();
        });
        const bool inTime = ended.wait_for(30s) == std::future_status::ready;
        if (!inTime) {
            EADSessionController::sharedController().closeSession();
        }
        exchange.join();
        EXPECT_TRUE(inTime) << "the exchange did not end";
        // A CAN of the exchange itself is counted first.
        EXPECT_TRUE(pinpad->waitUntilQuiet());
        const int cancels = pinpad->records().cancels;
        auto cancel = std::async(std::launch::async, [this] { link().abort(); });
        EXPECT_EQ(cancel.wait_for(10s), std::future_status::ready);
        cancel.wait();
        EXPECT_TRUE(pinpad->waitUntil([&](const auto& r) { return r.cancels == cancels + 1; }));
        return o;
    }
    // Everything the kit wrote, once the pinpad has taken it in.
    Bytes written() {
        EXPECT_TRUE(pinpad->waitUntilQuiet());
        return pinpad->records().received;
    }
};

TEST_F(PinpadLinkTest, OpenWritesExactlyItsFrameAfterOneClearBuffer) {
    int code = -1;
    link().terminalOpen([&](int c) { code = c; });
    EXPECT_EQ(code, 0);
    EXPECT_THAT(written(), ElementsAre(0x16, 0x4F, 0x50, 0x4E, 0x17, 0xA8, 0xA9));
    EXPECT_EQ(logs->count("Clear buffer"), 1u);
    EXPECT_LT(logs->indexOf("Clear buffer"), logs->indexOf("Write: "));
    EXPECT_THAT(pinpad->records().commands, ElementsAre("OPN"));
}

TEST_F(PinpadLinkTest, TheCancelTextGoesOutAsClo029) {
    const std::string text = "    OPERACAO        CANCELADA";
    int code = -1;
    link().terminalClose(text, [&](int c) { code = c; });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(written(),
              cat({{0x16, 0x43, 0x4C, 0x4F, 0x30, 0x32, 0x39}, toBytes(text), {0x17, 0xD0, 0x27}}));
}

TEST_F(PinpadLinkTest, SendACommandMapsThePinpadsAnswers) {
    struct Case {
        std::string answer;
        std::string output;
        std::uint8_t code;
    };
    const Case cases[] = {
        {"OPN000", "OPN000", 0},    {"OPN000000", "OPN000000", 0},
        {"GCR000003abc", "abc", 0}, {"NTM000005hello", "hello", 2},
        {"GDU042", "GDU042", 42},   {"GDU042000", "GDU042000", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // The command whose answer it is (a notification answers any).
        const std::string command = c.answer.starts_with("NTM") ? "TST" : c.answer.substr(0, 3);
        pinpad->answer(command, c.answer);
        const auto o = sendACommand(command, false);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.data, toBytes(c.output));
        EXPECT_EQ(o.code, c.code);
    }
    EXPECT_EQ(pinpad->records().cancels, 0);
}

TEST_F(PinpadLinkTest, ARefusedCommandGives40AndOneCanWhenSynchronous) {
    for (const bool isAsync : {false, true}) {
        SCOPED_TRACE(isAsync);
        pinpad->clearRecords();
        pinpad->failNext(PinpadSimulator::Fault::Nak);
        const auto o = sendACommand("TST", isAsync);
        EXPECT_EQ(o.data, Bytes{});
        EXPECT_EQ(o.code, 40);
        EXPECT_EQ(written(), cat({PinpadSimulator::frame("TST"), isAsync ? Bytes{} : Bytes{CAN}}));
        EXPECT_EQ(pinpad->records().cancels, isAsync ? 0 : 1);
    }
}

TEST_F(PinpadLinkTest, AWrongCrcMakesTheKitWriteExactly0015AndReadAgain) {
    pinpad->answer("TST", "TST000003abc");
    pinpad->failNext(PinpadSimulator::Fault::WrongCrc);
    const auto o = sendACommand("TST", false);
    EXPECT_EQ(o.data, toBytes("abc"));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(written(), cat({PinpadSimulator::frame("TST"), {0x00, 0x15}}));
    EXPECT_EQ(pinpad->records().naks, 1);
}

TEST_F(PinpadLinkTest, ACrcThatStaysWrongEndsAfterThreeNaks) {
    pinpad->failAlways(PinpadSimulator::Fault::WrongCrc);
    const auto o = sendACommand("TST", false);
    EXPECT_EQ(o.data, Bytes{});
    EXPECT_EQ(o.code, 40);
    EXPECT_EQ(written(),
              cat({PinpadSimulator::frame("TST"), {0x00, 0x15, 0x00, 0x15, 0x00, 0x15}, {CAN}}));
}

TEST_F(PinpadLinkTest, ZeroBytesInTheBodyAreDropped) {
    pinpad->answer("TST", "TST000003abc");
    pinpad->failNext(PinpadSimulator::Fault::ZeroBytesInBody);
    const auto o = sendACommand("TST", false);
    EXPECT_EQ(o.data, toBytes("abc"));
    EXPECT_EQ(pinpad->records().naks, 0);
}

TEST_F(PinpadLinkTest, ACutFrameIsRefusedAndItsRetransmissionTaken) {
    pinpad->answer("TST", "TST000003abc");
    pinpad->failNext(PinpadSimulator::Fault::CutFrame);
    const auto start = clock->steadyNow();
    const auto o = sendACommand("TST", false);
    EXPECT_EQ(o.data, toBytes("abc"));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(pinpad->records().naks, 1);
    // The frame was given up after three silent waits.
    EXPECT_GE(since(start), 3s);
    EXPECT_LE(since(start), 6s);
}

TEST_F(PinpadLinkTest, EndlessZeroBytesAfterASynEndAtTheFrameCap) {
    pinpad->failNext(PinpadSimulator::Fault::EndlessZeros);
    const auto o = boundedCommand("TST");
    // Taken as a wrong CRC: the kit's NAK, then a zero byte read as NAK.
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.data, Bytes{});
    EXPECT_EQ(o.code, 40);
    EXPECT_EQ(pinpad->records().naks, 1);
}

TEST_F(PinpadLinkTest, ATrickledFrameEndsTenSecondsAfterItsSyn) {
    pinpad->answer("TST", "TST000003abc");
    pinpad->failNext(PinpadSimulator::Fault::Trickle);
    const auto start = clock->steadyNow();
    const auto o = boundedCommand("TST");
    // Refused as a wrong CRC at the frame time; the retransmission is taken.
    EXPECT_EQ(o.data, toBytes("abc"));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(pinpad->records().naks, 1);
    EXPECT_GE(since(start), TerminalProtocolChannel::MAX_FRAME_TIME);
    EXPECT_LE(since(start), TerminalProtocolChannel::MAX_FRAME_TIME + 2s);
}

TEST_F(PinpadLinkTest, ASilentPinpadEndsAFirstByteReadAfterTwoToFourSeconds) {
    pinpad->failNext(PinpadSimulator::Fault::Silence);
    const auto start = clock->steadyNow();
    const auto o = sendACommand("TST", false);
    EXPECT_EQ(o.data, Bytes{});
    EXPECT_EQ(o.code, 40);
    EXPECT_GE(since(start), 2s);
    EXPECT_LE(since(start), 4s);
    EXPECT_EQ(written(), cat({PinpadSimulator::frame("TST"), {CAN}}));
}

// The ways a pinpad stays stuck after the SYN of its answer, until CAN.
struct Stuck {
    const char* name;
    std::optional<std::uint8_t> byte;
};
const Stuck kStuck[] = {
    {"zeros", 0x00},
    {"a byte every 0.5 s", 0x41},
    {"a SYN every 0.5 s", 0x16},
    {"silence", std::nullopt},
};

// A cancel 1 s into such an exchange, by abort() or by the close of a
// cancel, reaches the pinpad as CAN at once and ends the exchange with its
// failure. The fake time is held at the cancel plus 1 s: whatever would
// need more would stop there, and the test would fail.
TEST_F(PinpadLinkTest, ACancelEndsAStuckExchangeAtOnce) {
    const std::string idle = "    OPERACAO        CANCELADA";
    for (const auto& stuck : kStuck) {
        for (const bool byClose : {false, true}) {
            SCOPED_TRACE(std::string(stuck.name) + (byClose ? ", close" : ", abort"));
            ASSERT_TRUE(pinpad->waitUntilQuiet());
            pinpad->clearRecords();
            pinpad->stickNext(stuck.byte);
            const auto start = clock->steadyNow();
            clock->holdAt(start + 1s);
            Outcome o;
            std::promise<void> finished;
            auto ended = finished.get_future();
            std::thread exchange([&] {
                o = sendACommand("TST", false);
                finished.set_value();
            });
            EXPECT_TRUE(clock->waitUntilHeld(10s));
            const auto cancelAt = clock->steadyNow();
            clock->holdAt(cancelAt + 1s);
            int closed = -1;
            auto cancel = std::async(std::launch::async, [&] {
                if (byClose) {
                    link().terminalClose(idle, [&](int code) { closed = code; });
                } else {
                    link().abort();
                }
            });
            EXPECT_EQ(cancel.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
            EXPECT_TRUE(pinpad->waitUntil([](const auto& r) { return r.cancels >= 1; }));
            EXPECT_LE(since(cancelAt), 1s);
            // Lets a link that did not end go on, so that the test ends.
            clock->holdAt(std::nullopt);
            cancel.wait();
            exchange.join();

            EXPECT_EQ(o.calls, 1);
            EXPECT_EQ(o.data, Bytes{});
            EXPECT_EQ(o.code, 40);
            EXPECT_FALSE(pinpad->stuck());
            // CAN straight after the command: no NAK, no second CAN; the
            // close goes out after it.
            Bytes expected = cat({PinpadSimulator::frame("TST"), {CAN}});
            if (byClose) {
                EXPECT_EQ(closed, 0);
                expected = cat({expected, PinpadSimulator::frame("CLO029" + idle)});
            }
            EXPECT_EQ(written(), expected);
        }
    }
}

// However the pinpad stays stuck, an exchange holds the link 12 s at most;
// the frame rules' 10 s still hold within it.
TEST_F(PinpadLinkTest, AStuckPinpadHoldsTheLinkTwelveSecondsAtMost) {
    for (const auto& stuck : kStuck) {
        SCOPED_TRACE(stuck.name);
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        pinpad->stickNext(stuck.byte);
        const auto start = clock->steadyNow();
        const auto o = boundedCommand("TST");
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.data, Bytes{});
        EXPECT_EQ(o.code, 40);
        EXPECT_LE(since(start), TerminalProtocolChannel::MAX_EXCHANGE_TIME);
        if (stuck.byte) {
            // A frame that has not ended 10 s after its SYN is refused.
            EXPECT_GE(since(start), TerminalProtocolChannel::MAX_FRAME_TIME);
        }
    }
}

TEST_F(PinpadLinkTest, ALongRunningCommandIsPolledUntilItsAnswer) {
    pinpad->answer("GCR",
                   PinpadSimulator::Answer{{"NTM000005hello", "NTM000004wait"}, "GCR000003abc"});
    const auto started = sendACommand("GCR00012", true);
    EXPECT_EQ(started.data, Bytes{});
    EXPECT_EQ(started.code, 0);

    std::vector<std::string> polled;
    for (int i = 0; i < 3; ++i) {
        const auto o = tryRead(true);
        ASSERT_EQ(o.calls, 1);
        EXPECT_EQ(o.code, 0);
        polled.push_back(toString(o.data.value_or(Bytes{})));
    }
    EXPECT_THAT(polled, ElementsAre("NTM000005hello", "NTM000004wait", "GCR000003abc"));
    // Nothing more: the poll finds no data after its wait.
    const auto o = tryRead(true);
    EXPECT_EQ(o.data, Bytes{});
    EXPECT_EQ(o.code, 1);
}

TEST_F(PinpadLinkTest, WithoutSelectionEveryStepUsesAFreshFirstDeviceOnOneSession) {
    int code = -1;
    link().terminalOpen([&](int c) { code = c; });
    EXPECT_EQ(code, 0);
    const auto objects = logs->count("get device first of the list: Morvane.BtAccessoryDevice");
    // clearBuffer, write, isAvailable and read (ACK), isAvailable and read
    // (SYN), readCRCData: each on a device of its own.
    EXPECT_EQ(objects, 7u);
    EXPECT_EQ(logs->count("Init BtAccessoryDevice -> Name: ACME-123 - SerialNumber123 - "
                          "manufacturer: ACME"),
              objects);
    EXPECT_EQ(systemLog->count("setupControllerForAccessory entered protocolString is "
                               "com.acme.pinpad"),
              objects);
}

TEST_F(PinpadLinkTest, TheSelectedDeviceIsUsedThroughout) {
    const auto device = DevicesManager::shared().getConnectedDevicesList().front();
    DevicesManager::shared().selectDevice(device);
    logs->clear();
    int code = -1;
    link().terminalOpen([&](int c) { code = c; });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(logs->count("get device: Optional(Morvane.BtAccessoryDevice)"), 7u);
    EXPECT_FALSE(logs->contains("get device first of the list: Morvane.BtAccessoryDevice"));
}

TEST_F(PinpadLinkTest, ASocketPairCarriesTheLinkToo) {
    EADSessionController::sharedController().closeSession();
    unplug();
    auto pair = PinpadSimulator::onSocketPair();
    auto config = configuration();
    config.streamPath.clear();
    config.streamDescriptor = pair->kitDescriptor();
    accessory = platform::AccessoryManager::shared().registerAccessory(config);
    DevicesManager::shared().getSelectedDevice()->open();
    pair->answer("TST", "TST000003abc");
    const auto o = sendACommand("TST", false);
    EXPECT_EQ(o.data, toBytes("abc"));
    EXPECT_EQ(o.code, 0);
    EXPECT_THAT(pair->records().commands, ElementsAre("TST"));
    EADSessionController::sharedController().closeSession();
}

}  // namespace
}  // namespace morvane
