// The confirm/revert request: its shape, the counter's hold, and how each
// kind of answer reaches the delegate.
#include "morvane/engine/ApiGateway/ApiGateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "fakes/FakeHttpClient.h"
#include "morvane/engine/ApiGateway/ApiGatewayProtocol.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/platform/net/HttpClient.h"

namespace morvane {
namespace {

using testing::EngineEnvironment;
using testing::pumpBriefly;
using testing::pumpUntil;
using tools::FakeHttpClient;
using Answer = tools::FakeHttpClient::Answer;

// Drives `confirmOrRevert` with a fake HTTP client set as the shared one and a delegate that
// records each callback. The fixture leaves the static counter at one, so a valid record is sent;
// the hold test puts it back to zero. Answers reach the delegate while the main loop is pumped, so
// tests read `calls` after `postAndWait`, or after `pumpBriefly` when they expect nothing. A hold,
// by contrast, is recorded inside the call itself.
class RecordingDelegate : public ApiGatewayProtocol {
  public:
    // Wakes the main loop, so that a test pumping it sees the release.
    ~RecordingDelegate() override {
        platform::RunLoop::main().post([] {});
    }
    void confirmRevertTransactionSuccess(bool isConfirm, const nlohmann::json& posted) override {
        calls.push_back({"success", isConfirm, posted});
    }
    void confirmRevertTransactionError(bool isConfirm, const nlohmann::json& posted) override {
        calls.push_back({"error", isConfirm, posted});
    }
    void setFirstExecution(const nlohmann::json& held) override {
        // A hold carries no confirm flag, so the false here is filler and says nothing about the
        // action held.
        calls.push_back({"hold", false, held});
    }

    struct Call {
        std::string kind;
        bool isConfirm;
        nlohmann::json posted;
    };
    // Touched on the main thread only.
    std::vector<Call> calls;
};

// A complete record that passes every check. The three ids go into the URL, `d` and `action` into
// the body, and `status` into neither, yet the delegate gets the whole record back.
nlohmann::json record() {
    return {{"status", 0}, {"d", "000000000"}, {"tid", "t1"},
            {"mid", "m1"}, {"sellerId", "s1"}, {"action", "confirm"}};
}

class ApiGatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::HttpClient::setShared(http);
        // The counter is static and outlives each test. Resetting before adding gives exactly one
        // whatever ran earlier; at zero the gateway would hold the record and `postAndWait` would
        // see a hold instead of an answer.
        MessageHandler::resetCounterAsync();
        MessageHandler::addToCounterAsync(1);
    }
    void TearDown() override {
        MessageHandler::resetCounterAsync();
        platform::HttpClient::setShared(nullptr);
    }

    // Posts `parameters` and waits until the delegate has heard the answer.
    void postAndWait(const nlohmann::json& parameters) {
        // Counting from the current size lets a test post several times: with two calls already
        // recorded, the wait ends at the third. A failed assertion leaves only this helper, not
        // the test that called it.
        const auto before = delegate->calls.size();
        gateway->confirmOrRevert(parameters);
        ASSERT_TRUE(pumpUntil([&] { return delegate->calls.size() > before; }));
    }

    // Members are built in this order and destroyed in reverse, so the environment outlasts the
    // rest, and the delegate exists before the gateway that takes it.
    EngineEnvironment env;
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<ApiGateway> gateway = ApiGateway::create(delegate);
};

TEST_F(ApiGatewayTest, PostsDataAndActionToThePathOfTheIds) {
    postAndWait(record());
    ASSERT_EQ(http->requests().size(), 1u);
    const auto request = http->requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url,
              "https://confirm.test/tavo/asyncrc/marketplaces/m1/sellers/s1/transactions/t1");
    EXPECT_EQ(
        request.headers,
        (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
    EXPECT_EQ(request.timeout, std::chrono::milliseconds(60000));
    // Compared as parsed JSON, so key order in the body doesn't matter.
    EXPECT_EQ(nlohmann::json::parse(request.body),
              (nlohmann::json{{"d", "000000000"}, {"action", "confirm"}}));
    // None of the posted values contains a space, so one found here could come only from
    // formatting: the body must be compact.
    EXPECT_EQ(request.body.find(' '), std::string::npos) << request.body;
    ASSERT_EQ(delegate->calls.size(), 1u);
    EXPECT_EQ(delegate->calls[0].kind, "success");
    EXPECT_TRUE(delegate->calls[0].isConfirm);
    EXPECT_EQ(delegate->calls[0].posted, record());
}

TEST_F(ApiGatewayTest, BodyCarriesNullForMissingTexts) {
    struct Case {
        const char* removed;
        nlohmann::json body;
        bool isConfirm;
    };
    // A missing text stays in the body as an explicit null instead of dropping its key. The flag
    // follows `action` alone: without it the call counts as not a confirm, while a missing `d`
    // changes nothing.
    const Case cases[] = {
        {"action", {{"d", "000000000"}, {"action", nullptr}}, false},
        {"d", {{"d", nullptr}, {"action", "confirm"}}, true},
    };
    for (const auto& c : cases) {
        auto parameters = record();
        parameters.erase(c.removed);
        postAndWait(parameters);
        EXPECT_EQ(nlohmann::json::parse(http->requests().back().body), c.body) << c.removed;
        EXPECT_EQ(delegate->calls.back().isConfirm, c.isConfirm) << c.removed;
    }
    auto revert = record();
    revert["action"] = "revert";
    postAndWait(revert);
    EXPECT_FALSE(delegate->calls.back().isConfirm);
}

// An id is percent-encoded inside its one segment; one that would leave it
// (a dot name, a separator, also escaped) ends the operation as a missing
// id does, after one error line naming it.
TEST_F(ApiGatewayTest, IdsStayInsideTheirPathSegment) {
    auto parameters = record();
    // The space, `&` and `=` are escaped, but the two dots stay as they are, because they are only
    // part of the segment and not the whole of it.
    parameters["tid"] = "t 1&x=..";
    postAndWait(parameters);
    EXPECT_EQ(http->requests()[0].url,
              "https://confirm.test/tavo/asyncrc/marketplaces/m1/sellers/s1/transactions/"
              "t%201%26x%3D..");

    // The log names the argument, not the record's key, so a bad `mid` is reported as
    // `marketplaceId`.
    const struct {
        const char* key;
        const char* argument;
    } keys[] = {{"mid", "marketplaceId"}, {"sellerId", "sellerId"}, {"tid", "transactionId"}};
    for (const auto& key : keys) {
        for (const char* id : {"..", ".", "%2e%2E", "../t", "t%2F1", "t?x", "t#y"}) {
            SCOPED_TRACE(std::string(key.key) + " " + id);
            auto refused = record();
            refused[key.key] = id;
            // Cleared on each round, so that index 1 below is the second line of this call alone.
            env.logs->clear();
            EXPECT_FALSE(gateway->confirmOrRevert(refused));
            const auto messages = env.logs->messages();
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[1].rfind("Confirm Or Revert Transaction refused - ", 0), 0u);
            EXPECT_NE(messages[1].find(std::string("The argument ") + key.argument + " is not"),
                      std::string::npos);
        }
    }
    pumpBriefly();
    // The one request and the one answer belong to the encoded id at the top; the 21 refused calls
    // add nothing to either.
    EXPECT_EQ(http->requests().size(), 1u);
    EXPECT_EQ(delegate->calls.size(), 1u);
}

TEST_F(ApiGatewayTest, OnlyTwoHundredAndTwoHundredOneAreAcceptance) {
    struct Case {
        Answer outcome;
        const char* kind;
    };
    // Other 2xx codes are errors too, so 202 and 204 guard against a check for the whole range.
    const Case cases[] = {
        {Answer::status(200), "success"}, {Answer::status(201), "success"},
        {Answer::status(202), "error"},   {Answer::status(204), "error"},
        {Answer::status(302), "error"},   {Answer::status(404), "error"},
        {Answer::status(500), "error"},   {Answer::networkFailure(), "error"},
    };
    for (const auto& c : cases) {
        http->script({c.outcome});
        postAndWait(record());
        EXPECT_EQ(delegate->calls.back().kind, c.kind) << c.outcome.response.status;
        EXPECT_EQ(delegate->calls.back().posted, record());
    }
    EXPECT_EQ(env.logs->count("response async statusCode: 500"), 1u);
    // A network failure has no status to log, hence nil.
    EXPECT_EQ(env.logs->count("response async: nil"), 1u);
}

TEST_F(ApiGatewayTest, CounterAtZeroHoldsBeforeReturningAndSendsNothing) {
    MessageHandler::resetCounterAsync();
    EXPECT_TRUE(gateway->confirmOrRevert(record()));
    // Checked before any pumping, which proves the hold is delivered synchronously. The call also
    // returns true, although nothing is sent.
    ASSERT_EQ(delegate->calls.size(), 1u);
    EXPECT_EQ(delegate->calls[0].kind, "hold");
    EXPECT_EQ(delegate->calls[0].posted, record());
    pumpBriefly();
    EXPECT_EQ(http->requests().size(), 0u);
    EXPECT_EQ(env.logs->messages().size(), 5u);
    EXPECT_EQ(env.logs->messages().back(), "Counter Async: 0");
}

TEST_F(ApiGatewayTest, RecordWithoutIdsSendsNothingAndHoldsNothing) {
    const char* keys[] = {"tid", "mid", "sellerId"};
    for (const char* key : keys) {
        // An empty string and a value that isn't a string both count as a missing id.
        for (const nlohmann::json& value : {nlohmann::json(""), nlohmann::json(7)}) {
            auto parameters = record();
            parameters[key] = value;
            EXPECT_FALSE(gateway->confirmOrRevert(parameters));
        }
    }
    env.logs->clear();
    gateway->confirmOrRevert(nlohmann::json::object());
    EXPECT_EQ(env.logs->messages(),
              std::vector<std::string>{"Confirm Or Revert Transaction -> sellerId: nil, "
                                       "transactionId: nil, marketplaceId: nil"});
    pumpBriefly();
    EXPECT_EQ(http->requests().size(), 0u);
    // Not even the error callback fires, so the false return is the caller's only sign of the
    // refusal.
    EXPECT_TRUE(delegate->calls.empty());
}

TEST_F(ApiGatewayTest, RequestInFlightKeepsItsDelegateAlive) {
    http->script({Answer::never()});
    std::weak_ptr<RecordingDelegate> weakDelegate = delegate;
    gateway->confirmOrRevert(record());
    // The request must have reached the client before the owners let go, or the test wouldn't be
    // about one in flight.
    ASSERT_TRUE(http->waitForRequests(1, std::chrono::seconds(10)));
    // The owner lets go of both while the request waits for its answer.
    auto survivor = weakDelegate;
    delegate.reset();
    gateway.reset();
    // With the test's own pointers gone, only the pending request can still be holding the
    // delegate.
    ASSERT_FALSE(survivor.expired());
    http->answerPending(Answer::status(200));
    // Expiry shows that the request drops its hold once answered, so the delegate isn't leaked.
    ASSERT_TRUE(pumpUntil([&] { return survivor.expired(); }));
    EXPECT_TRUE(env.logs->contains("response async statusCode: 200"));
}

}  // namespace
}  // namespace morvane
