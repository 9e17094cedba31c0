// The process's one outbox of confirmation records: one post open per
// record, one timer however many sessions come and go, records that can
// never be posted, and what a new process picks up.
#include "morvane/engine/ConfirmationOutbox.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConfirmationTestSupport.h"
#include "morvane/engine/TransactionAsyncGateway.h"
#include "morvane/platform/settings/KeyValueStore.h"
#include "platform/settings/StoreWriter.h"

namespace morvane {
namespace {

using testing::confirmationRecord;
using testing::fillStoreLeaving;
using testing::listedRecords;
using testing::pumpBriefly;
using testing::storedRecord;
using Answer = tools::FakeHttpClient::Answer;

class ConfirmationOutboxTest : public testing::ConfirmationTest {
  protected:
    // A revert handed over as the card result does: posted at once.
    void handOverRevert(const std::string& tid) {
        MessageHandler::addToCounterAsync(1);
        TransactionAsyncGateway::create()->confirmOrRevertAsyncTransaction(
            confirmationRecord(tid, "revert"));
    }
};

TEST_F(ConfirmationOutboxTest, OnePostOfARecordIsOpenAtATimeAndAnAcceptedOneStaysGone) {
    http->script({Answer::never()});
    handOverRevert("t1");
    ASSERT_TRUE(waitForRequests(1));

    // Three ticks while the first post awaits its answer: none posts again.
    for (int i = 0; i < 3; ++i) {
        tick();
    }
    pumpBriefly();
    EXPECT_EQ(http->requests().size(), 1u);
    EXPECT_EQ(env.logs->count("Confirmation record of transaction t1 waits for the answer to "
                              "its post"),
              3u);
    EXPECT_EQ(ConfirmationOutbox::shared().postsOpen(), 1u);

    // Refused: the next tick posts it again, once.
    http->answerPending(Answer::status(500));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: false"));
    EXPECT_EQ(listedRecords(), nlohmann::json::array({confirmationRecord("t1", "revert")}));
    http->script({Answer::never()});
    tick();
    ASSERT_TRUE(waitForRequests(2));
    tick();
    pumpBriefly();
    EXPECT_EQ(http->requests().size(), 2u);

    // Accepted: gone for good; the ticks stop and post nothing more.
    http->answerPending(Answer::status(200));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: false"));
    EXPECT_TRUE(listedRecords().empty());
    EXPECT_FALSE(storedRecord().has_value());
    EXPECT_FALSE(ConfirmationOutbox::shared().isTimerRunning());
    env.advance(40.0);
    pumpBriefly();
    EXPECT_EQ(http->requests().size(), 2u);
    EXPECT_TRUE(listedRecords().empty());
}

// The queries hold from any thread while sales hand records over, their
// posts are answered and the timer starts and stops (ThreadSanitizer
// watches this one).
TEST_F(ConfirmationOutboxTest, ItsQueriesMayBeAskedFromAnyThreadWhileSalesPostRecords) {
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::thread asker([&] {
        while (!stop.load()) {
            if (ConfirmationOutbox::shared().isTimerRunning()) {
                answers.fetch_add(1);
            }
            ConfirmationOutbox::shared().postsOpen();
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20; ++i) {
        http->script({Answer::status(200)});
        handOverRevert("t-q" + std::to_string(i));
        ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: false",
                               static_cast<std::size_t>(i + 1)));
        EXPECT_FALSE(ConfirmationOutbox::shared().isTimerRunning());
    }
    stop = true;
    asker.join();
    EXPECT_TRUE(listedRecords().empty());
}

TEST_F(ConfirmationOutboxTest, TwoHundredSessionsShareOneTimerAndKeepNothing) {
    http->script({Answer::status(500)});
    handOverRevert("t-refused");
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: false"));

    // Card sessions that end with "END" while the revert waits.
    std::vector<std::weak_ptr<TransactionAsyncGateway>> gateways;
    for (int i = 0; i < 200; ++i) {
        auto gateway = TransactionAsyncGateway::create();
        gateway->sessionEnded(nullptr, "t-" + std::to_string(i));
        gateways.push_back(gateway);
    }
    for (const auto& gateway : gateways) {
        EXPECT_TRUE(gateway.expired());
    }
    EXPECT_EQ(env.logs->count("TimerTaskTransaction null"), 1u);
    EXPECT_TRUE(ConfirmationOutbox::shared().isTimerRunning());

    // One post of the waiting record per tick.
    for (std::size_t round = 1; round <= 3; ++round) {
        http->script({Answer::status(500)});
        tick();
        ASSERT_TRUE(waitForRequests(round + 1));
        ASSERT_TRUE(waitForLog("ConfirmRevertTransactionError -> isConfirm: false", round + 1));
        EXPECT_EQ(http->requests().size(), round + 1);
    }
    EXPECT_EQ(env.logs->count("TimerTaskTransaction null"), 1u);
}

// A record that can never reach the provider is said so, kept nowhere and
// never retried, whether a session hands it over or an earlier version of
// the kit stored it.
TEST_F(ConfirmationOutboxTest, ARecordThatCannotBePostedIsNamedAndNotKept) {
    struct Case {
        const char* key;
        nlohmann::json value;
        const char* why;
    };
    const Case cases[] = {
        {"sellerId", "", "posted: its sellerId is empty"},
        {"mid", "", "posted: its mid is empty"},
        {"tid", "a/b", "posted: its tid cannot stand as one segment of the URL"},
        {"sellerId", "%2e%2E", "posted: its sellerId cannot stand as one segment of the URL"},
        {"mid", 7, "posted: its mid is missing"},
        // Neither the JSON library nor the store may throw at the kit's host.
        {"mid", "m\xff", "posted: its mid is not UTF-8 text"},
    };
    MessageHandler::addToCounterAsync(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto record = confirmationRecord("t-bad", "revert");
        record[c.key] = c.value;
        const std::string transaction = record["tid"].get<std::string>();
        env.logs->clear();
        EXPECT_NO_THROW(TransactionAsyncGateway::create()->confirmOrRevertAsyncTransaction(record));
        EXPECT_TRUE(env.logs->contains("Confirmation record of transaction " + transaction +
                                       " not " + c.why));
        EXPECT_FALSE(storedRecord().has_value());
        EXPECT_TRUE(listedRecords().empty());
    }

    // Stored by an earlier version: named at the first tick, then dropped.
    auto stored = confirmationRecord("t-old", "confirm");
    stored["sellerId"] = "";
    UserDefaultsUtils::set(nlohmann::json::array({stored}),
                           UserDefaultsUtils::transactionPendingConfirmRevertListKey);
    ConfirmationOutbox::shared().arm();
    env.logs->clear();
    pumpBriefly();
    tick();
    EXPECT_TRUE(env.logs->contains(
        "Confirmation record of transaction t-old not posted: its sellerId is empty"));
    EXPECT_TRUE(listedRecords().empty());
    env.advance(20.0);
    pumpBriefly();
    EXPECT_TRUE(http->requests().empty());
    EXPECT_FALSE(ConfirmationOutbox::shared().isTimerRunning());
}

// A newer record never pushes an older one out. When the store cannot take
// the list that the held record moves to (the store near its size bound),
// the held record stays where it is and is posted from there: a newer
// confirm is the one that is not kept (its sale is reverted, from memory),
// and a revert an earlier version left under the held key waits there.
TEST_F(ConfirmationOutboxTest, TheHeldRecordStaysWhereItIsWhenItCannotBeMovedAside) {
    const struct {
        const char* name;
        const char* heldAction;
        bool newerConfirm;  // else: the outbox is armed, as a new process is
    } cases[] = {
        {"a newer confirm", "confirm", true},
        {"an earlier version's stored revert", "revert", false},
    };
    const std::string path = env.store.directory.file("defaults.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto held = confirmationRecord("t-old", c.heldAction);
        UserDefaultsUtils::set(held, UserDefaultsUtils::transactionPendingConfirmRevertKey);
        UserDefaultsUtils::set(true, UserDefaultsUtils::timerCanExecuteKey);
        fillStoreLeaving(path, 60);
        const auto posts = http->requests().size();
        http->script({Answer::never(), Answer::never()});
        env.logs->clear();

        if (c.newerConfirm) {
            // Handed over as the card result does; its revert is posted at
            // once.
            MessageHandler::addToCounterAsync(1);
            TransactionAsyncGateway::create()->confirmOrRevertAsyncTransaction(
                confirmationRecord("t-new", "confirm"));
            EXPECT_TRUE(env.logs->contains(
                "Confirmation record of transaction t-new not kept: the held record of "
                "transaction t-old could not be moved to the list; the sale is reverted"));
            ASSERT_TRUE(waitForRequests(posts + 1));
            EXPECT_EQ(postedTransaction(posts), "t-new");
            EXPECT_EQ(nlohmann::json::parse(http->requests()[posts].body)["action"], "revert");
        } else {
            ConfirmationOutbox::shared().arm();
            pumpBriefly();
            EXPECT_TRUE(env.logs->contains(
                "Confirmation record of transaction t-old not moved to the list: the store did "
                "not take the list; it waits where it is"));
            tick();
            ASSERT_TRUE(waitForRequests(posts + 1));
            EXPECT_EQ(postedTransaction(posts), "t-old");
        }
        EXPECT_EQ(storedRecord(), held);
        EXPECT_TRUE(listedRecords().empty());
        EXPECT_EQ(platform::KeyValueStore(path).get(
                      UserDefaultsUtils::transactionPendingConfirmRevertKey),
                  held)
            << "on disk";
        UserDefaultsUtils::remove("filler");
        UserDefaultsUtils::remove(UserDefaultsUtils::transactionPendingConfirmRevertKey);
        ConfirmationOutbox::shared().reset();
    }
}

// The store_writer tool (built beside this test) keeps the records of one
// approved sale after the other as a card result does (the reversal, the
// confirm in its place, the END) and prints each step once it is on disk.
// Killed with SIGKILL at random moments, 100 times: what it leaves for the
// next process holds no sale twice, and exactly one record of the sale it
// was completing (from its reversal on until its END).
TEST_F(ConfirmationOutboxTest, AKilledProcessLeavesOneRecordOfTheSaleItWasCompleting) {
    constexpr int kKills = 100;
    const std::string program = testing::storeWriterProgram();
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    const testing::TempDirectory directory;
    const std::string path = directory.file("defaults.json");
    std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
    std::uniform_int_distribution<int> runMicroseconds(0, 10000);
    for (int kill = 0; kill < kKills; ++kill) {
        pid_t pid = -1;
        int output = -1;
        ASSERT_NO_FATAL_FAILURE(
            testing::startWithOutputPipe(program, {"--sales", path}, pid, output));
        // Killed at a random moment once it is keeping sales.
        pollfd started{output, POLLIN, 0};
        const bool writing = ::poll(&started, 1, 10000) == 1;
        if (writing) {
            ::usleep(static_cast<useconds_t>(runMicroseconds(random)));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ASSERT_TRUE(writing) << "the writer printed nothing";
        // The last step it printed ("reversal 3", say): each is one write.
        std::string printed;
        char buffer[4096];
        for (ssize_t n; (n = ::read(output, buffer, sizeof buffer)) > 0;) {
            printed.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(output);
        ASSERT_FALSE(printed.empty()) << "the writer kept no sale";
        std::string step = "ended";
        long sale = 0;
        if (const auto end = printed.rfind('\n'); end != std::string::npos) {
            const auto start = printed.rfind('\n', end == 0 ? 0 : end - 1);
            std::istringstream(
                printed.substr(start == std::string::npos || start == end ? 0 : start + 1)) >>
                step >> sale;
        }

        // The records on disk, by sale.
        std::map<long, std::vector<std::string>> actions;
        for (const auto& record : testing::recordsOnDisk(path)) {
            actions[std::stol(record["tid"].get<std::string>().substr(2))].push_back(
                record["action"].get<std::string>());
        }
        SCOPED_TRACE("kill " + std::to_string(kill) + " after " + step + " " +
                     std::to_string(sale));
        // The sale it was completing, and, after an END, the next one, which
        // may have begun unprinted.
        const long current = step == "ended" ? sale + 1 : sale;
        for (const auto& [tid, found] : actions) {
            EXPECT_EQ(tid, current) << "another sale's record is left";
            EXPECT_EQ(found.size(), 1u) << "sale " << tid << " twice";
        }
        if (step == "reversal") {
            EXPECT_EQ(actions.count(sale), 1u) << "neither its reversal nor its confirm";
        } else if (step == "confirm" && actions.count(sale) != 0) {
            EXPECT_EQ(actions[sale], std::vector<std::string>{"confirm"});
        }
        // The next run starts from an empty store: each run's sales are
        // counted from 1.
        std::filesystem::remove(path);
    }
}

// A new process posts nothing until an operation arms the outbox; then each
// record is posted at the first tick, a revert that an earlier version left
// under the held key from the list.
TEST_F(ConfirmationOutboxTest, ANewProcessPostsWhatWaitsOnceArmed) {
    UserDefaultsUtils::set(confirmationRecord("t-revert", "revert"),
                           UserDefaultsUtils::transactionPendingConfirmRevertKey);
    UserDefaultsUtils::set(nlohmann::json::array({confirmationRecord("t-confirm", "confirm")}),
                           UserDefaultsUtils::transactionPendingConfirmRevertListKey);
    ConfirmationOutbox::shared().reset();
    env.restartStore();
    env.advance(30.0);
    pumpBriefly();
    EXPECT_TRUE(http->requests().empty());

    ConfirmationOutbox::shared().arm();
    pumpBriefly();
    EXPECT_FALSE(storedRecord().has_value()) << "a revert never rides ahead of a charge";
    EXPECT_EQ(listedRecords().size(), 2u);
    EXPECT_FALSE(ConfirmationOutbox::shared().confirmToCarry().has_value());
    tick();
    ASSERT_TRUE(waitForRequests(2));
    // The posts leave from the dispatch pool, in either order.
    EXPECT_EQ((std::set<std::string>{postedTransaction(0), postedTransaction(1)}),
              (std::set<std::string>{"t-confirm", "t-revert"}));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: false"));
    ASSERT_TRUE(waitForLog("ConfirmRevertTransactionSuccess -> isConfirm: true"));
    EXPECT_TRUE(listedRecords().empty());
    EXPECT_FALSE(ConfirmationOutbox::shared().isTimerRunning());
}

TEST_F(ConfirmationOutboxTest, AStoredValueThatIsNotARecordIsLeftAlone) {
    UserDefaultsUtils::set(nlohmann::json::array({1, 2}),
                           UserDefaultsUtils::transactionPendingConfirmRevertKey);
    ConfirmationOutbox::shared().arm();
    TransactionAsyncGateway::create()->confirmationError();
    tick();
    pumpBriefly();
    EXPECT_TRUE(http->requests().empty());
    EXPECT_EQ(storedRecord(), nlohmann::json::array({1, 2}));
    EXPECT_FALSE(ConfirmationOutbox::shared().isTimerRunning());
}

}  // namespace
}  // namespace morvane
