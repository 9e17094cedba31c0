// The REST queries against the local TLS server: what each sends, what each
// answer gives the callback, and that the callback comes exactly once, on
// the main loop, on every path.
#include "morvane/services/PeluSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
using Dictionary = std::optional<nlohmann::json>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The tests share this fixture: a query goes out through the session to the local server, and both
// ends are then compared, the request that the server recorded and the value that the callback
// received.
class PeluSessionTest : public ServicesTest {
  protected:
    // The one request the server got and the one callback value.
    std::pair<TestServer::HttpRequest, Dictionary> queryOnce(
        const std::function<void(PeluSession::Completion)>& query) {
        // The query only takes the recorder's callback and may return before any answer, so the
        // value is read through once() afterwards. The onMain() list holds one flag per callback,
        // so comparing it with {true} checks both the thread and the count.
        Calls<Dictionary> calls;
        query(calls.callback());
        auto value = calls.once();
        EXPECT_EQ(calls.onMain(), std::vector<bool>{true});
        const auto requests = server->httpRequests();
        EXPECT_EQ(requests.size(), 1u);
        // EXPECT_EQ does not stop the function, so with no recorded request an empty one is
        // returned instead of reading past the end of the list.
        return {requests.empty() ? TestServer::HttpRequest{} : requests[0], value};
    }

    // This is the process-wide instance, so the tests of this fixture use one and the same object.
    PeluSession& session = PeluSession::sharedInstance();
};

// One row of the table below: a query and the request it must produce. The target is given both
// raw and decoded, so a wrong escape shows even where the server would decode it to the right
// value.
struct Shape {
    const char* name;
    std::function<void(PeluSession&, PeluSession::Completion)> query;
    std::string target;  // as sent
    // A vector compares in order, so the pairs must stand in the order in which they are sent,
    // which is by key.
    Pairs query_;        // decoded
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages instead of a dump of its bytes.
void PrintTo(const Shape& shape, std::ostream* os) {
    *os << shape.name;
}

class PeluSessionShapeTest : public PeluSessionTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(PeluSessionShapeTest, SendsOneGetWithTheBearerTokenAndEncodedIds) {
    server->scriptHttpReplies({{200, {}, R"({"answer":1})"}});
    const auto [request, value] =
        queryOnce([&](PeluSession::Completion done) { GetParam().query(session, done); });

    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, GetParam().target);
    EXPECT_EQ(request.query(), GetParam().query_);
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    // ElementsAre asks for exactly this list, so any further field that hostFields reports fails
    // the test.
    EXPECT_THAT(hostFields(request), ElementsAre("Authorization"));
    EXPECT_EQ(request.body, "");
    // The extra parentheses keep the macro from splitting the braced list at its comma. A list of
    // pairs that start with a string becomes a JSON object, here {"answer":1}.
    EXPECT_EQ(value, (nlohmann::json{{"answer", 1}}));
}

// Path segments and queries are escaped differently: a blank is %20 in a path but + in a query. So
// "m 1+x" becomes m%201%2Bx, while "a b&c=d" becomes a+b%26c%3Dd. The dots in "t&1=.." stay as
// they are because they are only part of the segment.
INSTANTIATE_TEST_SUITE_P(
    Queries, PeluSessionShapeTest,
    ::testing::Values(
        Shape{"Plans",
              [](PeluSession& s, auto done) { s.getPlans(kToken, "m 1+x", done); },
              "/v1/marketplaces/m%201%2Bx/plans",
              {}},
        Shape{"Subscriptions",
              [](PeluSession& s, auto done) { s.getSubscriptions(kToken, "m1", "s 1", done); },
              "/v1/marketplaces/m1/sellers/s%201/subscriptions",
              {}},
        Shape{"OneTransaction",
              [](PeluSession& s, auto done) { s.getTransaction(kToken, "m1", "t&1=..", done); },
              "/v1/marketplaces/m1/transactions/t%261%3D..",
              {}},
        Shape{"TransactionsWithDefaults",
              [](PeluSession& s, auto done) { s.getTransactions(kToken, "m1", "s1", done); },
              "/v1/marketplaces/m1/sellers/s1/"
              "transactions?confirmed=1&date_range[gte]=1&limit=20&sort=time-descending",
              {{"confirmed", "1"},
               {"date_range[gte]", "1"},
               {"limit", "20"},
               {"sort", "time-descending"}}},
        Shape{"TransactionsWithEveryArgument",
              [](PeluSession& s, auto done) {
                  // The start date is cut towards zero, so -0.9 is sent as 0 and not -1. The
                  // negative limit goes out unchanged, and status3 gives the same confirmed=1 as
                  // the row with defaults.
                  s.getTransactions(kToken, "m1", "s1", -5, TransactionStatus::status3,
                                    Sort::timeAscending, -0.9, done);
              },
              "/v1/marketplaces/m1/sellers/s1/"
              "transactions?confirmed=1&date_range[gte]=0&limit=-5&sort=time-ascending",
              {{"confirmed", "1"},
               {"date_range[gte]", "0"},
               {"limit", "-5"},
               {"sort", "time-ascending"}}},
        Shape{"SyncCallFormEncodesTheQuery",
              [](PeluSession& s, auto done) {
                  // With nullopt as seller the path has no sellers part at all. The map sorts its
                  // keys, so "k+" is sent before "q" although it is written second. The shared
                  // checks still expect a GET with an empty body, even with method2 and parameters
                  // given.
                  s.syncCall(PeluMethod::method2, kToken, "m1", std::nullopt,
                             nlohmann::json{{"p", 1}},
                             std::map<std::string, std::string>{{"q", "a b&c=d"}, {"k+", "é"}},
                             "items", done);
              },
              "/v1/marketplaces/m1/items?k%2B=%C3%A9&q=a+b%26c%3Dd",
              {{"k+", "é"}, {"q", "a b&c=d"}}},
        Shape{"SyncCallWithEmptySellerAndQuery",
              [](PeluSession& s, auto done) {
                  // An empty seller is not the same as nullopt: it keeps its place in the path and
                  // leaves "sellers//". Likewise an empty query map still adds the "?", which
                  // decodes to no pairs.
                  s.syncCall(PeluMethod::method0, kToken, "m1", std::string(), std::nullopt,
                             std::map<std::string, std::string>{}, "items", done);
              },
              "/v1/marketplaces/m1/sellers//items?",
              {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeluSessionTest, AnEmptyTokenStillSendsTheField) {
    const auto [request, value] =
        queryOnce([&](PeluSession::Completion done) { session.getPlans("", "m1", done); });
    // HTTP drops the blank that ends a field value.
    EXPECT_EQ(request.header("Authorization"), "Bearer");
}

// One scripted answer with the value and the log traces it must leave. The two flags tell how far
// the answer got: bytes to text first, then text to JSON. An array passes both steps and still
// gives no value, since only an object is handed over.
struct Answer {
    const char* name;
    TestServer::HttpReply reply;
    Dictionary expected;
    bool readerError;  // "Convert to dictionary error"
    bool decoded;      // "Data: "
};

void PrintTo(const Answer& answer, std::ostream* os) {
    *os << answer.name;
}

class PeluSessionAnswerTest : public PeluSessionTest,
                              public ::testing::WithParamInterface<Answer> {};

TEST_P(PeluSessionAnswerTest, TheCallbackGetsTheObjectWhateverTheStatusElseNone) {
    server->scriptHttpReplies({GetParam().reply});
    const auto [request, value] =
        queryOnce([&](PeluSession::Completion done) { session.getPlans(kToken, "m1", done); });

    EXPECT_EQ(value, GetParam().expected);
    EXPECT_EQ(env.logs->contains("Data: "), GetParam().decoded);
    const auto messages = env.logs->messages();
    const bool readerError =
        std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test that does not scan the whole message.
            return message.rfind("Convert to dictionary error - ", 0) == 0;
        });
    // The flag is compared in both directions, so an error line in a row that should read cleanly
    // also fails.
    EXPECT_EQ(readerError, GetParam().readerError);
    // The answer text never reaches the log.
    EXPECT_TRUE(env.logs->neverShows("secret-body"));
}

// Objects arrive under 401 and 500 just as under 200. Bare values, cut-off text and an empty body
// decode as text but count as reader errors. In the last row the bytes ff and fe can never occur
// in UTF-8, so the answer stops before the JSON reader and leaves neither log trace.
INSTANTIATE_TEST_SUITE_P(
    Answers, PeluSessionAnswerTest,
    ::testing::Values(
        Answer{"Object",
               {200, {}, R"({"a":"secret-body","n":[1,{"b":null}]})"},
               nlohmann::json{{"a", "secret-body"}, {"n", {1, {{"b", nullptr}}}}},
               false,
               true},
        Answer{"ObjectWith401",
               {401, {}, R"({"error":"secret-body"})"},
               nlohmann::json{{"error", "secret-body"}},
               false,
               true},
        Answer{"ObjectWith500", {500, {}, R"({"e":1})"}, nlohmann::json{{"e", 1}}, false, true},
        Answer{"Array", {200, {}, "[1,2]"}, std::nullopt, false, true},
        Answer{"BareNumber", {200, {}, "3"}, std::nullopt, true, true},
        Answer{"BareText", {200, {}, R"("secret-body")"}, std::nullopt, true, true},
        Answer{"BareNull", {200, {}, "null"}, std::nullopt, true, true},
        Answer{"Malformed", {200, {}, R"({"a":"secret-body")"}, std::nullopt, true, true},
        Answer{"EmptyWith204", {204, {}, ""}, std::nullopt, true, true},
        // The JSON library stops at a NUL byte as at the end of the text.
        Answer{"TextAfterANul",
               {200, {}, std::string(R"({"a":1})") + '\0' + R"({"secret-body":2})"},
               std::nullopt,
               true,
               true},
        Answer{"NotUtf8", {200, {}, "{\"a\":\"\xff\xfe\"}"}, std::nullopt, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One way for the connection to break before any HTTP is spoken: through the certificate that the
// server shows or the host name that the session looks up.
struct Failure {
    const char* name;
    TestServer::Certificate certificate;
    const char* restHost;  // empty: the server's
};

void PrintTo(const Failure& failure, std::ostream* os) {
    *os << failure.name;
}

class PeluSessionFailureTest : public PeluSessionTest,
                               public ::testing::WithParamInterface<Failure> {};

TEST_P(PeluSessionFailureTest, ATransportFailureGivesNoneOnce) {
    TestServer::Options options;
    options.certificate = GetParam().certificate;
    startServer(options);
    // This reads the first character, so restHost must never be null; a row that keeps the
    // server's own host passes an empty string.
    if (*GetParam().restHost) {
        useRestHost(GetParam().restHost);
    }
    // queryOnce does not fit here because it expects one recorded request. Name lookup or the TLS
    // handshake fails first, so the server must have seen none.
    Calls<Dictionary> calls;
    session.getPlans(kToken, "m1", calls.callback());

    EXPECT_EQ(calls.once(), Dictionary{});
    EXPECT_EQ(calls.onMain(), std::vector<bool>{true});
    EXPECT_TRUE(server->httpRequests().empty());
    const auto messages = env.logs->messages();
    // Counting instead of searching also catches a failure that is logged twice.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.rfind("Sync call error - ", 0) == 0 &&
                                       m.find("Network") != std::string::npos;
                            }),
              1);
}

// The top-level name "invalid" is reserved and never resolves, so the first row fails at name
// lookup on any network.
INSTANTIATE_TEST_SUITE_P(
    Failures, PeluSessionFailureTest,
    ::testing::Values(Failure{"UnknownHost", TestServer::Certificate::Valid, "kit-test.invalid"},
                      Failure{"CertificateOfAnotherHost", TestServer::Certificate::WrongHost, ""},
                      Failure{"CertificateOfAnUnknownCa", TestServer::Certificate::UnknownCa, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeluSessionTest, NoAnswerWithinSixtySecondsOfTheKitsClockGivesNoneOnce) {
    server->hangHttp();
    Calls<Dictionary> calls;
    session.getTransaction(kToken, "m1", "t1", calls.callback());
    // The clock may move only once the request is waiting at the server; otherwise the test could
    // time something other than a missing answer. ASSERT ends the test here because the later
    // steps mean nothing without that request.
    ASSERT_TRUE(server->waitForHttpRequests(1, 10s));

    // The two steps enclose the limit: nothing at 59.9 seconds, the callback at 60. Pumping the
    // loop in between gives an early callback the chance to show, without which a count of zero
    // would prove little.
    env.advance(59.9);
    testing::pumpBriefly();
    EXPECT_EQ(calls.count(), 0u);

    env.advance(0.1);
    EXPECT_EQ(calls.once(), Dictionary{});
    EXPECT_THAT(env.logs->messages(), ::testing::Contains(StartsWith("Sync call error - ")));

    // The request's own end, when the server goes, calls nothing again.
    server.reset();
    // A second callback could only arrive through the main loop, so the loop runs once more before
    // the count is read.
    testing::pumpBriefly();
    EXPECT_EQ(calls.count(), 1u);
}

TEST_F(PeluSessionTest, RefusedArgumentsSendNothingAndGiveNoneOnce) {
    // The calls are collected first and run in one loop at the end, so each kind of refusal meets
    // the same checks.
    std::vector<std::function<void(PeluSession::Completion)>> refused;
    // Endpoints that leave their one segment, and one with a blank, which
    // the URL cannot carry.
    for (const char* endpoint :
         {"a/b", "plans?x=1", "plans#x", "a\\b", "..", ".", "%2e%2E", "a%2Fb", "a b"}) {
        // Escaped forms are refused too: %2e%2E decodes to ".." and a%2Fb to "a/b". An id with a
        // blank is escaped and sent, as the shape table shows, but an endpoint with one is
        // refused.
        refused.push_back([this, endpoint](PeluSession::Completion done) {
            session.syncCall(PeluMethod::method0, kToken, "m1", "s1", std::nullopt, std::nullopt,
                             endpoint, done);
        });
    }
    // None of these fits a 64-bit integer, whose range ends near 9.22e18 on either side. The date
    // is sent as a whole number, and C++ leaves converting such a double undefined, so the refusal
    // has to come first.
    for (const double startDate :
         {std::nan(""), std::numeric_limits<double>::infinity(), 9.3e18, -9.3e18}) {
        // The date is captured by value because the lambda runs after this loop variable is gone.
        refused.push_back([this, startDate](PeluSession::Completion done) {
            session.getTransactions(kToken, "m1", "s1", 20, TransactionStatus::status0,
                                    Sort::timeDescending, startDate, done);
        });
    }
    // Ids that would leave their one segment, each named by one error line.
    const std::vector<std::pair<std::string, std::function<void(PeluSession::Completion)>>> ids = {
        {"marketplaceId", [this](auto done) { session.getPlans(kToken, "..", done); }},
        {"marketplaceId", [this](auto done) { session.getTransaction(kToken, "%2e", "t1", done); }},
        {"transactionId", [this](auto done) { session.getTransaction(kToken, "m1", "..", done); }},
        {"transactionId",
         [this](auto done) { session.getTransaction(kToken, "m1", "..%2Fplans", done); }},
        {"sellerId", [this](auto done) { session.getSubscriptions(kToken, "m1", "..", done); }},
        {"sellerId", [this](auto done) { session.getTransactions(kToken, "m1", "s/1", done); }},
    };
    for (const auto& [argument, query] : ids) {
        // Structured bindings cannot be captured by plain name in C++17, hence the named copies.
        refused.push_back([this, argument = argument, query = query](auto done) {
            // Earlier refusals have left similar lines in the log, so only messages from this
            // index on are counted. The count is taken as soon as the query returns, which means
            // the error line must be written during the call, before the callback comes.
            const auto before = env.logs->messages().size();
            query(std::move(done));
            const auto messages = env.logs->messages();
            const auto errors = std::count_if(
                messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end(),
                [&](const std::string& m) {
                    return m.find("refused - ") != std::string::npos &&
                           m.find("The argument " + argument + " is not one path segment") !=
                               std::string::npos;
                });
            EXPECT_EQ(errors, 1) << argument;
        });
    }
    // The trace gives the index of a failing call: 0 to 8 are endpoints, 9 to 12 dates and 13 to
    // 18 ids.
    for (std::size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(i);
        Calls<Dictionary> calls;
        refused[i](calls.callback());
        // A refusal must arrive later through the main loop, like a real answer, so that callers
        // never see their callback run before the call has returned.
        EXPECT_EQ(calls.count(), 0u) << "called back from inside the call";
        EXPECT_EQ(calls.once(), Dictionary{});
        EXPECT_EQ(calls.onMain(), std::vector<bool>{true});
    }
    EXPECT_TRUE(server->httpRequests().empty());
}

// The provider's answers to large queries run to megabytes: a 2 MB answer
// reaches the callback whole.
TEST_F(PeluSessionTest, AnswersOfMegabytesReachTheCallback) {
    // Each item takes about 234 bytes as text, 200 of them the description, so 10000 items make
    // roughly 2.3 MB.
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 10000; ++i) {
        items.push_back(
            {{"id", "tr_" + std::to_string(i)}, {"description", std::string(200, 'd')}});
    }
    const nlohmann::json answer = {{"items", items}};
    // This guards the premise: with smaller items the test would still pass but no longer cover a
    // large answer.
    ASSERT_GT(answer.dump().size(), 2'000'000u);
    // The route names the path alone, although the request also carries a query.
    server->routeHttp("GET", "/v1/marketplaces/m1/sellers/s1/transactions",
                      {200, {}, answer.dump()});
    Calls<Dictionary> calls;
    session.getTransactions(kToken, "m1", "s1", 100000, TransactionStatus::status0,
                            Sort::timeDescending, 0, calls.callback());
    EXPECT_EQ(calls.once(), answer);
    EXPECT_FALSE(env.logs->contains("Sync call error"));
}

TEST_F(PeluSessionTest, LogLinesNameTheCallButNotTheTokenOrTheAnswer) {
    // The start line is written on construction, and the shared instance may have been built
    // before this test's log existed, so the test makes its own.
    PeluSession own;
    EXPECT_TRUE(env.logs->contains("Iniciando Pelu Session"));

    // One reply is for the transactions query, the other for the syncCallWithMethod call further
    // down.
    server->scriptHttpReplies({{200, {}, "{}"}, {200, {}, "{}"}});
    queryOnce([&](PeluSession::Completion done) { own.getTransactions(kToken, "m1", "s1", done); });
    // One query leaves two lines: getTransactions logs its arguments with the defaults filled in,
    // then the general call logs what it was given. The sort appears as timeDescending in the
    // first and as time-descending, the form sent to the server, in the second.
    EXPECT_TRUE(
        env.logs->contains("Get transactions: Seller Id: s1 -  Marketplace Id: m1 - "
                           "Limit: 20 - Status: 0 - Sort: timeDescending"));
    EXPECT_TRUE(env.logs->contains(
        "Sync call: Method: 0 - Seller Id: s1 - Marketplace Id: m1 - Parameters: nil - Query: "
        R"({"confirmed":"1","date_range[gte]":"1","limit":"20","sort":"time-descending"})"));
    EXPECT_TRUE(env.logs->contains("Data: "));

    // Without clearing, front() below would return a line from the first query.
    env.logs->clear();
    Calls<Dictionary> calls;
    own.syncCallWithMethod(2, kToken, "m1", std::nullopt, nlohmann::json{{"p", "v"}}, std::nullopt,
                           "items", calls.callback());
    EXPECT_EQ(calls.once(), nlohmann::json::object());
    // The whole line is compared, so it cannot carry the token. Absent optionals are written as
    // nil, and parameters as compact JSON.
    EXPECT_EQ(
        env.logs->messages().front(),
        R"(Sync call: Method: 2 - Seller Id: nil - Marketplace Id: m1 - Parameters: {"p":"v"} - Query: nil)");
}

TEST(PeluSessionEnums, RawValues) {
    // The raw values run from 0 to 3; the neighbours on both sides, -1 and 4, give nullopt instead
    // of a cast to an undeclared value.
    EXPECT_EQ(peluMethodFromRawValue(3), PeluMethod::method3);
    EXPECT_EQ(peluMethodFromRawValue(4), std::nullopt);
    EXPECT_EQ(peluMethodFromRawValue(-1), std::nullopt);
    EXPECT_EQ(transactionStatusFromRawValue(0), TransactionStatus::status0);
    EXPECT_EQ(transactionStatusFromRawValue(4), std::nullopt);
    EXPECT_EQ(sortFromRawValue("timeAscending"), Sort::timeAscending);
    // Names are matched by exact case, so a lower-case d is enough to give nullopt.
    EXPECT_EQ(sortFromRawValue("timedescending"), std::nullopt);
    EXPECT_STREQ(rawValue(Sort::timeDescending), "timeDescending");
}

}  // namespace
}  // namespace morvane
