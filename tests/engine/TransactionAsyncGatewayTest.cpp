// The confirmation gateway on its own: holds, posts, refusals, lost answers
// and restarts, with the store on disk and the 10 s timer on a fake clock.
#include "morvane/engine/TransactionAsyncGateway.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "fakes/FakeHttpClient.h"
#include "morvane/engine/ConfirmationRecord.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/platform/net/HttpClient.h"
#include "morvane/support/UserDefaultsUtils.h"

namespace morvane {
namespace {

using testing::EngineEnvironment;
using testing::pumpBriefly;
using testing::pumpUntil;
using tools::FakeHttpClient;
using Answer = tools::FakeHttpClient::Answer;

nlohmann::json record(const std::string& tid, const std::string& action,
                      const std::string& d = "0123456789") {
    return {{"status", 0}, {"d", d},           {"tid", tid},
            {"mid", "m1"}, {"sellerId", "s1"}, {"action", action}};
}

std::optional<nlohmann::json> stored() {
    return UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey);
}

nlohmann::json listed() {
    return UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertListKey)
        .value_or(nlohmann::json::array());
}

std::optional<nlohmann::json> flag() {
    return UserDefaultsUtils::get(UserDefaultsUtils::timerCanExecuteKey);
}

class TransactionAsyncGatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::HttpClient::setShared(http);
        MessageHandler::resetCounterAsync();
    }
    void TearDown() override {
        for (auto& gateway : gateways) {
            gateway->suspendTimerIfAny();
        }
        gateways.clear();
        MessageHandler::resetCounterAsync();
        platform::HttpClient::setShared(nullptr);
    }

    std::shared_ptr<TransactionAsyncGateway> newGateway() {
        gateways.push_back(TransactionAsyncGateway::create());
        return gateways.back();
    }

    // Advances the clock by one period and waits for the tick to be handled
    // on the main loop.
    void tick() {
        const auto ticks = [&] {
            return env.logs->count("Can Execute") + env.logs->count("Posting the listed records");
        };
        const auto before = ticks();
        env.advance(10.0);
        pumpUntil([&] { return ticks() > before; });
    }

    // Requests leave from the dispatch pool, not the main loop.
    bool waitForRequests(std::size_t count) {
        return http->waitForRequests(count, std::chrono::seconds(10));
    }

    bool waitForLog(const std::string& message, std::size_t count = 1) {
        return pumpUntil([&] { return env.logs->count(message) >= count; });
    }

    nlohmann::json postedBody(std::size_t index) {
        return nlohmann::json::parse(http->requests().at(index).body);
    }

    EngineEnvironment env;
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    std::vector<std::shared_ptr<TransactionAsyncGateway>> gateways;
};

TEST_F(TransactionAsyncGatewayTest, FirstRecordIsHeldThenPostedEveryTenSecondsUntilAccepted) {
    auto gateway = newGateway();
    http->script({Answer::status(500), Answer::status(500), Answer::status(200)});

    gateway->confirmOrRevertAsyncTransaction(record("t1", "confirm"));

    // Held: stored, counted, allowed, timer started; nothing sent.
    EXPECT_EQ(stored(), record("t1", "confirm"));
    EXPECT_EQ(MessageHandler::getCounterAsync(), 1);
    EXPECT_EQ(flag(), nlohmann::json(true));
    EXPECT_TRUE(gateway->isTimerRunning());
    const std::vector<std::string> expected = {
        "ConfirmOrRevertAsyncTransaction",
        "SetCanTimer -> true",
        "Confirm Or Revert Transaction -> sellerId: Optional(\"s1\"), transactionId: "
        "Optional(\"t1\"), marketplaceId: Optional(\"m1\")",
        "Url: https://confirm.test/tavo/asyncrc/marketplaces/m1/sellers/s1/transactions/t1",
        "isConfirm: true",
        "body: [\"d\": Optional((10 bytes)), \"action\": Optional(\"confirm\")]",
        "Counter Async: 0",
        "SetFirstExecution",
        "SaveModel -> parameters: " + ConfirmationRecord::describe(record("t1", "confirm")),
        "SetCanTimer -> true",
        "GetTimerTaskTransaction",
        "TimerTaskTransaction null",
        "Timer is not Running",
        "StartTimerTask, Timer resume",
        "GetTimerTaskTransaction",
    };
    EXPECT_EQ(env.logs->messages(), expected);

    env.advance(9.9);
    pumpBriefly();
    EXPECT_EQ(http->requests().size(), 0u);

    // 10 s after the hold, and again at each tick while refused.
    env.advance(0.1);
    ASSERT_TRUE(waitForLog("Can Execute"));
    ASSERT_TRUE(waitForRequests(1));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: true"));
    tick();
    ASSERT_TRUE(waitForRequests(2));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: true", 2));
    EXPECT_EQ(stored(), record("t1", "confirm"));
    tick();
    ASSERT_TRUE(waitForRequests(3));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: true"));

    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(http->requests()[i].method, "POST");
        EXPECT_EQ(postedBody(i), (nlohmann::json{{"d", "0123456789"}, {"action", "confirm"}}));
    }
    // Accepted: nothing stored, not allowed, timer suspended.
    EXPECT_FALSE(stored().has_value());
    EXPECT_EQ(flag(), nlohmann::json(false));
    EXPECT_FALSE(gateway->isTimerRunning());
    env.advance(30.0);
    pumpBriefly();
    EXPECT_EQ(http->requests().size(), 3u);
    EXPECT_TRUE(env.logs->neverShows("0123456789"));
}

TEST_F(TransactionAsyncGatewayTest, RevertWithoutAnswerIsStoredAndRetried) {
    auto gateway = newGateway();
    http->script({Answer::networkFailure(), Answer::status(201)});
    MessageHandler::addToCounterAsync(1);

    gateway->confirmOrRevertAsyncTransaction(record("t9", "revert"));
    ASSERT_TRUE(waitForRequests(1));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: false"));
    EXPECT_TRUE(env.logs->contains("response async: nil"));
    // Never where the next card charge would send it as a completion.
    EXPECT_FALSE(stored().has_value());
    EXPECT_EQ(listed(), nlohmann::json::array({record("t9", "revert")}));
    EXPECT_TRUE(gateway->isTimerRunning());

    // A card charge's start withdraws the permission: the kit's own records
    // are posted all the same.
    gateway->setCanTimer(false);
    tick();
    ASSERT_TRUE(waitForRequests(2));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: false"));
    EXPECT_EQ(postedBody(1), (nlohmann::json{{"d", "0123456789"}, {"action", "revert"}}));
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(gateway->isTimerRunning());
}

TEST_F(TransactionAsyncGatewayTest, RefusalAfterTheEndListsThePostedRecordNotAnEmptyOne) {
    auto gateway = newGateway();
    http->script({Answer::never()});
    MessageHandler::addToCounterAsync(1);
    gateway->confirmOrRevertAsyncTransaction(record("t2", "revert"));
    ASSERT_TRUE(waitForRequests(1));

    // The session's END clean-up, while the post is in flight.
    gateway->setCanTimer(false);
    MessageHandler::resetCounterAsync();
    gateway->resetParameters();
    gateway->removeModel();
    gateway->sessionEnded("t2");
    EXPECT_TRUE(gateway->parameters().empty());

    // Late: listed, where the next sale's hold and END leave it alone.
    http->answerPending(Answer::status(500));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: false"));
    EXPECT_FALSE(stored().has_value());
    EXPECT_EQ(listed(), nlohmann::json::array({record("t2", "revert")}));
    EXPECT_EQ(flag(), nlohmann::json(false));

    TransactionAsyncGateway::cardSessionBoundary();  // the next charge
    auto next = newGateway();
    next->confirmOrRevertAsyncTransaction(record("t3", "confirm"));  // held
    EXPECT_EQ(stored(), record("t3", "confirm"));
    EXPECT_EQ(listed(), nlohmann::json::array({record("t2", "revert")}));
    next->removeModel();
    next->sessionEnded("t3");
    EXPECT_EQ(listed(), nlohmann::json::array({record("t2", "revert")}));
    EXPECT_EQ(flag(), nlohmann::json(true)) << "still to be posted";
    EXPECT_TRUE(next->isTimerRunning());
}

TEST_F(TransactionAsyncGatewayTest, ARefusalNeverReplacesAnotherSalesRecordAndAHeldListedOneStays) {
    auto gateway = newGateway();
    UserDefaultsUtils::set(record("A", "confirm"),
                           UserDefaultsUtils::transactionPendingConfirmRevertKey);
    // Refused while another sale's record is stored: listed; refused again:
    // replaced in the list, not added twice.
    gateway->confirmRevertTransactionError(false, record("B", "revert", "1"));
    gateway->confirmRevertTransactionError(false, record("B", "revert", "2"));
    EXPECT_EQ(stored(), record("A", "confirm"));
    EXPECT_EQ(listed(), nlohmann::json::array({record("B", "revert", "2")}));
    // The stored sale's own refusal stays where it is.
    gateway->confirmRevertTransactionError(true, record("A", "confirm", "3"));
    EXPECT_EQ(stored(), record("A", "confirm", "3"));

    // Accepted, the stored one goes; the listed one is still to be posted.
    gateway->setCanTimer(true);
    gateway->confirmRevertTransactionSuccess(true, record("A", "confirm", "3"));
    EXPECT_FALSE(stored().has_value());
    EXPECT_EQ(flag(), nlohmann::json(true));
    EXPECT_TRUE(gateway->isTimerRunning());

    // A tick after an END (counter 0) posts it all the same: a listed record
    // is the kit's own, held back by no session. The accepted answer
    // removes it.
    tick();
    ASSERT_TRUE(waitForRequests(1));
    EXPECT_FALSE(env.logs->contains("SetFirstExecution"));
    EXPECT_NE(http->requests()[0].url.find("/transactions/B"), std::string::npos);
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: false"));
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(flag(), nlohmann::json(false));
    EXPECT_FALSE(gateway->isTimerRunning());
}

TEST_F(TransactionAsyncGatewayTest, EmptyRecordIsNeverStored) {
    auto gateway = newGateway();
    gateway->saveModel();
    EXPECT_FALSE(stored().has_value());
    gateway->confirmRevertTransactionError(false, nlohmann::json::object());
    EXPECT_FALSE(stored().has_value());
}

TEST_F(TransactionAsyncGatewayTest, AcceptedAnswerLeavesAnotherSalesRecordStored) {
    auto first = newGateway();
    auto second = newGateway();
    MessageHandler::addToCounterAsync(1);
    http->script({Answer::never(), Answer::status(500), Answer::status(200)});

    first->confirmOrRevertAsyncTransaction(record("A", "confirm"));
    ASSERT_TRUE(waitForRequests(1));
    // Another sale is refused meanwhile: its record is stored for the timer.
    second->confirmOrRevertAsyncTransaction(record("B", "confirm"));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: true"));
    EXPECT_EQ(stored(), record("B", "confirm"));

    // The provider accepts the first sale: the second sale's record stays,
    // still allowed, and its timer goes on.
    http->answerPending(Answer::status(200));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: true"));
    EXPECT_EQ(stored(), record("B", "confirm"));
    EXPECT_EQ(flag(), nlohmann::json(true));
    EXPECT_TRUE(second->isTimerRunning());

    tick();
    ASSERT_TRUE(waitForRequests(3));
    EXPECT_NE(http->requests()[2].url.find("/transactions/B"), std::string::npos);
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: true", 2));
    EXPECT_FALSE(stored().has_value());
    EXPECT_FALSE(second->isTimerRunning());
}

TEST_F(TransactionAsyncGatewayTest, StoredRecordSurvivesARestartAndIsPostedByTheNextTimer) {
    {
        auto before = TransactionAsyncGateway::create();
        before->confirmOrRevertAsyncTransaction(record("t3", "confirm"));
        ASSERT_EQ(stored(), record("t3", "confirm"));
        // The process ends: its timer and counter are gone.
        before->cancelTimerTask();
    }
    MessageHandler::resetCounterAsync();
    env.restartStore();
    ASSERT_EQ(stored(), record("t3", "confirm"));
    ASSERT_EQ(flag(), nlohmann::json(true));

    // No timer runs in the new process until one is resumed.
    env.advance(30.0);
    pumpBriefly();
    EXPECT_EQ(http->requests().size(), 0u);

    // A confirmation error resumes one: its first tick holds the record
    // again (the counter is 0 after the restart), the second posts it.
    auto after = newGateway();
    after->confirmationError();
    tick();
    EXPECT_EQ(http->requests().size(), 0u);
    EXPECT_EQ(MessageHandler::getCounterAsync(), 1);
    tick();
    ASSERT_TRUE(waitForRequests(1));
    EXPECT_NE(http->requests()[0].url.find("/transactions/t3"), std::string::npos);
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: true"));
    EXPECT_FALSE(stored().has_value());
}

TEST_F(TransactionAsyncGatewayTest, TickWithNothingToPostAndTickAfterPermissionWithdrawn) {
    auto gateway = newGateway();
    gateway->confirmationError();
    env.logs->clear();
    tick();
    EXPECT_EQ(env.logs->messages(), std::vector<std::string>{"Can Execute"});

    // Once posting is no longer allowed, a tick writes nothing and the idle
    // timer stops.
    gateway->setCanTimer(false);
    env.logs->clear();
    env.advance(10.0);
    pumpUntil([&] { return !gateway->isTimerRunning(); });
    EXPECT_FALSE(gateway->isTimerRunning());
    EXPECT_TRUE(env.logs->messages().empty());
}

TEST_F(TransactionAsyncGatewayTest, StoredValueThatIsNotARecordIsLeftAlone) {
    UserDefaultsUtils::set(nlohmann::json::array({1, 2}),
                           UserDefaultsUtils::transactionPendingConfirmRevertKey);
    auto gateway = newGateway();
    gateway->confirmationError();
    tick();
    EXPECT_TRUE(
        env.logs->contains("ConfirmOrRevertAsyncTransaction from Timer -> parameters: [1,2]"));
    EXPECT_FALSE(env.logs->contains("ConfirmOrRevertAsyncTransaction"));
    EXPECT_EQ(stored(), nlohmann::json::array({1, 2}));
}

TEST(TimerTaskTransactionTest, ResumeAndSuspendFollowTheState) {
    testing::EngineEnvironment env;
    int fires = 0;
    auto task = std::make_shared<TransactionAsyncGateway::TimerTaskTransaction>([&] { ++fires; });
    task->suspend();
    EXPECT_FALSE(task->hasTimer());
    EXPECT_FALSE(task->isRunning());

    task->resume();
    task->resume();
    EXPECT_TRUE(task->isRunning());
    EXPECT_TRUE(task->hasTimer());
    env.advance(10.0);
    ASSERT_TRUE(pumpUntil([&] { return fires == 1; }));

    // Suspended across a mark: one fire at the resume, none while suspended.
    task->suspend();
    env.advance(25.0);
    pumpBriefly();
    EXPECT_EQ(fires, 1);
    task->resume();
    ASSERT_TRUE(pumpUntil([&] { return fires == 2; }));
    // The schedule is counted from the creation: the next mark is at 40 s.
    env.advance(4.9);
    pumpBriefly();
    EXPECT_EQ(fires, 2);
    env.advance(0.1);
    ASSERT_TRUE(pumpUntil([&] { return fires == 3; }));
    task->suspend();
}

TEST_F(TransactionAsyncGatewayTest, AcceptedPostWithoutTimerCreatesNoDispatchTimer) {
    auto gateway = newGateway();
    MessageHandler::addToCounterAsync(1);
    gateway->confirmOrRevertAsyncTransaction(record("t4", "revert"));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: false"));
    EXPECT_TRUE(env.logs->contains("TimerTaskTransaction null"));
    EXPECT_FALSE(gateway->getTimerTaskTransaction()->hasTimer());
}

}  // namespace
}  // namespace morvane
