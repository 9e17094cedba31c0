// Receipts against the local TLS server's receipt resource: the fetch's
// member checks and "@" replacement, the form-encoded sends, and exactly one
// callback on every path (the fetch off the main loop, the sends on it).
#include "morvane/services/Receipt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "services/ServicesTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

using testing::Calls;
using ::testing::ElementsAre;
using testing::hostFields;
using testing::kToken;
using ::testing::Pair;
using testing::ServicesTest;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using tools::TestServer;
using Text = std::optional<std::string>;

class ReceiptTest : public ServicesTest {
  protected:
    // A reference to the instance that sharedInstance() hands out; the fixture neither creates nor
    // destroys it.
    Receipt& receipt = Receipt::sharedInstance();
};

TEST_F(ReceiptTest, FetchGetsTheCardholderTextWithLineBreaksOffTheMainLoop) {
    // The space and the plus sign in the ids are there for the path check below: they must arrive
    // as %20 and %2B.
    server->addReceipt("m 1", "r+1",
                       {{"sales_receipt_cardholder", "LOJA@@VIA CLIENTE@R$ 10,00"},
                        {"sales_receipt_establishment", "VIA LOJA"}});
    Calls<Text> calls;
    receipt.getReceiptText("r+1", "m 1", kToken, calls.callback());

    // Each "@" becomes one line break, so "@@" yields an empty line. once() also runs the main
    // loop for a moment to catch a second call.
    EXPECT_EQ(calls.once(), Text("LOJA\n\nVIA CLIENTE\nR$ 10,00"));
    EXPECT_EQ(calls.onMain(), std::vector<bool>{false});
    const auto requests = server->httpRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/marketplaces/m%201/receipts/r%2B1");
    // hostFields leaves out what the HTTPS client adds by itself; ElementsAre also fixes the order
    // of the two that remain.
    EXPECT_THAT(hostFields(requests[0]), ElementsAre("Content-Type", "Authorization"));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);
    // The log shows the ids as they were passed in, without percent-encoding.
    EXPECT_TRUE(env.logs->contains("Get receipt text: Receipt Id: r+1 - Marketplace Id: m 1"));
    EXPECT_TRUE(env.logs->contains("Data: "));
    // The "Data: " line is written, but the receipt's text must not appear in the log.
    EXPECT_TRUE(env.logs->neverShows("VIA CLIENTE"));
}

struct Body {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    TestServer::HttpReply reply;
    // No value means that the callback receives none; an empty string is a real answer and a
    // different one, as the EmptyText case shows.
    Text expected;
    // Set just for bodies that fail to parse as JSON at all. Well-formed JSON of the wrong shape
    // gives no text, but not this error line.
    bool readerError;  // "Convert to dictionary error"
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the bytes of the struct.
void PrintTo(const Body& body, std::ostream* os) {
    *os << body.name;
}

class ReceiptBodyTest : public ReceiptTest, public ::testing::WithParamInterface<Body> {};

TEST_P(ReceiptBodyTest, FetchNeedsAnOriginalReceiptOfTextsHoldingTheCardholderText) {
    server->scriptHttpReplies({GetParam().reply});
    Calls<Text> calls;
    receipt.getReceiptText("r1", "m1", kToken, calls.callback());

    EXPECT_EQ(calls.once(), GetParam().expected);
    const auto messages = env.logs->messages();
    // rfind with position 0 tests for a prefix: it can match at the start of the message and
    // nowhere else.
    EXPECT_EQ(std::any_of(messages.begin(), messages.end(),
                          [](const std::string& m) {
                              return m.rfind("Convert to dictionary error - ", 0) == 0;
                          }),
              GetParam().readerError);
    // The data line appears exactly when a text was delivered, including the empty one.
    EXPECT_EQ(env.logs->contains("Data: "), GetParam().expected.has_value());
    // The line with the body's length is printed once whatever becomes of the body: "<html>" gives
    // 6 bytes and the empty body 0.
    EXPECT_EQ(
        output.count(" Data receipts " + std::to_string(GetParam().reply.body.size()) + " bytes"),
        1u);
}

// The fetch judges the body alone, so a 404 with a good body still yields its text. One number,
// null or object among the members of original_receipt refuses the whole receipt, even when the
// cardholder text itself is fine. The byte 0xff cannot occur in UTF-8; that body gives no text and
// no reader error either.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ReceiptBodyTest,
    ::testing::Values(
        Body{"TextWithoutAtSigns",
             {200, {}, R"({"original_receipt":{"sales_receipt_cardholder":"A B","x":"y"}})"},
             "A B",
             false},
        Body{"StatusIsNotRead",
             {404, {}, R"({"original_receipt":{"sales_receipt_cardholder":"A@B"}})"},
             "A\nB",
             false},
        Body{"EmptyText",
             {200, {}, R"({"original_receipt":{"sales_receipt_cardholder":""}})"},
             "",
             false},
        Body{"NumberMember",
             {200, {}, R"({"original_receipt":{"sales_receipt_cardholder":"A","n":1}})"},
             std::nullopt,
             false},
        Body{"NullMember",
             {200, {}, R"({"original_receipt":{"sales_receipt_cardholder":"A","n":null}})"},
             std::nullopt,
             false},
        Body{"ObjectMember",
             {200, {}, R"({"original_receipt":{"sales_receipt_cardholder":"A","o":{}}})"},
             std::nullopt,
             false},
        Body{"CardholderTextNotAText",
             {200, {}, R"({"original_receipt":{"sales_receipt_cardholder":["A"]}})"},
             std::nullopt,
             false},
        Body{"NoCardholderText",
             {200, {}, R"({"original_receipt":{"other":"A"}})"},
             std::nullopt,
             false},
        Body{"OriginalReceiptNotAnObject",
             {200, {}, R"({"original_receipt":"A"})"},
             std::nullopt,
             false},
        Body{"NoOriginalReceipt",
             {200, {}, R"({"sales_receipt_cardholder":"A"})"},
             std::nullopt,
             false},
        Body{"Array", {200, {}, R"([{"original_receipt":{}}])"}, std::nullopt, false},
        Body{"NotJson", {200, {}, "<html>"}, std::nullopt, true},
        Body{"Empty", {200, {}, ""}, std::nullopt, true},
        Body{"NotUtf8",
             {200, {}, "{\"original_receipt\":{\"sales_receipt_cardholder\":\"\xff\"}}"},
             std::nullopt,
             false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiptTest, FetchWithoutAnAnswerGivesNoneOnce) {
    // The top-level domain "invalid" is reserved, so this name does not resolve and the fetch
    // fails before any request is sent.
    useRestHost("kit-test.invalid");
    Calls<Text> unknownHost;
    receipt.getReceiptText("r1", "m1", kToken, unknownHost.callback());
    EXPECT_EQ(unknownHost.once(), Text());
    EXPECT_THAT(env.logs->messages(), ::testing::Contains(StartsWith("Get Receipt error - ")));

    // Points the kit at the test server again, which from here on takes requests without answering
    // them.
    useRestHost(server->hostAndPort());
    server->hangHttp();
    Calls<Text> noAnswer;
    receipt.getReceiptText("r1", "m1", kToken, noAnswer.callback());
    // The clock may move only once the request has arrived; advanced earlier, it could pass before
    // the time-out has been set.
    ASSERT_TRUE(server->waitForHttpRequests(1, 10s));
    testing::pumpBriefly();
    EXPECT_EQ(noAnswer.count(), 0u);
    // Sixty seconds on the fake clock bring the time-out, without any real waiting.
    env.advance(60);
    EXPECT_EQ(noAnswer.once(), Text());
    // Destroying the server drops the open connection. That late failure must not call the
    // callback a second time.
    server.reset();
    testing::pumpBriefly();
    EXPECT_EQ(noAnswer.count(), 1u);
}

TEST_F(ReceiptTest, SendsPostFormEncodedFieldsThatSurviveDecoding) {
    server->addReceipt("m1", "r+1", {{"sales_receipt_cardholder", "A"}});
    Calls<bool> email;
    // The plus, ampersand and equals signs all have a meaning in form encoding. Unescaped, the
    // plus would decode to a space and the ampersand would split the address in two.
    receipt.sendEmailReceipt("r+1", "m1", kToken, "ana+recibos&x=1@loja.com.br", email.callback());
    // Waiting here, before the SMS is sent, makes the email the first request in the list below.
    EXPECT_EQ(email.once(), true);
    Calls<bool> sms;
    receipt.sendSMSReceipt("r+1", "m1", kToken, "+55 11 98765-4321", sms.callback());
    EXPECT_EQ(sms.once(), true);

    const auto requests = server->httpRequests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_THAT(hostFields(request), ElementsAre("Content-Type", "Authorization"));
        EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    }
    EXPECT_EQ(requests[0].target, "/v1/marketplaces/m1/receipts/r%2B1/emails");
    EXPECT_THAT(requests[0].formFields(),
                UnorderedElementsAre(Pair("subscription_track", "false"),
                                     Pair("bypass_list_management", "true"),
                                     Pair("to", "ana+recibos&x=1@loja.com.br")));
    // Three fields need two separators; a third ampersand would be the address's own, left
    // unescaped.
    EXPECT_EQ(std::count(requests[0].body.begin(), requests[0].body.end(), '&'), 2);
    EXPECT_EQ(requests[1].target, "/v1/marketplaces/m1/receipts/r%2B1/texts");
    // Form encoding writes a space as "+", so the number's real plus sign has to become %2B.
    EXPECT_EQ(requests[1].body, "to=%2B55+11+98765-4321");
    EXPECT_THAT(requests[1].formFields(), ElementsAre(Pair("to", "+55 11 98765-4321")));
    // The sends write no line of their own.
    for (const auto& message : env.logs->messages()) {
        // Neither the email address nor the phone number may reach the log.
        EXPECT_EQ(message.find("recibos"), std::string::npos) << message;
        EXPECT_EQ(message.find("98765"), std::string::npos) << message;
    }
}

// A receipt id or marketplace id that would leave its one segment sends
// nothing: one error line names it, the fetch gives none, the sends false.
TEST_F(ReceiptTest, IdsThatLeaveTheirSegmentSendNothing) {
    // Dot segments, also in percent-encoded form with mixed case, and ids with a slash; the last
    // field names the argument that the error line must blame.
    const struct {
        const char* receiptId;
        const char* marketplaceId;
        const char* argument;
    } cases[] = {{"..", "m1", "receiptId"},     {".", "m1", "receiptId"},
                 {"%2E%2e", "m1", "receiptId"}, {"r/1", "m1", "receiptId"},
                 {"r1", "..", "marketplaceId"}, {"r1", "m1/..", "marketplaceId"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.receiptId) + " " + c.marketplaceId);
        // The count of error lines below must cover this pass alone.
        env.logs->clear();
        Calls<Text> text;
        receipt.getReceiptText(c.receiptId, c.marketplaceId, kToken, text.callback());
        EXPECT_EQ(text.once(), Text());
        // The refused fetch reports off the main loop, just as a completed one does.
        EXPECT_EQ(text.onMain(), std::vector<bool>{false});
        Calls<bool> email;
        receipt.sendEmailReceipt(c.receiptId, c.marketplaceId, kToken, "a@b.c", email.callback());
        EXPECT_EQ(email.once(), false);
        Calls<bool> sms;
        receipt.sendSMSReceipt(c.receiptId, c.marketplaceId, kToken, "+5511", sms.callback());
        EXPECT_EQ(sms.once(), false);
        EXPECT_EQ(sms.onMain(), std::vector<bool>{true});
        const auto messages = env.logs->messages();
        const std::string named = std::string("The argument ") + c.argument + " is not";
        EXPECT_EQ(
            std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& m) { return m.find(named) != std::string::npos; }),
            3);
    }
    // Checked after the loop, so it covers every case at once.
    EXPECT_TRUE(server->httpRequests().empty());
}

TEST_F(ReceiptTest, SendIsTrueOnlyFor200And201AndFalseWithoutAnAnswer) {
    struct Case {
        int status;
        bool sent;
    };
    // 204 is the telling case: a success status in HTTP, but not one of the two accepted here.
    for (const Case c :
         {Case{200, true}, Case{201, true}, Case{204, false}, Case{400, false}, Case{500, false}}) {
        SCOPED_TRACE(c.status);
        server->scriptHttpStatuses({c.status});
        Calls<bool> calls;
        receipt.sendSMSReceipt("r1", "m1", kToken, "1", calls.callback());
        EXPECT_EQ(calls.once(), c.sent);
        EXPECT_EQ(calls.onMain(), std::vector<bool>{true});
    }

    server->hangHttp();
    Calls<bool> noAnswer;
    receipt.sendEmailReceipt("r1", "m1", kToken, "a@b.c", noAnswer.callback());
    // The server's count includes the five requests of the loop above, so this one is the sixth.
    ASSERT_TRUE(server->waitForHttpRequests(6, 10s));
    testing::pumpBriefly();
    EXPECT_EQ(noAnswer.count(), 0u);
    // The send gets no answer either, and the time-out turns this into false instead of leaving
    // the caller waiting.
    env.advance(60);
    EXPECT_EQ(noAnswer.once(), false);
    EXPECT_EQ(noAnswer.onMain(), std::vector<bool>{true});

    useRestHost("kit-test.invalid");
    Calls<bool> unknownHost;
    receipt.sendSMSReceipt("r1", "m1", kToken, "1", unknownHost.callback());
    EXPECT_EQ(unknownHost.once(), false);
    // A failed connection still reports on the main loop, like the answered sends.
    EXPECT_EQ(unknownHost.onMain(), std::vector<bool>{true});
}

TEST_F(ReceiptTest, SendReceiptTextPostsItsFieldsToTheWholeUrlWhateverTheType) {
    // The query must survive unchanged, since the URL is used whole and not built from ids.
    const std::string url = server->httpsUrl("/any/place?x=1");
    Calls<bool> none;
    // With no fields the request is still made, with an empty body.
    receipt.sendReceiptText(kToken, url, ReceiptSendType::email, {}, none.callback());
    EXPECT_EQ(none.once(), true);
    Calls<bool> third;
    // 3 is the raw value of ReceiptSendType::other, and 42 further down is passed as a number
    // outside 1 to 3. Both are sent all the same, so the type does not decide whether the request
    // goes out.
    receipt.sendReceiptTextWithToken(kToken, url, 3, {{"k", "v"}}, third.callback());
    EXPECT_EQ(third.once(), true);
    Calls<bool> unknown;
    receipt.sendReceiptTextWithToken(kToken, url, 42, {{"k", "v"}}, unknown.callback());
    EXPECT_EQ(unknown.once(), true);

    const auto requests = server->httpRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/any/place?x=1");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].body, "k=v");
    EXPECT_EQ(requests[2].body, "k=v");
}

TEST_F(ReceiptTest, ASendToAUrlThatCannotBeRequestedIsFalseLaterOnTheMainLoop) {
    // Text that is no URL, a URL with plain http in place of https, and one with an unescaped
    // space in its path.
    for (const std::string& url :
         {std::string("not a url"), "http://" + server->hostAndPort() + "/x",
          server->httpsUrl("/a b")}) {
        SCOPED_TRACE(url);
        Calls<bool> calls;
        receipt.sendReceiptText(kToken, url, ReceiptSendType::sms, {{"to", "1"}}, calls.callback());
        // Must come before once(), which runs the main loop and so lets the posted callback
        // through.
        EXPECT_EQ(calls.count(), 0u) << "called back from inside the call";
        EXPECT_EQ(calls.once(), false);
        EXPECT_EQ(calls.onMain(), std::vector<bool>{true});
    }
    EXPECT_TRUE(server->httpRequests().empty());
}

// Covers the three known values and the neighbors on either side, 0 and 4, which give no type.
TEST(ReceiptSendTypeTest, RawValues) {
    EXPECT_EQ(receiptSendTypeFromRawValue(1), ReceiptSendType::email);
    EXPECT_EQ(receiptSendTypeFromRawValue(2), ReceiptSendType::sms);
    EXPECT_EQ(receiptSendTypeFromRawValue(3), ReceiptSendType::other);
    EXPECT_EQ(receiptSendTypeFromRawValue(0), std::nullopt);
    EXPECT_EQ(receiptSendTypeFromRawValue(4), std::nullopt);
}

}  // namespace
}  // namespace morvane
