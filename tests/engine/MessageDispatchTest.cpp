// The dispatcher: for each server message, what the host hears, what the
// server is answered and what reaches the pinpad.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SessionTestSupport.h"

namespace morvane {
namespace {

using testing::called;
using testing::EngineSessionTest;
using testing::HostCall;
using testing::jsonMessage;
using testing::Operation;
using testing::reply;
using testing::shown;
using testing::shown2;

// The nested braces make a JSON object with one "error" member. Rows expect it where a message or
// its JSON could not be processed.
const nlohmann::json kMessageError = {{"error", "Message processing error"}};
// The trailing space and the tilde are part of the expected text. The declined-payment rows also
// expect "RETIRE O CARTAO", which has neither and is a separate call.
const std::string kRemoveCard = "RETIRE O CARTÃO ";
// 032 is the length of the text that follows, padding included: two halves of 16 characters. With
// the six characters in front the command is 38 bytes, the size the last test expects in the log.
const std::string kRmcFailed = "RMC032   TRANSACAO        FALHOU      ";

// One server message and everything it should cause. An empty host, replies or pinpad list is an
// expectation too: nothing may happen there. Only an empty log means that nothing is checked.
struct Row {
    std::string message;
    Operation operation;
    std::vector<HostCall> host;
    std::vector<Bytes> replies;
    std::vector<std::string> pinpad;
    // A log line the handling writes, when one is named.
    std::string log = "";
};

class MessageDispatchTest : public EngineSessionTest {
  protected:
    // Starts a session for each row, so that one row's calls do not count for the next. Whole
    // lists are compared, so an extra, missing or reordered entry fails the row.
    void expectRow(const Row& row) {
        startSession(row.operation);
        serverSays(row.message);
        EXPECT_EQ(journal->calls(), row.host) << row.message;
        EXPECT_EQ(replies(), row.replies) << row.message;
        EXPECT_EQ(pinpadCommands(), row.pinpad) << row.message;
        if (!row.log.empty()) {
            EXPECT_TRUE(logs->contains(row.log)) << row.message << ": " << row.log;
        }
    }
};

TEST_F(MessageDispatchTest, HandledMessagesAnswerTheServerAndTellTheHost) {
    const Operation card = Operation::CardCharge;
    // The first three characters select the handling, as "ECL and more" shows. The three card-data
    // requests expect no status reply here, only the call to the host. QRC depends on the
    // operation: a card charge just answers status 0, while a PIX charge shows the text, 004 being
    // the length of "ABCD", or a failure text when the length is unreadable.
    const std::vector<Row> rows = {
        {"ECL and more", card, {called("cardLast4DigitsRequested")}, {}, {}},
        {"ECC", card, {called("cardCVCRequested")}, {}, {}},
        {"ECE", card, {called("cardExpirationDateRequested")}, {}, {}},
        {"OPN", card, {called("currentChargeCanBeAbortedByUser", true)}, {reply(0)}, {}},
        {"CSR", card, {called("cardholderSignatureRequested")}, {reply(0)}, {}},
        {"CPA", card, {called("paymentAborted")}, {reply(0)}, {}},
        {"QRC000", card, {}, {reply(0)}, {}, "QRC wait..."},
        {"QRC0007", card, {}, {reply(0)}, {}},
        {"QRC004ABCD", Operation::PixCharge, {shown("ABCD", 28)}, {}, {}},
        {"QRCXYZ", Operation::PixCharge, {shown("PIX FALHOU", 30)}, {}, {}},
    };
    for (const auto& row : rows) {
        expectRow(row);
    }
}

TEST_F(MessageDispatchTest, DisplayMessagesByCharacters) {
    const Operation card = Operation::CardCharge;
    // DSA carries a three-digit length, the text and a three-digit code: "DSA005HELLO009" is 3 + 3
    // + 5 + 3 = 14 bytes and shows HELLO with code 9. A missing, unreadable or unaccepted code,
    // such as 036, or a length that overruns the message shows nothing but is still answered with
    // status 0. In DSB the rows fit a second text measured by the same length: after 003, "XY" is
    // one character short and the whole message is expected in its place.
    const std::vector<Row> rows = {
        {"DSA005HELLO009",
         card,
         {shown("HELLO", 9)},
         {reply(0)},
         {},
         "application display listener method called with message: DSA (14 bytes)"},
        // A code the kit never uses itself still reaches the host.
        {"DSA003ÇÃO004", card, {shown("ÇÃO", 4)}, {reply(0)}, {}},
        {"DSA005HELLO036", card, {}, {reply(0)}, {}},
        {"DSA005HELLOABC", card, {}, {reply(0)}, {}},
        {"DSA005HELLO", card, {}, {reply(0)}, {}},
        {"DSA010HELLO009",
         card,
         {},
         {reply(0)},
         {},
         "application display listener method called with message: DSA (14 bytes)"},
        {"DSB003ABC001XYZ",
         card,
         {shown2("ABC", 1, "XYZ")},
         {reply(0)},
         {},
         "Application display listener method called with message: DSB (15 bytes)"},
        {"DSB003ABC001XY", card, {shown2("ABC", 1, "DSB003ABC001XY")}, {reply(0)}, {}},
        {"DSB002ÇÃ035ÃÇ", card, {shown2("ÇÃ", 35, "ÃÇ")}, {reply(0)}, {}},
        // An unreadable length: a failure for the payment listener, the
        // failure prompt on the pinpad, no status reply.
        {"DSAXYZHELLO009",
         card,
         {called("paymentFailed", kMessageError), shown(kRemoveCard, 8)},
         {},
         {kRmcFailed}},
        {"DSA",
         card,
         {called("paymentFailed", kMessageError), shown(kRemoveCard, 8)},
         {},
         {kRmcFailed}},
        {"DSB",
         card,
         {called("paymentFailed", kMessageError), shown(kRemoveCard, 8)},
         {},
         {kRmcFailed}},
        // A void's and a PIX return's: their own failure, as a charge gets.
        {"DSAXYZHELLO009",
         Operation::CardVoid,
         {called("voidTransactionFailed", kMessageError), shown(kRemoveCard, 8)},
         {},
         {kRmcFailed}},
        {"DSA",
         Operation::PixReturn,
         {called("voidTransactionFailed", kMessageError), shown(kRemoveCard, 8)},
         {},
         {kRmcFailed}},
    };
    for (const auto& row : rows) {
        expectRow(row);
    }
}

TEST_F(MessageDispatchTest, VoidResults) {
    const nlohmann::json link = {{"pix_link", "x"}};
    // The six digits after the code are the length of the JSON: 000002 for {}. JSON that does not
    // parse changes only the details the host gets; a VTS still counts as a success and both codes
    // are still answered with status 0. For a card void, {} brings just the success text, while
    // the object with pix_link brings the card-removal text and a pinpad command. The order of the
    // calls differs too: a VTS shows its text before reporting the result, a VTF shows one text on
    // either side of it.
    const std::vector<Row> rows = {
        {"VTS000002{}",
         Operation::CardVoid,
         {shown("   ESTORNO OK   ", 33),
          called("voidTransactionSuccessful", nlohmann::json::object())},
         {reply(0)},
         {}},
        {"VTS000002{}",
         Operation::PixReturn,
         {shown("Pix: DEVOLVIDO COM SUCESSO", 33),
          called("voidTransactionSuccessful", nlohmann::json::object())},
         {reply(0)},
         {}},
        {jsonMessage("VTS", link.dump()),
         Operation::CardVoid,
         {shown(kRemoveCard, 8), called("voidTransactionSuccessful", link)},
         {reply(0)},
         {"RMC016   ESTORNO OK   "}},
        {"VTS000005{abc}",
         Operation::CardVoid,
         {shown("   ESTORNO OK   ", 33), called("voidTransactionSuccessful", kMessageError)},
         {reply(0)},
         {},
         "VTS error processing json"},
        // The card-removal text after a failed void is for the host alone.
        {"VTF000005{abc}",
         Operation::CardVoid,
         {shown(kRemoveCard, 0), called("voidTransactionFailed", kMessageError),
          shown(" ESTORNO FALHOU ", 0)},
         {reply(0)},
         {},
         "VTF error processing json"},
        {"VTF000002{}",
         Operation::PixReturn,
         {shown(kRemoveCard, 0), called("voidTransactionFailed", nlohmann::json::object()),
          shown("Pix: FALHA NA DEVOLUÇÃO", 34)},
         {reply(0)},
         {}},
    };
    for (const auto& row : rows) {
        expectRow(row);
    }
}

TEST_F(MessageDispatchTest, DeclinedPaymentResult) {
    const nlohmann::json declined = {{"error", {{"message", "Saldo insuficiente"}}}};
    // A copy, because the server's message must go out without responseCode: that member is
    // expected to be added before the host sees the details.
    auto reported = declined;
    reported["responseCode"] = "ERR_FPF";
    // The server's own error text comes last, and is empty when the JSON has none. The log line
    // gives only its size, "Saldo insuficiente" being 18 bytes. An array is valid JSON but not
    // usable details here, so the last row gets the processing error, no status reply and none of
    // the later texts.
    const std::vector<Row> rows = {
        {jsonMessage("FPF", declined.dump()),
         Operation::CardCharge,
         {called("paymentFailed", reported), shown(kRemoveCard, 8),
          shown("TRANSAÇÃO NÃO APROVADA", 10), shown("RETIRE O CARTAO", 0),
          shown("Saldo insuficiente", 0)},
         {reply(0)},
         {kRmcFailed},
         "FPF message: (18 bytes)"},
        {"FPF000002{}",
         Operation::CardCharge,
         {called("paymentFailed", {{"responseCode", "ERR_FPF"}}), shown(kRemoveCard, 8),
          shown("TRANSAÇÃO NÃO APROVADA", 10), shown("RETIRE O CARTAO", 0), shown("", 0)},
         {reply(0)},
         {kRmcFailed}},
        {"FPF000002[]",
         Operation::CardCharge,
         {called("paymentFailed", kMessageError), shown(kRemoveCard, 8)},
         {},
         {kRmcFailed}},
    };
    for (const auto& row : rows) {
        expectRow(row);
    }
}

TEST_F(MessageDispatchTest, PixResults) {
    const Operation pix = Operation::PixCharge;
    const nlohmann::json failed = {{"error", {{"message", "PIX FALHOU"}}}};
    // Unreadable JSON is a failure with status 31 for CPS and CPF alike. An "error" that is null
    // counts as present, so it is passed on and not replaced by the default. Unlike FPF, CPF hands
    // an array to the host as it is.
    const std::vector<Row> rows = {
        {"CPS000002{}",
         pix,
         {called("pixPaymentSuccessful", nlohmann::json::object())},
         {reply(0)},
         {}},
        {"CPS000003abc", pix, {called("pixPaymentFailed", kMessageError)}, {reply(31)}, {}},
        // "CPF" gains its "error" when it has none.
        {"CPF000002{}", pix, {called("pixPaymentFailed", failed)}, {reply(0)}, {}},
        {"CPF000014{\"error\":null}",
         pix,
         {called("pixPaymentFailed", {{"error", nullptr}})},
         {reply(0)},
         {}},
        {"CPF000002[]", pix, {called("pixPaymentFailed", nlohmann::json::array())}, {reply(0)}, {}},
        {"CPF000003abc", pix, {called("pixPaymentFailed", kMessageError)}, {reply(31)}, {}},
        // Lengths count characters: 11 characters, 13 bytes.
        {"CPS000011{\"a\":\"çãx\"}",
         pix,
         {called("pixPaymentSuccessful", {{"a", "çãx"}})},
         {reply(0)},
         {}},
        {"CPS000013{\"a\":\"çãx\"}",
         pix,
         {called("pixPaymentFailed", kMessageError)},
         {reply(31)},
         {}},
    };
    for (const auto& row : rows) {
        expectRow(row);
    }
}

TEST_F(MessageDispatchTest, ResultsSetTheSessionFlagsAndTheLastDetails) {
    // A new session comes before each result, so what is checked afterwards belongs to that result
    // alone. The CPF step relies on this: the success of the CPS before it must be gone.
    startSession(Operation::PixCharge);
    serverSays("CPS000007{\"a\":1}");
    EXPECT_TRUE(conn->isPaymentSuccessful());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(handler->getLastTransactionDetails(), (nlohmann::json{{"a", 1}}));

    startSession(Operation::PixCharge);
    serverSays("CPF000002{}");
    EXPECT_TRUE(conn->isPaymentFailed());
    EXPECT_FALSE(conn->isPaymentSuccessful());
    EXPECT_EQ(handler->getLastTransactionDetails(),
              (nlohmann::json{{"error", {{"message", "PIX FALHOU"}}}}));

    startSession(Operation::CardCharge);
    serverSays("FPF000002{}");
    EXPECT_TRUE(conn->isPaymentFailed());
    // An FPF marks the payment as failed but leaves no last details, unlike the two PIX results
    // above.
    EXPECT_FALSE(handler->getLastTransactionDetails().has_value());

    startSession(Operation::CardVoid);
    serverSays("VTS000002{}");
    EXPECT_TRUE(conn->isPaymentSuccessful());
}

TEST_F(MessageDispatchTest, UnknownCodesAreRelayedUnchanged) {
    // Lower-case "ecl" is not the card-data request: it goes to the pinpad,
    // and its answer (9 characters) comes back whole after status 0.
    startSession(Operation::CardCharge);
    serverSays("ecl");
    EXPECT_EQ(pinpadCommands(), std::vector<std::string>{"ecl"});
    EXPECT_EQ(replies(), std::vector<Bytes>{reply(0, "ecl000000")});
    EXPECT_TRUE(journal->calls().empty());

    startSession(Operation::CardCharge);
    // Two characters are too few for a code, yet the message is still relayed as it came. Only the
    // number of replies is checked, not their content.
    serverSays("EN");
    EXPECT_EQ(pinpadCommands(), std::vector<std::string>{"EN"});
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(MessageDispatchTest, ReadCardShowsItsPromptAndPollsThePinpad) {
    // The answer has to be set before the server's message, since handling that message sends the
    // command to the pinpad.
    pinpad->answer("GCR", "GCR000000");
    serverSays("GCR0001234");
    EXPECT_EQ(journal->calls(), std::vector<HostCall>{shown("Insira ou Passe o Cartão", 1)});
    EXPECT_EQ(pinpadCommands(), std::vector<std::string>{"GCR0001234"});
    // Must be checked before the clock moves. The command has been sent by now, but its answer is
    // picked up only when the poll comes due, which the 0.1 second step below brings about. The
    // reply is then a bare status 0.
    EXPECT_TRUE(replies().empty());
    advance(0.1);
    EXPECT_EQ(replies(), std::vector<Bytes>{reply(0)});
}

// The END releases the pinpad and closes the link; before any result it is
// also the operation's failure, after that clean-up. "CONEXÃO LIBERADA",
// the session's end text, is the last call.
TEST_F(MessageDispatchTest, EndOfEverySessionReleasesThePinpadAndClosesTheLink) {
    // Each operation has its own failure callback, except that a PIX return shares the one of a
    // card void.
    const std::pair<Operation, const char*> operations[] = {
        {Operation::CardCharge, "paymentFailed"},
        {Operation::CardVoid, "voidTransactionFailed"},
        {Operation::PixCharge, "pixPaymentFailed"},
        {Operation::PixReturn, "voidTransactionFailed"},
    };
    for (const auto& [operation, failure] : operations) {
        startSession(operation);
        serverSays("END");
        EXPECT_EQ(journal->calls(),
                  (std::vector<HostCall>{called(failure, MessageHandler::SESSION_ENDED_ERROR),
                                         shown("CONEXÃO LIBERADA", 35)}));
        EXPECT_EQ(replies(), std::vector<Bytes>{reply(0)});
        EXPECT_EQ(pinpadCommands(), std::vector<std::string>{"CLO000"});
        // ASSERT and not EXPECT, because the next check dereferences the optional and must not run
        // when it is empty.
        ASSERT_TRUE(ws->closeRequest().has_value());
        // 1000 is the WebSocket code for a normal closure.
        EXPECT_EQ(ws->closeRequest()->code, 1000);
        EXPECT_FALSE(handler->getOperationInProgress().has_value());
        // Only a card charge clears the pending confirmation state.
        EXPECT_EQ(logs->contains("Timer FNC async disabled"), operation == Operation::CardCharge);
    }
}

TEST_F(MessageDispatchTest, LogLinesShowServerMessagesByCodeAndLength) {
    // Nine characters of header and ten of data make the 19 bytes expected in the log.
    serverSays(
        "GIN000004"
        "SECRETDATA");
    pinpadCommands();
    EXPECT_TRUE(logs->contains("DataReceived: GIN (19 bytes)"));
    EXPECT_TRUE(logs->contains("Process default commnad: GIN (19 bytes)"));
    for (const auto& line : logs->texts()) {
        EXPECT_EQ(line.find("SECRETDATA"), std::string::npos) << line;
    }
}

TEST_F(MessageDispatchTest, ServerTextsReachTheHostButNoLogLine) {
    const nlohmann::json declined = {{"error", {{"message", "Cartao 4111 recusado"}}}};
    // The first text is 49117777, eight characters with code 9. The second message claims 20
    // characters where only eight follow, so it takes the path for a bad length. The third carries
    // a different text on each side of its code, and the last one has its text inside JSON.
    const std::string messages[] = {
        "DSA00849117777009",          // a display text
        "DSA02049117777",             // its length field overruns
        "DSB00849117777001CPF12345",  // two texts
        jsonMessage("FPF", declined.dump()),
    };
    for (const auto& message : messages) {
        startSession(Operation::CardCharge);
        serverSays(message);
        pinpadCommands();
    }
    for (const auto& line : logs->texts()) {
        // Fragments are searched for, not whole texts, so that a partly cut text is caught as
        // well: "4911" is only the start of 49117777.
        for (const char* secret : {"4911", "CPF12345", "Cartao", "4111"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    // The searches above would also pass on an empty log; these lines show that the calls were
    // logged, by size. 20 bytes is the length of "Cartao 4111 recusado", and 38 that of the
    // failure command for the pinpad.
    EXPECT_TRUE(logs->contains("Send message to app: (20 bytes)"));
    EXPECT_TRUE(logs->contains("Send message to app: FPF (3 bytes)"));
    EXPECT_TRUE(logs->contains("Send message to app: RMC (38 bytes)"));
}

}  // namespace
}  // namespace morvane
