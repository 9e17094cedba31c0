// Whole card-charge sessions and what the confirm/revert service learns of
// them: held records, the END, dropped links, refusals, lost answers and a
// restart, with the store on disk and the 10 s timer on the fake clock.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ConfirmationTestSupport.h"
#include "SessionTestSupport.h"
#include "morvane/engine/ConfirmationRecord.h"

namespace morvane {
namespace {

using testing::EngineSessionTest;
using testing::fpsMessage;
using testing::jsonMessage;
using Answer = tools::FakeHttpClient::Answer;

const std::string kFncOutput = "0123456789";

std::string approvedResult(const std::string& id) {
    return nlohmann::json{{"id", id}, {"receipts", {{"sales_receipt_cardholder", "RECIBO"}}}}
        .dump();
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

class ConfirmationSequenceTest : public EngineSessionTest {
  protected:
    void SetUp() override {
        EngineSessionTest::SetUp();
        pinpad->answer("FNC", "FNC000010" + kFncOutput);
    }

    void approvedSale(const std::string& id) {
        pinpad->answer("FNC", "FNC000010" + kFncOutput);
        serverSays(fpsMessage("0001", approvedResult(id)));
    }
    void declinedSale(const std::string& id) {
        pinpad->answer("FNC", "FNC0000101123456789");
        serverSays(fpsMessage("0001", approvedResult(id)));
    }
    // The link drops: the session ends without "END".
    void linkDrops() { conn->connectionError(); }

    // One period of the timer, and the tick's work on the main loop.
    void tick() {
        const auto before = logs->count("Can Execute");
        advance(10.0);
        testing::pumpUntil([&] { return logs->count("Can Execute") > before; });
    }
    bool waitForPosts(std::size_t count) {
        return http->waitForRequests(count, std::chrono::seconds(10));
    }
    // The ticks are handled on the main loop: pumped meanwhile.
    bool pumpForPosts(std::size_t count) {
        return testing::pumpUntil([&] { return http->requests().size() >= count; });
    }
    bool waitForLog(const std::string& message, std::size_t count = 1) {
        return testing::pumpUntil([&] { return logs->count(message) >= count; });
    }
    std::string postedTransaction(std::size_t index) {
        const auto url = http->requests().at(index).url;
        return url.substr(url.rfind('/') + 1);
    }
};

TEST_F(ConfirmationSequenceTest, ApprovedSaleEndedWithinTenSecondsIsNeverPosted) {
    approvedSale("t-1");
    ASSERT_TRUE(stored().has_value());
    const auto held = *stored();
    EXPECT_TRUE(TransactionAsyncGateway::isTimerRunning());

    advance(5.0);
    logs->clear();
    serverSays("END");
    const std::vector<std::string> cleanUp = {
        "SetCanTimer -> false", "Reset parameters",
        "RemoveModel -> the server has it: " + ConfirmationRecord::describe(held),
        "CancelTimerTask, Timer suspend", "Timer FNC async disabled"};
    auto lines = logs->texts();
    auto first = std::find(lines.begin(), lines.end(), cleanUp.front());
    ASSERT_NE(first, lines.end());
    ASSERT_GE(static_cast<std::size_t>(lines.end() - first), cleanUp.size());
    EXPECT_EQ(std::vector<std::string>(first, first + cleanUp.size()), cleanUp);

    EXPECT_FALSE(stored().has_value());
    EXPECT_EQ(flag(), nlohmann::json(false));
    EXPECT_EQ(MessageHandler::getCounterAsync(), 0);
    // Nothing waits: the timer does not go on firing for nothing.
    EXPECT_FALSE(TransactionAsyncGateway::isTimerRunning());

    advance(30.0);
    testing::pumpBriefly();
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(ConfirmationSequenceTest, LinkDroppedAfterTheSaleIsPostedTenSecondsAfterTheHold) {
    http->script({Answer::status(500), Answer::status(503), Answer::status(201)});
    approvedSale("t-1");
    linkDrops();

    advance(9.9);
    testing::pumpBriefly();
    EXPECT_TRUE(http->requests().empty());
    advance(0.1);
    ASSERT_TRUE(waitForLog("Can Execute"));
    ASSERT_TRUE(waitForPosts(1));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: true"));

    // Refused: posted again at every tick.
    tick();
    ASSERT_TRUE(waitForPosts(2));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: true", 2));
    tick();
    ASSERT_TRUE(waitForPosts(3));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: true"));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(postedTransaction(i), "t-1");
        EXPECT_EQ(nlohmann::json::parse(http->requests()[i].body),
                  (nlohmann::json{{"d", kFncOutput}, {"action", "confirm"}}));
    }
    EXPECT_FALSE(stored().has_value());
    EXPECT_EQ(flag(), nlohmann::json(false));

    // Accepted: the timer is suspended and posts nothing more.
    advance(10.0);
    testing::pumpBriefly();
    EXPECT_EQ(http->requests().size(), 3u);
}

// A revert that got no answer is the kit's to post: listed, never where the
// next charge would send it to the server, and retried by the timer until
// the provider accepts it, also after the session's END.
TEST_F(ConfirmationSequenceTest, RevertWithoutAnswerIsRetriedByTheTimer) {
    http->script({Answer::networkFailure(), Answer::status(500), Answer::status(200)});
    declinedSale("t-2");
    ASSERT_TRUE(waitForPosts(1));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: false"));
    EXPECT_FALSE(stored().has_value());
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0]["action"], "revert");
    EXPECT_EQ(listed()[0]["tid"], "t-2");

    serverSays("END");
    EXPECT_EQ(listed().size(), 1u) << "the END keeps the revert";
    EXPECT_EQ(flag(), nlohmann::json(false));
    tick();
    ASSERT_TRUE(waitForPosts(2));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: false", 2));
    tick();
    ASSERT_TRUE(waitForPosts(3));
    EXPECT_EQ(postedTransaction(2), "t-2");
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: false"));
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(stored().has_value());
}

TEST_F(ConfirmationSequenceTest, StoredRecordSurvivesARestartAndIsPostedByTheNextTimer) {
    approvedSale("t-1");
    linkDrops();
    // The process ends before the timer fires: its timer and counter go.
    endSession();
    ConfirmationOutbox::shared().reset();
    MessageHandler::resetCounterAsync();
    store->restart();
    ASSERT_EQ((*stored())["tid"], "t-1");

    // In the new process no timer runs until something arms one.
    advance(30.0);
    testing::pumpBriefly();
    EXPECT_TRUE(http->requests().empty());

    // A declined payment that carries a confirmation error starts the
    // timer: its first tick posts the stored record.
    startSession(testing::Operation::CardCharge);
    serverSays(jsonMessage("FPF", R"({"confirmation_error":true,"error":{"message":"x"}})"));
    tick();
    ASSERT_TRUE(waitForPosts(1));
    EXPECT_EQ(postedTransaction(0), "t-1");
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: true"));
    EXPECT_FALSE(stored().has_value());
}

// What a card charge's opening message carried is the server's once that
// session ends with "END": no tick posts it while the session runs.
TEST_F(ConfirmationSequenceTest, ACarriedConfirmIsNotPostedAndItsSessionsEndTakesIt) {
    const auto earlier = testing::confirmationRecord("t-0", "confirm", "0");
    UserDefaultsUtils::set(earlier, UserDefaultsUtils::transactionPendingConfirmRevertKey);
    ASSERT_EQ(ConfirmationOutbox::shared().confirmToCarry(), earlier);
    ASSERT_EQ(ConfirmationOutbox::shared().carryConfirm(conn), earlier);
    serverSays(jsonMessage("FPF", R"({"confirmation_error":null})"));
    tick();
    EXPECT_TRUE(
        logs->contains("Confirmation record of transaction t-0 rides ahead of a running "
                       "card charge"));
    advance(5.0);
    serverSays("END");
    advance(20.0);
    testing::pumpBriefly();
    EXPECT_TRUE(http->requests().empty());
    EXPECT_FALSE(stored().has_value());
}

// A session that carried a confirm and ends without "END" leaves it to the
// outbox: the next tick posts it.
TEST_F(ConfirmationSequenceTest, ACarriedConfirmOfASessionLostWithoutEndIsPosted) {
    const auto earlier = testing::confirmationRecord("t-0", "confirm", "0");
    UserDefaultsUtils::set(earlier, UserDefaultsUtils::transactionPendingConfirmRevertKey);
    ASSERT_EQ(ConfirmationOutbox::shared().carryConfirm(conn), earlier);
    ConfirmationOutbox::shared().arm();
    testing::pumpBriefly();
    tick();
    EXPECT_TRUE(http->requests().empty());
    conn->closeConnection(1000);
    ws->deliverClose(1000, "Normal Closure");
    ASSERT_TRUE(testing::pumpUntil([&] { return conn->isOver(); }));
    tick();
    ASSERT_TRUE(waitForPosts(1));
    EXPECT_EQ(postedTransaction(0), "t-0");
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: true"));
    EXPECT_FALSE(stored().has_value());
}

TEST_F(ConfirmationSequenceTest, AcceptedAnswerForOneSaleLeavesAnotherSalesRecord) {
    http->script({Answer::never()});
    approvedSale("t-1");
    linkDrops();

    // The next sale, before any END: the counter is above 0, so it is
    // posted at once; its answer waits. The newer confirm is the held one,
    // the first sale's waits in the list.
    startSession(testing::Operation::CardCharge);
    approvedSale("t-2");
    ASSERT_TRUE(waitForPosts(1));
    EXPECT_EQ(postedTransaction(0), "t-2");
    EXPECT_EQ((*stored())["tid"], "t-2");
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0]["tid"], "t-1");

    // The provider accepts the second sale: the first sale's record stays,
    // and the next tick posts it.
    http->answerPending(Answer::status(200));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: true"));
    EXPECT_FALSE(stored().has_value());
    EXPECT_EQ(listed().size(), 1u);
    EXPECT_TRUE(TransactionAsyncGateway::isTimerRunning());

    tick();
    ASSERT_TRUE(waitForPosts(2));
    EXPECT_EQ(postedTransaction(1), "t-1");
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: true", 2));
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(TransactionAsyncGateway::isTimerRunning());
}

// However many sessions end while records wait, each tick posts each
// waiting record once.
TEST_F(ConfirmationSequenceTest, ARevertRefusedForGoodIsPostedOncePerTickWhateverSessionsEnd) {
    http->script({Answer::status(500)});
    declinedSale("t-revert");
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: false"));
    serverSays("END");

    // Three approved sales, each ended with "END".
    for (const char* id : {"t-a", "t-b", "t-c"}) {
        startSession(testing::Operation::CardCharge);
        approvedSale(id);
        serverSays("END");
    }
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_FALSE(stored().has_value());
    EXPECT_EQ(logs->count("TimerTaskTransaction null"), 0u) << "the revert's timer runs on";

    // 40 s: one post of the revert per tick, and nothing else.
    std::vector<Answer> refusals(4, Answer::status(500));
    http->script(refusals);
    const auto refused = logs->count("ConfirmRevertTransactionError -> isConfirm: false");
    for (std::size_t round = 1; round <= 4; ++round) {
        tick();
        ASSERT_TRUE(waitForPosts(round + 1));
        ASSERT_TRUE(
            waitForLog("ConfirmRevertTransactionError -> isConfirm: false", refused + round));
    }
    testing::pumpBriefly();
    EXPECT_EQ(http->requests().size(), 5u);
    for (std::size_t i = 0; i < http->requests().size(); ++i) {
        EXPECT_EQ(postedTransaction(i), "t-revert");
    }
}

TEST_F(ConfirmationSequenceTest, LateRefusalAndAnotherSalesHeldRecordAreBothPostedUntilAccepted) {
    // The first sale is declined: its revert is posted at once, and the
    // provider's answer is slow.
    http->script({Answer::never()});
    declinedSale("t-1");
    ASSERT_TRUE(waitForPosts(1));
    serverSays("END");

    // The second sale: its confirm is held.
    startSession(testing::Operation::CardCharge);
    approvedSale("t-2");
    ASSERT_EQ((*stored())["tid"], "t-2");
    ASSERT_EQ(listed().size(), 1u);

    // The first sale's refusal arrives late: it waits beside the second
    // sale's record.
    http->answerPending(Answer::status(500));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: false"));
    EXPECT_EQ((*stored())["tid"], "t-2");
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0]["tid"], "t-1");

    // The second session drops without "END": each tick posts each record
    // once until the provider accepts it.
    linkDrops();
    http->script({Answer::status(500), Answer::status(500)});
    tick();
    ASSERT_TRUE(pumpForPosts(3));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: true"));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: false", 2));
    EXPECT_EQ((std::multiset<std::string>{postedTransaction(1), postedTransaction(2)}),
              (std::multiset<std::string>{"t-1", "t-2"}));

    tick();
    ASSERT_TRUE(pumpForPosts(5));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: false"));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: true"));
    EXPECT_FALSE(stored().has_value());
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(flag(), nlohmann::json(false));

    advance(20.0);
    testing::pumpBriefly();
    EXPECT_EQ(http->requests().size(), 5u);
}

TEST_F(ConfirmationSequenceTest, EndRemovesOnlyItsOwnListedRecordAndOthersAreStillPosted) {
    // Another sale's record waits, held and listed (as an earlier version
    // could leave it); this session's own is refused.
    const nlohmann::json other = {{"status", 0}, {"d", "0"},         {"tid", "t-0"},
                                  {"mid", "m1"}, {"sellerId", "s1"}, {"action", "confirm"}};
    UserDefaultsUtils::set(nlohmann::json::array({other}),
                           UserDefaultsUtils::transactionPendingConfirmRevertListKey);
    UserDefaultsUtils::set(other, UserDefaultsUtils::transactionPendingConfirmRevertKey);
    MessageHandler::addToCounterAsync(1);
    http->script({Answer::status(500)});
    approvedSale("t-3");
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: true"));
    EXPECT_EQ((*stored())["tid"], "t-3");
    EXPECT_EQ(listed(), nlohmann::json::array({other}));

    serverSays("END");
    EXPECT_FALSE(stored().has_value()) << "the server has this session's own sale";
    EXPECT_EQ(listed(), nlohmann::json::array({other}));
    EXPECT_EQ(flag(), nlohmann::json(false));

    // The listed record is the kit's to post: the next tick posts it, with
    // the counter 0 after the END and the flag cleared.
    tick();
    ASSERT_TRUE(waitForPosts(2));
    EXPECT_EQ(postedTransaction(1), "t-0");
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: true"));
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(flag(), nlohmann::json(false));
}

}  // namespace
}  // namespace morvane
