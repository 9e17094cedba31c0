#include "morvane/terminal/TerminalProtocolChannel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <thread>

#include "PinpadTestSupport.h"
#include "ScriptedDevice.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/terminal/CRC16.h"
#include "morvane/terminal/DevicesManager.h"
#include "pinpad_simulator/PinpadSimulator.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScriptedDevice;

constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t SYN = 0x16;
constexpr std::uint8_t ETB = 0x17;
constexpr std::uint8_t CAN = 0x18;
const Bytes kKitNak{0x00, NAK};

Bytes frame(const std::string& body) {
    return tools::PinpadSimulator::frame(body);
}
Bytes badFrame(const std::string& body) {
    Bytes f = frame(body);
    f.back() ^= 0xFF;
    return f;
}
Bytes repeat(std::uint8_t byte, std::size_t n) {
    return Bytes(n, byte);
}
using testing::cat;

// Each write but a CAN gets the next reply, as a pinpad answers a frame or
// the kit's NAK.
ScriptedDevice::Responder replies(std::vector<Bytes> queue) {
    auto pending = std::make_shared<std::deque<Bytes>>(queue.begin(), queue.end());
    return [pending](const Bytes& written) {
        if (written == Bytes{CAN} || pending->empty()) {
            return Bytes{};
        }
        Bytes next = pending->front();
        pending->pop_front();
        return next;
    };
}

// A pinpad that answers each command frame with ACK and a frame of its code
// and "000000", and refuses "TST" with NAK.
ScriptedDevice::Responder answering() {
    return [](const Bytes& written) {
        if (written.size() < 4 || written.front() != SYN) {
            return Bytes{};
        }
        const std::string code(written.begin() + 1, written.begin() + 4);
        return code == "TST" ? Bytes{NAK} : cat({{ACK}, frame(code + "000000")});
    };
}

struct Outcome {
    int calls = 0;
    std::optional<Bytes> data;
    std::uint8_t code = 0xFF;
};

// One answer read by tryRead: what waits on the line, the outcome, and the
// kit's NAKs with what the pinpad sends for each.
struct ReadCase {
    const char* name;
    bool isAsync;
    Bytes input;
    std::optional<Bytes> data;
    std::uint8_t code;
    std::vector<Bytes> afterNaks = {};
    std::size_t naks = 0;
};

class TerminalProtocolChannelTest : public ::testing::Test {
  protected:
    void SetUp() override { PLog::setInterceptor(logs); }
    void TearDown() override {
        link().pollEnded(kPolled);
        if (device) {
            // Clears the selection.
            DevicesManager::shared().btAccessoryDidDisconnect(device);
        }
        PLog::setInterceptor(nullptr);
    }
    std::shared_ptr<ScriptedDevice> use(
        ScriptedDevice::Responder responder = {},
        ScriptedDevice::CanAnswer canAnswer = ScriptedDevice::CanAnswer::Eot) {
        device = std::make_shared<ScriptedDevice>(std::move(responder), canAnswer);
        DevicesManager::shared().selectDevice(device);
        device->clearRecords();
        logs->clear();
        return device;
    }
    TerminalProtocolChannel& link() { return TerminalProtocolChannel::shared(); }

    Outcome tryRead(bool isAsync) {
        Outcome o;
        link().tryRead(isAsync, 0, 0, [&](const std::optional<Bytes>& data, std::uint8_t code) {
            ++o.calls;
            o.data = data;
            o.code = code;
        });
        return o;
    }
    Outcome trySend(const std::string& command, bool isAsync) {
        Outcome o;
        link().trySend(command, isAsync, [&](const std::optional<Bytes>& data, std::uint8_t code) {
            ++o.calls;
            o.data = data;
            o.code = code;
        });
        return o;
    }
    Outcome sendACommand(const std::string& command, bool isAsync) {
        Outcome o;
        link().sendACommand(command, isAsync, [&](const Bytes& output, std::uint8_t code) {
            ++o.calls;
            o.data = output;
            o.code = code;
        });
        return o;
    }
    // Reads `c`'s input on a fresh device: one completion with its outcome,
    // and nothing written but its NAKs.
    void expectRead(const ReadCase& c) {
        SCOPED_TRACE(c.name);
        use(replies(c.afterNaks));
        device->feed(c.input);
        const auto o = tryRead(c.isAsync);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.data, c.data);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(device->writes(), std::vector<Bytes>(c.naks, kKitNak));
    }
    // The bytes written after the command's frame.
    std::vector<Bytes> writesAfterFrame() const {
        auto w = device->writes();
        return w.empty() ? w : std::vector<Bytes>(w.begin() + 1, w.end());
    }

    // The command whose answer the relay polls, in the tests of the poll.
    static constexpr const char* kPolled = "GCR0001";

    std::shared_ptr<ScriptedDevice> device;
    std::shared_ptr<testing::LogRecorder> logs = std::make_shared<testing::LogRecorder>();
};

TEST_F(TerminalProtocolChannelTest, BuildsFramesOfSynBodyEtbAndCrc) {
    EXPECT_THAT(TerminalProtocolChannel::buildFrame("OPN"),
                ElementsAre(0x16, 0x4F, 0x50, 0x4E, 0x17, 0xA8, 0xA9));
    const CRC16 crc;
    const Bytes etbCrc = crc.crcToBytes(crc.calculate(Bytes{ETB}));
    EXPECT_THAT(TerminalProtocolChannel::buildFrame(""),
                ElementsAre(SYN, ETB, etbCrc[0], etbCrc[1]));
}

TEST_F(TerminalProtocolChannelTest, SendsACommandAsOneWriteAndAnEmptyOneNotAtAll) {
    use(replies({cat({{ACK}, frame("OPN000")})}));
    const auto o = trySend("OPN", false);
    EXPECT_THAT(device->writes(), ElementsAre(frame("OPN")));
    EXPECT_EQ(o.data, toBytes("OPN000"));

    device->clearRecords();
    device->feed({NAK});
    const auto empty = trySend("", false);
    EXPECT_THAT(device->writes(), IsEmpty());
    EXPECT_THAT(device->calls(), ElementsAre("isAvailable", "read"));
    EXPECT_EQ(empty.data, std::nullopt);
    EXPECT_EQ(empty.code, NAK);
}

TEST_F(TerminalProtocolChannelTest, ReadsOneAnswer) {
    const Bytes o = frame("O");
    const ReadCase cases[] = {
        {"async, nothing waiting", true, {}, Bytes{}, 1},
        {"async, ACK", true, {ACK}, Bytes{}, 1},
        {"sync, ACK then frame", false, cat({{ACK}, frame("OPN000")}), toBytes("OPN000"), 0},
        {"sync, NAK", false, {NAK}, std::nullopt, NAK},
        {"sync, unexpected byte", false, {0x41}, std::nullopt, NAK},
        {"sync, nothing", false, {}, std::nullopt, NAK},
        {"sync, frame", false, frame("OPN000"), toBytes("OPN000"), 0},
        {"async, frame", true, frame("OPN000"), toBytes("OPN000"), 0},
        {"empty body", false, frame(""), Bytes{}, 0},
        {"zeros in body", false, cat({{SYN, 0x00, 0x4F, 0x00}, Bytes(o.begin() + 2, o.end())}),
         toBytes("O"), 0},
        {"nine ACKs", false, cat({repeat(ACK, 9), frame("X")}), toBytes("X"), 0},
        {"ten ACKs", false, cat({repeat(ACK, 10), frame("X")}), std::nullopt, NAK},
    };
    for (const auto& c : cases) {
        expectRead(c);
    }
}

// A pinpad's EOT acknowledges a CAN that the kit wrote earlier; it may come
// after the input was cleared for the next command, so it is passed over
// wherever an answer's first byte is read.
TEST_F(TerminalProtocolChannelTest, AnEotIsPassedOverWhereAnAnswerBegins) {
    const ReadCase cases[] = {
        {"sync, ahead of the ACK", false, cat({{EOT, ACK}, frame("OPN000")}), toBytes("OPN000"), 0},
        {"sync, among the ACKs", false, cat({{ACK, EOT, EOT, ACK}, frame("OPN000")}),
         toBytes("OPN000"), 0},
        {"async, alone: nothing waits yet", true, {EOT}, Bytes{}, 1},
        {"async, ahead of the answer", true, cat({{EOT}, frame("GCR000000")}), toBytes("GCR000000"),
         0},
        {"async, ahead of the ACK", true, {EOT, ACK}, Bytes{}, 1},
        {"ahead of the retransmission after the kit's NAK",
         false,
         badFrame("OPN000"),
         toBytes("OPN000"),
         0,
         {cat({{EOT}, frame("OPN000")})},
         1},
    };
    for (const auto& c : cases) {
        expectRead(c);
    }
}

// Wherever the kit writes CAN (the session's clean line, the host's cancel,
// the CAN after a refused command), the pinpad's EOT, at once, a few
// milliseconds later (after the input was cleared for the next command) or
// never, leaves the next command its own answer: no second CAN.
TEST_F(TerminalProtocolChannelTest, TheCommandAfterACanGetsItsAnswerHoweverThePinpadAcknowledges) {
    using CanAnswer = ScriptedDevice::CanAnswer;
    const std::string cancelText = "    OPERACAO        CANCELADA";
    struct Scenario {
        const char* name;
        std::function<int(TerminalProtocolChannel&)> run;  // the last command's code
        std::vector<Bytes> writes;
    };
    const Scenario scenarios[] = {
        {"the session's opening",
         [](TerminalProtocolChannel& l) {
             int code = -1;
             l.cleanLine();
             l.terminalOpen([&](int c) { code = c; });
             return code;
         },
         {{CAN}, frame("OPN")}},
        {"the host's cancel, then the next opening",
         [&](TerminalProtocolChannel& l) {
             l.terminalClose(cancelText, [&](int) { l.abort(); });
             int code = -1;
             l.cleanLine();
             l.terminalOpen([&](int c) { code = c; });
             return code;
         },
         {frame("CLO029" + cancelText), {CAN}, {CAN}, frame("OPN")}},
        {"a refused command, then the next",
         [](TerminalProtocolChannel& l) {
             l.sendACommand("TST", false, [](const Bytes&, std::uint8_t) {});
             int code = -1;
             l.terminalDisplay("Aguarde", [&](int c) { code = c; });
             return code;
         },
         {frame("TST"), {CAN}, frame("DSP007Aguarde")}},
    };
    const std::pair<const char*, CanAnswer> answers[] = {
        {"EOT at once", CanAnswer::Eot},
        {"EOT later", CanAnswer::LateEot},
        {"no EOT", CanAnswer::Silent},
    };
    for (const auto& scenario : scenarios) {
        for (const auto& [answerName, answer] : answers) {
            SCOPED_TRACE(std::string(scenario.name) + ", " + answerName);
            use(answering(), answer);
            EXPECT_EQ(scenario.run(link()), 0);
            EXPECT_EQ(device->writes(), scenario.writes);
        }
    }
}

TEST_F(TerminalProtocolChannelTest, AnAsyncReadWithNothingWaitingDoesNotRead) {
    use();
    tryRead(true);
    EXPECT_THAT(device->calls(), ElementsAre("isAvailable"));
}

TEST_F(TerminalProtocolChannelTest, AWrongCrcIsAnsweredWithNakAndReadAgain) {
    struct Case {
        const char* name;
        bool isAsync;
        std::vector<Bytes> afterNaks;  // what each of the kit's NAKs brings
        std::optional<Bytes> data;
        std::uint8_t code;
        int naks;
    };
    const Case cases[] = {
        {"good retransmission", false, {frame("OPN000")}, toBytes("OPN000"), 0, 1},
        {"then NAK", false, {{NAK}}, std::nullopt, 0, 1},
        {"then nothing, async", true, {{}}, Bytes{}, 0, 1},
        {"then ACK, async", true, {{ACK}}, Bytes{}, 0, 1},
        {"third retransmission good",
         false,
         {badFrame("OPN000"), badFrame("OPN000"), frame("OPN000")},
         toBytes("OPN000"),
         0,
         3},
        {"always wrong",
         false,
         {badFrame("OPN000"), badFrame("OPN000"), badFrame("OPN000"), frame("OPN000")},
         std::nullopt,
         NAK,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(replies(c.afterNaks));
        device->feed(badFrame("OPN000"));
        const auto o = tryRead(c.isAsync);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.data, c.data);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(device->writes(), std::vector<Bytes>(c.naks, kKitNak));
        EXPECT_EQ(logs->count("Send NAK"), static_cast<std::size_t>(c.naks));
    }
}

// The NAK rounds are the exchange's: a read that goes on past a late answer
// (dropped for its code) has what that answer's rounds left, so that the
// exchange writes MAX_NAK_ROUNDS NAKs at most.
TEST_F(TerminalProtocolChannelTest, NakRoundsAreCountedOverTheWholeExchange) {
    const Bytes own = frame("FNC000002ok");
    use(replies({cat({{ACK}, badFrame("GCR000003abc")}),
                 cat({frame("GCR000003abc"), badFrame("FNC000002ok")}), badFrame("FNC000002ok"),
                 badFrame("FNC000002ok"), own}));
    const auto o = sendACommand("FNC0001X", false);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.data, Bytes{});
    EXPECT_EQ(o.code, 40);
    EXPECT_EQ(logs->count("Pinpad answer dropped: GCR is not the answer to FNC"), 1u);
    EXPECT_EQ(writesAfterFrame(), (std::vector<Bytes>{kKitNak, kKitNak, kKitNak, {CAN}}));
}

TEST_F(TerminalProtocolChannelTest, FramesThatCannotBeWholeFailTheCheck) {
    const CRC16 crc;
    // A body whose own CRC follows it without ETB would pass a bare CRC check.
    Bytes noEtb = toBytes("OPN000");
    const Bytes crcOfBody = crc.crcToBytes(crc.calculate(noEtb));
    noEtb.insert(noEtb.end(), crcOfBody.begin(), crcOfBody.end());
    Bytes tooLong(TerminalProtocolChannel::MAX_FRAME_BYTES - 2, 0x41);
    tooLong.push_back(ETB);
    const Bytes crcOfLong = crc.crcToBytes(crc.calculate(tooLong));
    tooLong.insert(tooLong.end(), crcOfLong.begin(), crcOfLong.end());
    Bytes longest(TerminalProtocolChannel::MAX_FRAME_BYTES - 3, 0x41);
    longest.push_back(ETB);
    const Bytes crcOfLongest = crc.crcToBytes(crc.calculate(longest));
    longest.insert(longest.end(), crcOfLongest.begin(), crcOfLongest.end());

    struct Case {
        const char* name;
        Bytes handedOver;
        bool passes;
    };
    const Case cases[] = {
        {"two bytes", {0x00, 0x00}, false},      {"nothing", {}, false},
        {"no ETB before the CRC", noEtb, false}, {"longer than the cap", tooLong, false},
        {"as long as the cap", longest, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(replies({{NAK}}));
        device->feed({SYN});
        device->handOverFrame(c.handedOver);
        const auto o = tryRead(false);
        EXPECT_EQ(o.calls, 1);
        if (c.passes) {
            EXPECT_EQ(o.data->size(), c.handedOver.size() - 3);
            EXPECT_THAT(device->writes(), IsEmpty());
        } else {
            EXPECT_EQ(o.data, std::nullopt);
            EXPECT_THAT(device->writes(), ElementsAre(kKitNak));
        }
    }
}

TEST_F(TerminalProtocolChannelTest, NoDeviceOrAReadThatNeverCompletesGivesNoResult) {
    EXPECT_EQ(tryRead(false).calls, 0);
    EXPECT_EQ(sendACommand("OPN", false).calls, 0);
    int codes = 0;
    link().terminalOpen([&](int) { ++codes; });
    link().abort();
    link().cleanInputBuffer();
    EXPECT_EQ(codes, 0);

    use(replies({{ACK}}));
    device->setCompletes(false);
    EXPECT_EQ(sendACommand("OPN", false).calls, 0);
    EXPECT_EQ(tryRead(true).calls, 0);
}

TEST_F(TerminalProtocolChannelTest, SendACommandMapsTheAnswer) {
    struct Case {
        Bytes answer;
        Bytes output;
        std::uint8_t code;
    };
    const Bytes notText{0x47, 0x43, 0x52, 0x30, 0x30, 0x30, 0x30, 0x30, 0x32, 0xFF, 0xFE};
    const Case cases[] = {
        {toBytes("OPN000"), toBytes("OPN000"), 0},
        {toBytes("OPN000000"), toBytes("OPN000000"), 0},
        {toBytes("GCR000003abc"), toBytes("abc"), 0},
        {toBytes("NTM000005hello"), toBytes("hello"), 2},
        {toBytes("NTM"), toBytes("NTM"), 2},
        {toBytes("GDU042"), toBytes("GDU042"), 42},
        {toBytes("GDU042000"), toBytes("GDU042000"), 0},
        {toBytes(""), toBytes(""), 0},
        // The header is cut by characters, not bytes.
        {toBytes("GCR\xC3\x83"
                 "00003xyz"),
         toBytes("xyz"), 0},
        // A combining mark belongs to the header's last character.
        {toBytes("GCR00000"
                 "3\xCC\x81"
                 "abc"),
         toBytes("abc"), 0},
        // Not UTF-8: the 9 header bytes are cut all the same.
        {notText, {0xFF, 0xFE}, 0},
        {{0x4E, 0x54, 0x4D, 0xFF}, {0x4E, 0x54, 0x4D, 0xFF}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.answer));
        // The command whose answer it is (an answer without a code, or a
        // notification, answers any).
        const std::string answer = toString(c.answer);
        const std::string command =
            answer.size() < 3 || answer.starts_with("NTM") ? "TST" : answer.substr(0, 3);
        use(replies({cat({{ACK}, frame(answer)})}));
        const auto o = sendACommand(command, false);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.data, c.output);
        EXPECT_EQ(o.code, c.code);
        EXPECT_THAT(device->writes(), ElementsAre(frame(command)));
    }
}

// A pinpad that was still running a command when its host went away
// answers it late, while it runs the next host's command: that command
// takes only a frame of its own code (or a notification); the late frame is
// dropped, named by its code alone, and the read goes on, up to
// MAX_DROPPED_ANSWERS such frames.
TEST_F(TerminalProtocolChannelTest, ACommandTakesOnlyTheAnswerOfItsOwnCode) {
    const std::string card = "4111111111111111";
    const Bytes late = frame("GCR00001800" + card);
    const Bytes own = frame("FNC0000101123456789");
    struct Case {
        const char* name;
        std::string command;
        bool isAsync;
        Bytes reply;  // what the pinpad sends for the command
        Bytes output;
        std::uint8_t code;
        // The code that the drop lines name, and how many there are.
        std::string dropped;
        std::size_t drops;
        bool cancelled;  // a CAN after the command's frame
    };
    const Case cases[] = {
        {"late answer, then its own", "FNC0001X", false, cat({{ACK}, late, own}),
         toBytes("1123456789"), 0, "GCR", 1, false},
        {"late answer ahead of the ACK", "FNC0001X", false, cat({late, {ACK}, own}),
         toBytes("1123456789"), 0, "GCR", 1, false},
        {"two late answers", "FNC0001X", false, cat({{ACK}, late, late, own}),
         toBytes("1123456789"), 0, "GCR", 2, false},
        {"the third ends the read as after a NAK", "FNC0001X", false,
         cat({{ACK}, late, late, late, own}), Bytes{}, 40, "GCR", 3, true},
        {"a notification after it is taken", "FNC0001X", false,
         cat({{ACK}, late, frame("NTM000005hello")}), toBytes("hello"), 2, "GCR", 1, false},
        {"a code not ASCII", "FNC0001X", false, cat({{ACK}, frame("\xC3\x83X000003abc"), own}),
         toBytes("1123456789"), 0, "??X", 1, false},
        {"too short for a code: taken", "FNC0001X", false, cat({{ACK}, frame("GC")}), toBytes("GC"),
         0, "", 0, false},
        {"an empty body: taken", "FNC0001X", false, cat({{ACK}, frame("")}), Bytes{}, 0, "", 0,
         false},
        {"asynchronous: dropped, then the ACK", "GOC000012SECRET", true, cat({late, {ACK}}),
         Bytes{}, 0, "GCR", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(replies({c.reply}));
        const auto o = sendACommand(c.command, c.isAsync);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.data, c.output);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(logs->count("Pinpad answer dropped: " + c.dropped + " is not the answer to " +
                              c.command.substr(0, 3)),
                  c.drops);
        EXPECT_EQ(writesAfterFrame(),
                  c.cancelled ? std::vector<Bytes>{{CAN}} : std::vector<Bytes>{});
        for (const auto& line : logs->texts()) {
            EXPECT_EQ(line.find(card), std::string::npos) << line;
            EXPECT_EQ(line.find("abc"), std::string::npos) << line;
        }
    }
}

// While the relay polls a command, its answer is no late answer: another
// command's read that meets it, and a clear of stale input that finds it
// waiting, hold it for the poll, whose next read hands it over without
// reading the pinpad. One is held at most; without a poll the frame is a
// late answer as any other.
TEST_F(TerminalProtocolChannelTest, ThePolledCommandsAnswerIsHeldForThePoll) {
    const Bytes polled = frame("GCR000003abc");
    const Bytes own = frame("FNC000002ok");
    struct Case {
        const char* name;
        bool polling;
        Bytes waiting;  // on the line before the command
        Bytes reply;    // the pinpad's answer to the command
        std::size_t drops;
        std::optional<Bytes> handedOver;  // by the poll's next read
    };
    const Case cases[] = {
        {"met by another command's read",
         true,
         {},
         cat({{ACK}, polled, own}),
         0,
         toBytes("GCR000003abc")},
        {"waiting before the clear", true, cat({{ACK, EOT}, frame("NTM000004WAIT"), polled}),
         cat({{ACK}, own}), 0, toBytes("GCR000003abc")},
        {"a second one",
         true,
         {},
         cat({{ACK}, polled, frame("GCR000003xyz"), own}),
         1,
         toBytes("GCR000003abc")},
        {"no poll", false, polled, cat({{ACK}, polled, own}), 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(replies({c.reply}));
        if (c.polling) {
            link().pollStarted(kPolled);
        }
        device->feed(c.waiting);
        const auto o = sendACommand("FNC0001X", false);
        EXPECT_EQ(o.data, toBytes("ok"));
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(logs->count("Pinpad answer dropped: GCR is not the answer to FNC"), c.drops);
        EXPECT_EQ(logs->count("Pinpad answer held for the poll of GCR"), c.polling ? 1u : 0u);
        EXPECT_EQ(writesAfterFrame(), std::vector<Bytes>{});

        device->clearRecords();
        const auto poll = tryRead(true);
        if (c.handedOver) {
            EXPECT_EQ(poll.data, c.handedOver);
            EXPECT_EQ(poll.code, 0);
            EXPECT_THAT(device->calls(), IsEmpty());
        } else {
            EXPECT_EQ(poll.data, Bytes{});
            EXPECT_EQ(poll.code, 1);
        }
        // Handed over once: the next read reads the pinpad.
        EXPECT_EQ(tryRead(true).code, 1);
        link().pollEnded(kPolled);
    }

    // A poll that ended lets go of what it held.
    use(replies({cat({{ACK}, polled, own})}));
    link().pollStarted(kPolled);
    sendACommand("FNC0001X", false);
    link().pollEnded(kPolled);
    EXPECT_EQ(tryRead(true).code, 1);
}

// The read past a late answer stays within the exchange's time: at its end
// the command ends as after a NAK, its own answer unread.
TEST_F(TerminalProtocolChannelTest, ALateAnswerIsReadPastOnlyWithinTheExchangesTime) {
    const auto clock = std::make_shared<platform::FakeClock>();
    platform::Clock::setShared(clock);
    use(replies({cat({{ACK}, frame("GCR000003abc"), frame("FNC000002ok")})}));
    device->onEachRead([&clock] { clock->advance(5s); });
    const auto o = sendACommand("FNC0001X", false);
    platform::Clock::setShared(nullptr);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.data, Bytes{});
    EXPECT_EQ(o.code, 40);
    EXPECT_EQ(logs->count("Pinpad answer dropped: GCR is not the answer to FNC"), 1u);
    const auto calls = device->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "read"), 3)
        << "the ACK at 5 s, the late answer at 10 s, then the end at 15 s";
    EXPECT_THAT(writesAfterFrame(), ElementsAre(Bytes{CAN}));
}

TEST_F(TerminalProtocolChannelTest, ARefusedCommandIsCancelledOnlyWhenSynchronous) {
    for (const bool isAsync : {false, true}) {
        SCOPED_TRACE(isAsync);
        use(replies({{NAK}}));
        const auto o = sendACommand("TST", isAsync);
        EXPECT_EQ(o.data, Bytes{});
        EXPECT_EQ(o.code, 40);
        EXPECT_EQ(writesAfterFrame(), isAsync ? std::vector<Bytes>{} : std::vector<Bytes>{{CAN}});
        EXPECT_EQ(logs->count("Try send no async abort"), isAsync ? 0u : 1u);
        EXPECT_TRUE(logs->contains("Output temp null"));
    }

    use(replies({{NAK}}));
    Outcome o;
    link().sendToTerminal("TST", false, [&](const std::optional<Bytes>& data, std::uint8_t code) {
        ++o.calls;
        o.data = data;
        o.code = code;
    });
    EXPECT_EQ(o.data, std::nullopt);
    EXPECT_EQ(o.code, 34);
    EXPECT_TRUE(logs->contains("sendToTerminal returnCode: 34"));
}

TEST_F(TerminalProtocolChannelTest, AnAsyncCommandReturnsAfterTheAckOrWhenNothingCame) {
    for (const Bytes& reply : {Bytes{ACK}, Bytes{}}) {
        use(replies({reply}));
        const auto o = sendACommand("GCR", true);
        EXPECT_EQ(o.data, Bytes{});
        EXPECT_EQ(o.code, 0);
    }
}

TEST_F(TerminalProtocolChannelTest, ClearsStaleInputOnceBeforeEachCommand) {
    use(replies({cat({{ACK}, frame("OPN000")})}));
    device->feed({0x41, 0x42});  // left over from earlier
    int code = -1;
    link().terminalOpen([&](int c) { code = c; });
    EXPECT_EQ(code, 0);
    const auto calls = device->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "clearBuffer");
    EXPECT_EQ(calls[1], "write");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "clearBuffer"), 1);
    EXPECT_TRUE(logs->contains("Terminal open response: 0"));
}

TEST_F(TerminalProtocolChannelTest, BuildsItsOwnCommands) {
    using Op = std::function<void(TerminalProtocolChannel&,
                                  const TerminalProtocolChannel::CodeCompletion&)>;
    struct Case {
        const char* name;
        Op op;
        std::string command;
        bool isAsync;
        std::string logLine;
    };
    const std::string forty(40, 'x');
    const std::string thirtyTwo(32, 'y');
    const Case cases[] = {
        {"open", [](auto& l, auto& cb) { l.terminalOpen(cb); }, "OPN", false,
         "Terminal open response: "},
        {"close, empty", [](auto& l, auto& cb) { l.terminalClose("", cb); }, "CLO000", true,
         "Terminal close response: "},
        {"close, 40 characters", [&](auto& l, auto& cb) { l.terminalClose(forty, cb); },
         "CLO032" + std::string(32, 'x'), true, "Terminal close response: "},
        {"close, cancel text",
         [](auto& l, auto& cb) { l.terminalClose("    OPERACAO        CANCELADA", cb); },
         "CLO029    OPERACAO        CANCELADA", true, "Terminal close response: "},
        {"display, 32 characters", [&](auto& l, auto& cb) { l.terminalDisplay(thirtyTwo, cb); },
         "DSP032" + thirtyTwo, false, ""},
        {"display", [](auto& l, auto& cb) { l.terminalDisplay("Processando...", cb); },
         "DSP014Processando...", false, ""},
        {"display, accented", [](auto& l, auto& cb) { l.terminalDisplay("CONEX\xC3\x83O OK", cb); },
         "DSP010CONEX\xC3\x83O OK", false, ""},
        {"remove card", [](auto& l, auto& cb) { l.terminalRemoveCard("abc", cb); }, "RMC032   abc",
         false, "Terminal remove card response: "},
        {"any command", [](auto& l, auto& cb) { l.sendSyncCommandToTermina("GIN00200", cb); },
         "GIN00200", false, "Terminal send async command. Response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An ACK alone: an asynchronous command ends there (0); a synchronous
        // one reads on, finds nothing and counts it refused (40).
        use(replies({{ACK}}));
        int code = -1;
        int calls = 0;
        c.op(link(), [&](int got) {
            code = got;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        ASSERT_FALSE(device->writes().empty());
        EXPECT_EQ(device->writes().front(), frame(c.command));
        EXPECT_EQ(code, c.isAsync ? 0 : 40);
        if (!c.logLine.empty()) {
            EXPECT_TRUE(logs->contains(c.logLine + std::to_string(code)));
        }
        if (c.command.starts_with("DSP")) {
            EXPECT_TRUE(logs->contains("Terminal display: " + c.command));
        }
    }
}

TEST_F(TerminalProtocolChannelTest, AbortWritesOneCan) {
    use();
    link().abort();
    EXPECT_THAT(device->writes(), ElementsAre(Bytes{CAN}));
    EXPECT_THAT(device->calls(), ElementsAre("write"));
    EXPECT_TRUE(logs->contains("Terminal protocol channel Abort"));
    EXPECT_EQ(link().checkKeyMpos(), "");
}

TEST_F(TerminalProtocolChannelTest, LogsNameACommandByItsCodeAlone) {
    use(replies({cat({{ACK}, frame("GCR000016CARD4111111111111")})}));
    sendACommand("GCR0004111111111111111", false);
    for (const auto& line : logs->texts()) {
        EXPECT_EQ(line.find("4111"), std::string::npos) << line;
    }
    EXPECT_TRUE(logs->contains("Trying to send command: GCR"));
    EXPECT_TRUE(logs->contains("sendToTerminal: GCR, isAsync: false"));
    EXPECT_TRUE(logs->contains("First byte read: 6"));
    EXPECT_TRUE(logs->contains("First byte read: 22"));
}

TEST_F(TerminalProtocolChannelTest, ACompletionMayUseTheLinkAgain) {
    use(replies({cat({{ACK}, frame("CLO000")}), cat({{ACK}, frame("OPN000")})}));
    std::vector<std::string> order;
    link().terminalClose("", [&](int) {
        order.push_back("closed");
        link().abort();
        link().sendACommand(
            "OPN", false, [&](const Bytes& out, std::uint8_t) { order.push_back(toString(out)); });
    });
    EXPECT_THAT(order, ElementsAre("closed", "OPN000"));
    EXPECT_THAT(device->writes(), ElementsAre(frame("CLO000"), Bytes{CAN}, frame("OPN")));
}

// A transport of the host's own knows nothing of the exchange's time: the
// link reads no more once it has passed, and ends as after a NAK.
TEST_F(TerminalProtocolChannelTest, AnExchangeReadsNoMoreOnceItsTimeIsUp) {
    const auto clock = std::make_shared<platform::FakeClock>();
    platform::Clock::setShared(clock);
    // ACKs without end, and each read takes 5 s.
    use(replies({repeat(ACK, 100)}));
    device->onEachRead([&clock] { clock->advance(5s); });
    const auto o = sendACommand("OPN", false);
    platform::Clock::setShared(nullptr);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.data, Bytes{});
    EXPECT_EQ(o.code, 40);
    const auto calls = device->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "read"), 3) << "at 5, 10 and 15 s";
    EXPECT_THAT(device->writes(), ElementsAre(frame("OPN"), Bytes{CAN}));
}

TEST_F(TerminalProtocolChannelTest, AnAbortOnAnotherThreadWaitsForTheExchange) {
    use(replies({cat({{ACK}, frame("OPN000")})}));
    device->holdReads(true);
    std::thread exchange([&] { link().terminalOpen([](int) {}); });
    ASSERT_TRUE(device->waitInRead());
    std::thread canceller([&] { link().abort(); });
    // While the exchange reads, the CAN must not go out (a guard of real
    // time: the CAN would come at once if nothing held it).
    EXPECT_FALSE(device->waitForWrites(2, 100ms));
    device->holdReads(false);
    exchange.join();
    canceller.join();
    EXPECT_THAT(device->writes(), ElementsAre(frame("OPN"), Bytes{CAN}));
}

// A session's clean line is CAN and the input cleared, in that order; it is
// no cancel: an exchange that another thread runs is waited for and ends
// with its own answer (abort() would cut it, and it would end with 40).
TEST_F(TerminalProtocolChannelTest, ACleanLineWaitsForAnotherThreadsExchangeAndCutsNone) {
    use(replies({cat({{ACK}, frame("OPN000")})}));
    device->holdReads(true);
    std::optional<int> opened;
    std::thread exchange([&] { link().terminalOpen([&](int code) { opened = code; }); });
    ASSERT_TRUE(device->waitInRead());
    std::thread cleaner([&] { link().cleanLine(); });
    // A guard of real time: the CAN would come at once if nothing held it.
    EXPECT_FALSE(device->waitForWrites(2, 100ms));
    device->holdReads(false);
    exchange.join();
    cleaner.join();
    EXPECT_EQ(opened, std::optional<int>(0));
    EXPECT_THAT(device->writes(), ElementsAre(frame("OPN"), Bytes{CAN}));
    const auto calls = device->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()),
                ElementsAre("write", "clearBuffer"));
}

// Once a newer pinpad session has begun, the calls of an earlier one send
// nothing, call no completion and cut nothing: a command of it that waits
// for the link gives up as the newer session begins, and its cancel (a
// close, CAN) leaves the exchange that runs to its answer. The newest
// session's calls run as they come.
TEST_F(TerminalProtocolChannelTest, ACallOfAnEarlierPinpadSessionSendsAndCutsNothing) {
    using Scope = TerminalProtocolChannel::SessionScope;
    use(replies({cat({{ACK}, frame("OPN000")}), cat({{ACK}, frame("DSP000")})}));
    device->holdReads(true);
    const auto earlier = link().beginPinpadSession();
    std::optional<int> opened;
    std::thread exchange([&] {
        const Scope scope(earlier);
        link().terminalOpen([&](int code) { opened = code; });
    });
    ASSERT_TRUE(device->waitInRead());
    bool waitingSent = false;
    auto waiting = std::async(std::launch::async, [&] {
        const Scope scope(earlier);
        link().sendACommand("GIN00200", false,
                            [&](const Bytes&, std::uint8_t) { waitingSent = true; });
        return scope.refused();
    });
    // A guard of real time: the command waits for the link.
    EXPECT_NE(waiting.wait_for(100ms), std::future_status::ready);

    const auto newer = link().beginPinpadSession();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "it gave up at once";
    EXPECT_TRUE(waiting.get());
    bool closed = false;
    {
        const Scope scope(earlier);
        link().terminalClose("", [&](int) { closed = true; });
        link().abort();
        EXPECT_TRUE(scope.refused());
    }
    device->holdReads(false);
    exchange.join();
    std::optional<int> shown;
    {
        const Scope scope(newer);
        link().terminalDisplay("x", [&](int code) { shown = code; });
        EXPECT_FALSE(scope.refused());
    }

    EXPECT_EQ(opened, std::optional<int>(0)) << "the running exchange was not cut";
    EXPECT_FALSE(waitingSent);
    EXPECT_FALSE(closed);
    EXPECT_EQ(shown, std::optional<int>(0));
    EXPECT_THAT(device->writes(), ElementsAre(frame("OPN"), frame("DSP001x")));
    EXPECT_EQ(
        logs->count("Pinpad session " + std::to_string(earlier) + " superseded by pinpad session " +
                    std::to_string(newer) + ": its pinpad call is skipped"),
        3u);
    EXPECT_EQ(link().newestPinpadSession(), newer);
}

}  // namespace
}  // namespace morvane
