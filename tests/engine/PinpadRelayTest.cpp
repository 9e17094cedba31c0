// The relay of pinpad commands: synchronous replies, the 0.1 s poll of
// long-running commands with their notifications, "TLI", and runs of "TLR".
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "SessionTestSupport.h"
#include "morvane/platform/accessory/AccessorySession.h"

namespace morvane {
namespace {

using testing::EngineSessionTest;
using testing::HostCall;
using testing::reply;
using testing::shown;
using tools::PinpadSimulator;
using Fault = tools::PinpadSimulator::Fault;

class PinpadRelayTest : public EngineSessionTest {
  protected:
    std::size_t ticks() const { return logs->count("Wait For Terminal Response"); }
};

TEST_F(PinpadRelayTest, SynchronousCommandIsAnsweredWithTheLinkCodeAndTheAnswerWithoutHeader) {
    struct Case {
        std::string command;
        std::string answer;
        Bytes reply;
    };
    const Case cases[] = {
        {"GIN", "GIN000011ACME PINPAD", reply(0, "ACME PINPAD")},
        {"OPX", "OPX000000", reply(0, "OPX000000")},
        {"ABC", "NTM000005hello", reply(2, "hello")},
        {"GDU", "GDU042", reply(42, "GDU042")},
        // Three characters spanning two asynchronous codes are synchronous.
        {"OCG", "OCG000002ok", reply(0, "ok")},
        {"ECH", "ECH000002ok", reply(0, "ok")},
    };
    for (const auto& c : cases) {
        startSession(testing::Operation::CardCharge);
        pinpad->answer(c.command.substr(0, 3), c.answer);
        serverSays(c.command);
        EXPECT_EQ(replies(), std::vector<Bytes>{c.reply}) << c.command;
        // (A reply to "OCG" also shows "Processando...": its code occurs in
        // "GOCGPN".)
        const auto commands = pinpadCommands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.front(), c.command);
    }
    // A refused command: nothing came back.
    startSession(testing::Operation::CardCharge);
    pinpad->failNext(Fault::Nak);
    serverSays("GIN");
    EXPECT_EQ(replies(), std::vector<Bytes>{reply(40)});
}

TEST_F(PinpadRelayTest, LongRunningCommandIsPolledEveryTenthOfASecondShowingNotifications) {
    pinpad->answer("GOC",
                   PinpadSimulator::Answer{{"NTM000016PASSE O CARTAO  ", "NTM000005HELLOWORLD"},
                                           "GOC012003ABC"});
    serverSays("GOC000012SECRET");
    pinpad->waitUntilQuiet();
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(ticks(), 0u);

    advance(0.05);
    EXPECT_EQ(ticks(), 0u);
    advance(0.05);
    EXPECT_EQ(ticks(), 1u);
    EXPECT_EQ(journal->calls(), std::vector<HostCall>{shown("PASSE O CARTAO  ", 19)});
    advance(0.1);
    EXPECT_EQ(ticks(), 2u);
    // Exactly the length the notification gives.
    EXPECT_EQ(journal->calls().back(), shown("HELLO", 19));
    EXPECT_TRUE(replies().empty());

    advance(0.1);
    EXPECT_EQ(ticks(), 3u);
    // The pinpad's own status and the answer without its header; the reply
    // to a "GOC" first shows that the kit is processing.
    EXPECT_EQ(replies(), std::vector<Bytes>{reply(12, "ABC")});
    EXPECT_EQ(journal->calls().back(), shown("Processando...", 19));
    EXPECT_EQ(handler->getTerminalResponse(), std::optional<std::uint8_t>(12));

    // The poll ended with the final answer.
    advance(1.0);
    EXPECT_EQ(ticks(), 3u);
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(PinpadRelayTest, NotificationsAfterTheOutcomeOfThePayment) {
    const PinpadSimulator::Answer answer{{"NTM000004WAIT"}, "GOC000000"};
    struct Case {
        bool succeeded;
        bool failed;
        std::vector<HostCall> shown;
    };
    const Case cases[] = {
        {true, false, {shown("TRANSAÇÃO APROVADA", 9)}},
        {false, true, {}},
        {false, false, {shown("WAIT", 19)}},
    };
    for (const auto& c : cases) {
        startSession(testing::Operation::CardCharge);
        conn->setPaymentSuccessful(c.succeeded);
        conn->setPaymentFailed(c.failed);
        pinpad->answer("GOC", answer);
        serverSays("GOC000000");
        pinpad->waitUntilQuiet();
        advance(0.1);
        EXPECT_EQ(journal->calls(), c.shown);
        // The poll goes on to the final answer in every case.
        advance(0.1);
        EXPECT_EQ(replies(), std::vector<Bytes>{reply(0)});
    }
}

TEST_F(PinpadRelayTest, FinalAnswersThatCannotBeReadAreAFailedExchange) {
    struct Case {
        std::string answer;
        Bytes reply;
    };
    const Case cases[] = {
        {"GCR000000", reply(0)},
        {"GCR005003abc", reply(5, "abc")},
        // Shorter than its status field: the field reads as the whole text.
        {"12", reply(12)},
        {"GCR255000", reply(255)},
        // No data, or a status that is not a byte: PP_COMMERR, no data.
        {"", reply(31)},
        {"GCR256000", reply(31)},
        {"GCR-01000", reply(31)},
        {"GCRABC000xyz", reply(31)},
    };
    for (const auto& c : cases) {
        startSession(testing::Operation::CardCharge);
        pinpad->answer("GCR", c.answer);
        serverSays("GCR000000");
        pinpad->waitUntilQuiet();
        advance(0.1);
        EXPECT_EQ(replies(), std::vector<Bytes>{c.reply}) << '"' << c.answer << '"';
    }

    // An empty answer does not repeat the status of the previous one.
    startSession(testing::Operation::CardCharge);
    pinpad->answer("GCR", "GCR005000");
    serverSays("GCR000000");
    pinpad->waitUntilQuiet();
    advance(0.1);
    pinpad->answer("GCR", "");
    serverSays("GCR000000");
    pinpad->waitUntilQuiet();
    advance(0.1);
    EXPECT_EQ(replies(), (std::vector<Bytes>{reply(5), reply(31)}));
}

TEST_F(PinpadRelayTest, NakDuringThePollIsAnsweredWithItsCode) {
    pinpad->failNext(Fault::Silence);
    serverSays("GCR000000");
    pinpad->waitUntilQuiet();
    pinpad->send(Bytes{0x15});
    advance(0.1);
    EXPECT_EQ(replies(), std::vector<Bytes>{reply(21)});
}

TEST_F(PinpadRelayTest, SecondLongRunningCommandReplacesThePoll) {
    pinpad->failNext(Fault::Silence);
    serverSays("GCR000000");
    advance(0.1);
    EXPECT_GE(ticks(), 1u);
    EXPECT_TRUE(logs->contains("PP Processing, result = 1"));

    pinpad->answer("GKY", "GKY000002OK");
    serverSays("GKY");
    pinpad->waitUntilQuiet();
    advance(0.1);
    advance(0.1);
    // Only the second command is answered.
    EXPECT_EQ(replies(), std::vector<Bytes>{reply(0, "OK")});
    advance(1.0);
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(PinpadRelayTest, SynchronousCommandDuringAPollLeavesThePollRunning) {
    pinpad->failNext(Fault::Silence);
    serverSays("CKE000000");
    advance(0.1);
    pinpad->answer("GIN", "GIN000002ID");
    serverSays("GIN");
    EXPECT_EQ(replies(), std::vector<Bytes>{reply(0, "ID")});

    pinpad->send(PinpadSimulator::frame("CKE000000"));
    pinpad->waitUntilQuiet();
    advance(0.1);
    EXPECT_EQ(replies(), (std::vector<Bytes>{reply(0, "ID"), reply(0)}));
}

// The polled command's answer that comes while the relay runs a synchronous
// command, or that waits on the line when that command clears stale input,
// is neither dropped for its code nor cleared unseen: the poll's next tick
// takes it to the server, and the poll ends.
TEST_F(PinpadRelayTest, APolledAnswerThatAnotherCommandMeetsReachesTheServer) {
    const std::string answer = "CKE000003abc";
    struct Case {
        const char* name;
        PinpadSimulator::Answer synchronous;  // the pinpad's answer to "GIN"
        bool waiting;                         // the polled answer came before "GIN"
    };
    const Case cases[] = {
        {"during the synchronous command's exchange", {{answer}, "GIN000002ID"}, false},
        {"between two ticks, before the synchronous command", {{}, "GIN000002ID"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startSession(testing::Operation::CardCharge);
        pinpad->failNext(Fault::Silence);
        serverSays("CKE000000");
        advance(0.1);
        ASSERT_EQ(ticks(), 1u);
        if (c.waiting) {
            pinpad->send(PinpadSimulator::frame(answer));
            ASSERT_TRUE(pinpad->waitUntilQuiet());
        }
        pinpad->answer("GIN", c.synchronous);
        serverSays("GIN");
        EXPECT_EQ(replies(), std::vector<Bytes>{reply(0, "ID")});

        advance(0.1);
        EXPECT_EQ(replies(), (std::vector<Bytes>{reply(0, "ID"), reply(0, "abc")}));
        EXPECT_EQ(ticks(), 2u);
        EXPECT_FALSE(logs->contains("Pinpad answer dropped: CKE is not the answer to GIN"));
        // The poll ended with it.
        advance(1.0);
        EXPECT_EQ(ticks(), 2u);
        EXPECT_EQ(replies().size(), 2u);
    }
}

// A pinpad that was still running an earlier command (one an earlier
// process left, say) answers it while it runs the relayed one: the relayed
// command, polled or synchronous, gets its own answer, and the late one
// reaches neither the server nor a log line.
TEST_F(PinpadRelayTest, ALateAnswerToAnotherCommandIsDroppedAndTheCommandGetsItsOwn) {
    const std::string card = "4111111111111111";
    const std::string late = "GCR00001800" + card;
    struct Case {
        const char* name;
        std::string command;
        PinpadSimulator::Answer answer;
        Bytes reply;
    };
    const Case cases[] = {
        {"polled", "GOC000012SECRET", {{late}, "GOC012003ABC"}, reply(12, "ABC")},
        {"polled, after a notification",
         "GOC000012SECRET",
         {{"NTM000004WAIT", late}, "GOC012003ABC"},
         reply(12, "ABC")},
        {"synchronous", "GIN", {{late}, "GIN000011ACME PINPAD"}, reply(0, "ACME PINPAD")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startSession(testing::Operation::CardCharge);
        const std::string code = c.command.substr(0, 3);
        pinpad->answer(code, c.answer);
        serverSays(c.command);
        pinpad->waitUntilQuiet();
        for (int tick = 0; tick < 5 && replies().empty(); ++tick) {
            advance(0.1);
        }
        EXPECT_EQ(replies(), std::vector<Bytes>{c.reply});
        EXPECT_TRUE(logs->contains("Pinpad answer dropped: GCR is not the answer to " + code));
        // The poll, if any, ended with the command's own answer.
        advance(1.0);
        EXPECT_EQ(replies().size(), 1u);
        for (const auto& line : logs->texts()) {
            EXPECT_EQ(line.find(card), std::string::npos) << line;
        }
    }
}

TEST_F(PinpadRelayTest, TableInitIsAnsweredWithItsStatusByteAlone) {
    pinpad->answer("TLI", "TLI000004DATA");
    serverSays("TLI000");
    EXPECT_EQ(replies(), std::vector<Bytes>{reply(0)});
}

TEST_F(PinpadRelayTest, RunOfTableRecordsIsAnsweredOnceAfterTheLast) {
    for (int i = 0; i < 5; ++i) {
        serverSays("TLR00" + std::to_string(i));
        EXPECT_TRUE(replies().empty()) << i;
        if (i < 4) {
            advance(0.1);
        }
    }
    EXPECT_EQ(pinpadCommands().size(), 5u);
    advance(0.29);
    EXPECT_TRUE(replies().empty());
    advance(0.01);
    EXPECT_EQ(replies(), std::vector<Bytes>{reply(0)});
    EXPECT_EQ(logs->count("Respond To TLR"), 1u);
    advance(1.0);
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(PinpadRelayTest, LostLinkStopsThePollButNotAPendingTableReply) {
    serverSays("TLR000");
    pinpad->failNext(Fault::Silence);
    serverSays("GCR000000");
    // The link's worker stops the poll.
    std::thread([this] { handler->stopWaitingTimer(); }).join();
    pinpad->send(PinpadSimulator::frame("GCR000000"));
    pinpad->waitUntilQuiet();
    advance(0.3);
    advance(0.1);
    EXPECT_EQ(replies(), std::vector<Bytes>{reply(0)});
    EXPECT_EQ(ticks(), 0u);
}

// A pinpad that goes away: a command relayed to it, and the poll of one it
// was running, are answered at once with the link's code for an answer that
// never came (40), and no poll runs on. A sale it cannot complete is
// reverted and the host told.
TEST_F(PinpadRelayTest, APinpadGoneIsAnsweredAtOnceAndPolledNoMore) {
    pinpad->failNext(Fault::Silence);
    serverSays("GCR000000");
    advance(0.1);
    ASSERT_TRUE(replies().empty());
    unplug();
    advance(0.1);
    EXPECT_EQ(replies(), std::vector<Bytes>{reply(40)});
    const auto polled = ticks();
    advance(0.1);
    advance(0.1);
    EXPECT_EQ(ticks(), polled) << "no poll after the answer";

    serverSays("GIN");
    EXPECT_EQ(replies(), (std::vector<Bytes>{reply(40), reply(40)}));

    journal->clear();
    serverSays(
        testing::fpsMessage("0001", R"({"id":"t-1","receipts":{"sales_receipt_cardholder":"R"}})"));
    testing::pumpBriefly();
    const auto calls = journal->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().member, "paymentFailed");
    EXPECT_EQ(calls.front().value["responseCode"], "FPS_REVERTED");
    ASSERT_TRUE(http->waitForRequests(1, std::chrono::seconds(10)));
    EXPECT_EQ(nlohmann::json::parse(http->requests()[0].body)["action"], "revert");
}

// A pinpad whose line hangs up during a relayed command (a USB-serial
// pinpad pulled out, the master side of its pseudo-terminal closed, the far
// end of its socket closed) is a pinpad gone: the command is answered 40
// within 2 s, no poll runs on, and its accessory is reported disconnected,
// so that the next charge finds no pinpad. The hang-up comes between two
// polls (the run loop's watch finds it) or while a poll waits for the
// pinpad (the wait finds it, and ends at once).
enum class Line { PseudoTerminal, SocketPair };
enum class When { BetweenPolls, DuringAPollsWait };

class PinpadHangUpTest : public PinpadRelayTest,
                         public ::testing::WithParamInterface<std::tuple<Line, When>> {
  protected:
    PinpadHangUpTest() { pinpadOnSocketPair = std::get<0>(GetParam()) == Line::SocketPair; }
};

TEST_P(PinpadHangUpTest, AHungUpLineIsAPinpadGone) {
    pinpad->failNext(Fault::Silence);
    serverSays("GCR000000");
    advance(0.1);
    ASSERT_TRUE(replies().empty());
    ASSERT_GT(ticks(), 0u) << "polled";

    const auto start = clock->steadyNow();
    if (std::get<1>(GetParam()) == When::BetweenPolls) {
        pinpad->hangUp();
    } else {
        // The next poll's wait for the pinpad (1 to 2 s) is held at 0.5 s,
        // when the line hangs up; the hold goes once the kit has found the
        // end, or after a guard of real time.
        clock->holdAt(start + std::chrono::milliseconds(500));
        const std::string ended =
            "stream ended: " + platform::AccessorySession::streamName(*accessory);
        std::thread line([&] {
            EXPECT_TRUE(clock->waitUntilHeld(std::chrono::seconds(10)));
            pinpad->hangUp();
            EXPECT_TRUE(systemLog->waitFor(ended, std::chrono::seconds(2)))
                << "the wait found the end";
            clock->holdAt(std::nullopt);
        });
        advance(0.1);
        line.join();
    }
    const auto deadline = start + std::chrono::seconds(2);
    while (replies().empty() && clock->steadyNow() < deadline) {
        advance(0.1);
    }
    EXPECT_EQ(replies(), std::vector<Bytes>{reply(40)});
    EXPECT_LE(since(start), std::chrono::seconds(2));
    const auto polled = ticks();
    advance(0.1);
    advance(0.1);
    EXPECT_EQ(ticks(), polled) << "no poll after the answer";

    EXPECT_TRUE(platform::AccessoryManager::shared().connectedAccessories().empty());
    EXPECT_EQ(DevicesManager::shared().getSelectedDevice(), nullptr);
    const auto calls = listener->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().what, "deviceDidDisconnect");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PinpadHangUpTest,
    ::testing::Combine(::testing::Values(Line::PseudoTerminal, Line::SocketPair),
                       ::testing::Values(When::BetweenPolls, When::DuringAPollsWait)),
    [](const ::testing::TestParamInfo<std::tuple<Line, When>>& info) {
        return std::string(std::get<0>(info.param) == Line::PseudoTerminal ? "PseudoTerminal"
                                                                           : "SocketPair") +
               (std::get<1>(info.param) == When::BetweenPolls ? "BetweenPolls"
                                                              : "DuringAPollsWait");
    });

TEST_F(PinpadRelayTest, HostTextsOfTheKitsOwnMessages) {
    struct Case {
        bool pix;
        std::string message;
        HostCall shown;
    };
    const Case cases[] = {
        {false, "RMC032   TRANSACAO        APROVADA    ", shown("RETIRE O CARTÃO ", 8)},
        {false, "RETIRE O CARTAO", shown("RETIRE O CARTAO", 0)},
        {false, "GPN", shown("INSIRA A SENHA", 2)},
        {false, "FPS", shown("TRANSAÇÃO APROVADA", 9)},
        {false, "FPF", shown("TRANSAÇÃO NÃO APROVADA", 10)},
        {false, "END", shown("CONEXÃO LIBERADA", 35)},
        {false, "VTS", shown("   ESTORNO OK   ", 33)},
        {true, "VTS", shown("Pix: DEVOLVIDO COM SUCESSO", 33)},
        {false, "VTF", shown(" ESTORNO FALHOU ", 0)},
        {true, "VTF", shown("Pix: FALHA NA DEVOLUÇÃO", 34)},
        {false, "vts", shown("vts", 0)},
        {false, "", shown("", 0)},
    };
    for (const auto& c : cases) {
        journal->clear();
        handler->setPixTransaction(c.pix);
        handler->sendMessageToApp(c.message);
        EXPECT_EQ(journal->calls(), std::vector<HostCall>{c.shown}) << c.message;
    }
}

}  // namespace
}  // namespace morvane
