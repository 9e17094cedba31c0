// A session's hand-over of its record to the confirmation outbox, and the
// timer task the outbox runs on, with the store on disk and the 10 s timer
// on a fake clock.
#include "morvane/engine/TransactionAsyncGateway.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ConfirmationTestSupport.h"
#include "morvane/engine/ConfirmationRecord.h"

namespace morvane {
namespace {

using testing::pumpBriefly;
using testing::pumpUntil;
using Answer = tools::FakeHttpClient::Answer;

class TransactionAsyncGatewayTest : public testing::ConfirmationTest {
  protected:
    nlohmann::json record(const std::string& tid, const std::string& action) {
        return testing::confirmationRecord(tid, action);
    }
    nlohmann::json postedBody(std::size_t index) {
        return nlohmann::json::parse(http->requests().at(index).body);
    }
};

TEST_F(TransactionAsyncGatewayTest, FirstRecordIsHeldThenPostedEveryTenSecondsUntilAccepted) {
    auto gateway = TransactionAsyncGateway::create();
    http->script({Answer::status(500), Answer::status(500), Answer::status(200)});

    gateway->confirmOrRevertAsyncTransaction(record("t1", "confirm"));

    // Held: stored, counted, allowed, timer started; nothing sent.
    EXPECT_EQ(testing::storedRecord(), record("t1", "confirm"));
    EXPECT_EQ(MessageHandler::getCounterAsync(), 1);
    EXPECT_EQ(testing::timerFlag(), nlohmann::json(true));
    EXPECT_TRUE(TransactionAsyncGateway::isTimerRunning());
    const std::vector<std::string> expected = {
        "ConfirmOrRevertAsyncTransaction",
        "SetCanTimer -> true",
        "SaveModel -> parameters: " + ConfirmationRecord::describe(record("t1", "confirm")),
        "Confirm Or Revert Transaction -> sellerId: Optional(\"s1\"), transactionId: "
        "Optional(\"t1\"), marketplaceId: Optional(\"m1\")",
        "Url: https://confirm.test/tavo/asyncrc/marketplaces/m1/sellers/s1/transactions/t1",
        "isConfirm: true",
        "body: [\"d\": Optional((10 bytes)), \"action\": Optional(\"confirm\")]",
        "Counter Async: 0",
        "SetFirstExecution",
        "SetCanTimer -> true",
        "GetTimerTaskTransaction",
        "TimerTaskTransaction null",
        "StartTimerTask, Timer resume",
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
    EXPECT_EQ(testing::storedRecord(), record("t1", "confirm"));
    tick();
    ASSERT_TRUE(waitForRequests(3));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: true"));

    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(http->requests()[i].method, "POST");
        EXPECT_EQ(postedBody(i), (nlohmann::json{{"d", "0123456789"}, {"action", "confirm"}}));
    }
    // Accepted: nothing stored, not allowed, timer suspended.
    EXPECT_FALSE(testing::storedRecord().has_value());
    EXPECT_EQ(testing::timerFlag(), nlohmann::json(false));
    EXPECT_FALSE(TransactionAsyncGateway::isTimerRunning());
    env.advance(30.0);
    pumpBriefly();
    EXPECT_EQ(http->requests().size(), 3u);
    EXPECT_TRUE(env.logs->neverShows("0123456789"));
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

}  // namespace
}  // namespace morvane
