// The card result: "FNC" on the pinpad, the approval rule, what the server
// and the host are told, and the record handed to the confirmation gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ConfirmationTestSupport.h"
#include "SessionTestSupport.h"
#include "morvane/engine/OperationErrors.h"
#include "morvane/engine/OperationOutcome.h"
#include "morvane/platform/net/TlsSettings.h"
#include "morvane/terminal/PP.h"
#include "platform/TempDirectory.h"
#include "test_server/TestServer.h"

namespace morvane {
namespace {

using testing::called;
using testing::EngineSessionTest;
using testing::fpsMessage;
using testing::HostCall;
using testing::reply;
using testing::shown;

const std::string kFncInput = "0001SECRETINPUT";
const std::string kFncOutput = "0123456789";
const std::string kRmcApproved = "RMC032   TRANSACAO        APROVADA    ";
const std::string kRmcFailed = "RMC032   TRANSACAO        FALHOU      ";
const std::string kRemoveCard = "RETIRE O CARTÃO ";

nlohmann::json result(const std::string& id, nlohmann::json receipt = "RECIBO DO CLIENTE") {
    return {{"id", id}, {"amount", 1234}, {"receipts", {{"sales_receipt_cardholder", receipt}}}};
}

std::optional<nlohmann::json> stored() {
    return UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey);
}

// Notes how many replies the server had received when the host heard of
// the approval.
class OrderProbe : public testing::RecordingPayment {
  public:
    using RecordingPayment::RecordingPayment;
    void paymentSuccessful(const nlohmann::json& v) override {
        repliesAtSuccess = sentCount ? sentCount() : 0;
        RecordingPayment::paymentSuccessful(v);
    }
    std::function<std::size_t()> sentCount;
    std::size_t repliesAtSuccess = 0;
};

class CardResultTest : public EngineSessionTest {
  protected:
    void SetUp() override {
        EngineSessionTest::SetUp();
        probe->sentCount = [this] { return ws->sent().size(); };
        handler->setTerminalPaymentListener(probe);
    }
    void fncAnswers(const std::string& output) {
        std::string length = std::to_string(output.size());
        pinpad->answer("FNC", "FNC000" + std::string(3 - length.size(), '0') + length + output);
    }
    void newCardSession() {
        startSession(testing::Operation::CardCharge);
        handler->setTerminalPaymentListener(probe);
    }

    std::shared_ptr<OrderProbe> probe = std::make_shared<OrderProbe>(journal);
};

TEST_F(CardResultTest, ApprovedSaleReturnsTheFncOutputAndIsHeldForConfirmation) {
    fncAnswers(kFncOutput);
    serverSays(fpsMessage(kFncInput, result("t-1").dump()));

    EXPECT_EQ(pinpadCommands(), (std::vector<std::string>{"FNC" + kFncInput, kRmcApproved}));
    // Status 0, the output and "||" as one message, before the host hears.
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(replies()[0], reply(0, kFncOutput + "||"));
    EXPECT_EQ(probe->repliesAtSuccess, 1u);

    auto confirmed = result("t-1");
    confirmed["responseCode"] = "FPS_CONFIRMED";
    EXPECT_EQ(journal->calls(),
              (std::vector<HostCall>{called("paymentSuccessful", confirmed), shown(kRemoveCard, 8),
                                     shown("TRANSAÇÃO APROVADA", 9)}));
    EXPECT_TRUE(conn->isPaymentSuccessful());
    EXPECT_EQ(handler->getLastTransactionDetails(), result("t-1"));
    EXPECT_EQ(handler->getTransactionId(), "t-1");

    // The first record since the process started is held, not posted.
    EXPECT_EQ(stored(), (nlohmann::json{{"status", 0},
                                        {"d", kFncOutput},
                                        {"tid", "t-1"},
                                        {"mid", "m1"},
                                        {"sellerId", "s1"},
                                        {"action", "confirm"}}));
    EXPECT_EQ(MessageHandler::getCounterAsync(), 1);
    EXPECT_TRUE(http->requests().empty());

    // The pinpad's answer to the removal prompt reaches the server later.
    advance(0.1);
    EXPECT_EQ(replies().size(), 2u);

    for (const auto& line : logs->texts()) {
        EXPECT_EQ(line.find("SECRETINPUT"), std::string::npos) << line;
        EXPECT_EQ(line.find(kFncOutput), std::string::npos) << line;
    }
}

TEST_F(CardResultTest, EveryConditionOfTheApprovalRuleIsNeeded) {
    struct Case {
        const char* what;
        std::string fncAnswer;  // the whole answer frame's text
        nlohmann::json json;
        std::string d;
    };
    const Case cases[] = {
        {"output beginning 1", "FNC0000101123456789", result("t-2"), "1123456789"},
        {"output of the bare header", "FNC000000", result("t-3"), "000000000"},
        {"a notification, not PP_OK", "NTM0000050abcd", result("t-4"), "0abcd"},
        {"no receipts", "FNC0000100123456789", {{"id", "t-5"}}, kFncOutput},
        {"receipt not a text", "FNC0000100123456789", result("t-6", 5), kFncOutput},
        {"receipt null", "FNC0000100123456789", result("t-7", nullptr), kFncOutput},
    };
    for (const auto& c : cases) {
        newCardSession();
        http->script({});
        const auto before = http->requests().size();
        pinpad->answer("FNC", c.fncAnswer);
        serverSays(fpsMessage(kFncInput, c.json.dump()));

        // Nothing is sent for the "FPS" itself.
        EXPECT_TRUE(replies().empty()) << c.what;
        auto reverted = c.json;
        reverted["responseCode"] = "FPS_REVERTED";
        EXPECT_EQ(journal->calls(),
                  (std::vector<HostCall>{called("paymentFailed", reverted), shown(kRemoveCard, 8),
                                         shown("TRANSAÇÃO CANCELADA", 0)}))
            << c.what;
        EXPECT_TRUE(conn->isPaymentFailed()) << c.what;
        EXPECT_EQ(pinpadCommands(), (std::vector<std::string>{"FNC" + kFncInput, kRmcFailed}));

        // The revert is posted at once.
        ASSERT_TRUE(http->waitForRequests(before + 1, std::chrono::seconds(10))) << c.what;
        const auto request = http->requests()[before];
        EXPECT_EQ(nlohmann::json::parse(request.body),
                  (nlohmann::json{{"d", c.d}, {"action", "revert"}}))
            << c.what;
        EXPECT_NE(request.url.find("/transactions/" + c.json["id"].get<std::string>()),
                  std::string::npos);
    }
    // An empty receipt text is a receipt.
    newCardSession();
    fncAnswers(kFncOutput);
    serverSays(fpsMessage(kFncInput, result("t-8", "").dump()));
    EXPECT_EQ(replies(), std::vector<Bytes>{reply(0, kFncOutput + "||")});
}

// What a process started now would find on disk for transaction `tid`:
// the held record and the listed ones (see testing::recordsOnDisk).
std::vector<nlohmann::json> recordsOnDisk(const std::string& path, const std::string& tid) {
    std::vector<nlohmann::json> found;
    for (const auto& record : testing::recordsOnDisk(path)) {
        if (record.is_object() && record.value("tid", "") == tid) {
            found.push_back(record);
        }
    }
    return found;
}

// Looks, at every moment someone hears of the sale, at what a process
// started then would find on disk: the sale's record must be there.
class DiskProbe {
  public:
    DiskProbe(std::string path, std::string tid, std::string action)
        : path_(std::move(path)), tid_(std::move(tid)), action_(std::move(action)) {}

    // Any thread.
    void look(const std::string& moment) {
        const bool found = onDisk();
        const std::lock_guard lock(mutex_);
        looks_.push_back(moment);
        if (!found) {
            missing_.push_back(moment);
        }
    }
    std::vector<std::string> looks() const {
        const std::lock_guard lock(mutex_);
        return looks_;
    }
    std::vector<std::string> missing() const {
        const std::lock_guard lock(mutex_);
        return missing_;
    }

  private:
    bool onDisk() const {
        const auto records = recordsOnDisk(path_, tid_);
        return std::any_of(records.begin(), records.end(), [this](const nlohmann::json& record) {
            return record.value("action", "") == action_;
        });
    }

    const std::string path_;
    const std::string tid_;
    const std::string action_;
    mutable std::mutex mutex_;
    std::vector<std::string> looks_;
    std::vector<std::string> missing_;
};

class ProbingPayment : public testing::RecordingPayment {
  public:
    ProbingPayment(std::shared_ptr<testing::HostJournal> journal, DiskProbe& probe)
        : RecordingPayment(std::move(journal)), probe_(probe) {}
    void paymentSuccessful(const nlohmann::json& v) override {
        probe_.look("paymentSuccessful");
        RecordingPayment::paymentSuccessful(v);
    }
    void paymentFailed(const nlohmann::json& v) override {
        probe_.look("paymentFailed");
        RecordingPayment::paymentFailed(v);
    }

  private:
    DiskProbe& probe_;
};

class ProbingDisplay : public testing::RecordingDisplay {
  public:
    ProbingDisplay(std::shared_ptr<testing::HostJournal> journal, DiskProbe& probe)
        : RecordingDisplay(std::move(journal)), probe_(probe) {}
    using RecordingDisplay::showMessage;
    void showMessage(const std::string& text, TerminalMessageType code) override {
        probe_.look("host text " + text);
        RecordingDisplay::showMessage(text, code);
    }

  private:
    DiskProbe& probe_;
};

// A process killed at any moment after the pinpad completed the sale leaves
// its confirm or revert to the next one: it is on disk before the server
// gets the completion reply, before the host's listener and display hear of
// the outcome, and before the pinpad is shown anything.
TEST_F(CardResultTest, TheSalesRecordIsOnDiskBeforeAnyoneHearsOfTheSale) {
    const struct {
        const char* name;
        std::string fncOutput;
        const char* tid;
        const char* action;
        const char* outcome;
    } cases[] = {
        {"approved", kFncOutput, "t-kept-1", "confirm", "paymentSuccessful"},
        {"declined", "1123456789", "t-kept-2", "revert", "paymentFailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        newCardSession();
        DiskProbe disk(store->directory.file("defaults.json"), c.tid, c.action);
        handler->setTerminalPaymentListener(std::make_shared<ProbingPayment>(journal, disk));
        conn->setApplicationDisplayListener(std::make_shared<ProbingDisplay>(journal, disk));
        ws->setSendObserver(
            [&disk](const tools::FakeWebSocketClient::Sent&) { disk.look("reply to the server"); });
        pinpad->setCommandObserver([&disk](const std::string& command) {
            if (command.rfind("FNC", 0) != 0) {
                disk.look("pinpad " + command.substr(0, 3));
            }
        });
        fncAnswers(c.fncOutput);
        serverSays(fpsMessage(kFncInput, result(c.tid).dump()));
        pinpadCommands();
        pinpad->setCommandObserver({});
        ws->setSendObserver({});

        const auto looks = disk.looks();
        EXPECT_NE(std::find(looks.begin(), looks.end(), c.outcome), looks.end());
        EXPECT_NE(std::find(looks.begin(), looks.end(), "pinpad RMC"), looks.end());
        EXPECT_GE(looks.size(), 4u);
        EXPECT_EQ(disk.missing(), std::vector<std::string>{});
    }
}

// A process killed while the pinpad completes a sale the server approved
// leaves that sale's revert, as for a completion that never came (status
// PP_CANCEL, no completion data); once the pinpad has answered, the sale's
// confirm or revert takes its place: never both, never neither.
TEST_F(CardResultTest, WhileThePinpadCompletesTheSaleItsRevertIsOnDisk) {
    const struct {
        const char* name;
        std::string fncOutput;
        const char* tid;
        const char* action;
    } cases[] = {
        {"approved", kFncOutput, "t-fnc-1", "confirm"},
        {"declined", "1123456789", "t-fnc-2", "revert"},
    };
    const std::string path = store->directory.file("defaults.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        newCardSession();
        // The decline's revert stays until its post is answered.
        http->script({tools::FakeHttpClient::Answer::never()});
        // Read on the pinpad's thread, while the main thread waits for the
        // pinpad's answer.
        std::mutex mutex;
        std::vector<nlohmann::json> whileCompleting;
        pinpad->setCommandObserver([&](const std::string& command) {
            if (command.rfind("FNC", 0) == 0) {
                const std::lock_guard lock(mutex);
                whileCompleting = recordsOnDisk(path, c.tid);
            }
        });
        fncAnswers(c.fncOutput);
        serverSays(fpsMessage(kFncInput, result(c.tid).dump()));
        pinpadCommands();
        pinpad->setCommandObserver({});

        const std::lock_guard lock(mutex);
        const nlohmann::json reversal = {{"status", rawValue(PP::PP_CANCEL)},
                                         {"d", "000000000"},
                                         {"tid", c.tid},
                                         {"mid", "m1"},
                                         {"sellerId", "s1"},
                                         {"action", "revert"}};
        EXPECT_EQ(whileCompleting, std::vector<nlohmann::json>{reversal});
        const auto after = recordsOnDisk(path, c.tid);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0]["action"], c.action);
        EXPECT_EQ(after[0]["d"], c.fncOutput);
        EXPECT_EQ(after[0]["status"], 0);
    }
}

// No record, no sale. A sale whose record cannot be kept on disk (its write
// fails, or the store is at its size bound), before the pinpad completes it
// or once it has: the server gets no completion, an approval is no approval
// (paymentFailed with SALE_NOT_RECORDED_ERROR), an error line names the
// transaction, and the revert is posted at once from memory and retried
// while the process lives. Kept before the completion, the sale's stored
// reversal stays on disk until the provider has the revert.
TEST_F(CardResultTest, ASaleWhoseRecordCannotBeKeptDoesNotStand) {
    enum class Failure { writeFails, storeFull };
    const std::string approving = "0" + std::string(59, '5');
    const std::string declining = "1" + std::string(59, '5');
    const struct {
        const char* name;
        Failure failure;
        bool atCompletion;  // else: from before the pinpad is asked
        std::string fncOutput;
        const char* why;
    } cases[] = {
        {"an approval whose write fails", Failure::writeFails, true, approving,
         "its write failed; the sale is reverted"},
        {"an approval in a full store", Failure::storeFull, true, approving,
         "the store did not take it; the sale is reverted"},
        {"a decline whose write fails", Failure::writeFails, true, declining,
         "its write failed; it is posted from memory"},
        {"a decline in a full store", Failure::storeFull, true, declining,
         "the store did not take it; it is posted from memory"},
        {"a reversal whose write fails", Failure::writeFails, false, approving,
         "its write failed; it is posted from memory"},
        {"a reversal in a full store", Failure::storeFull, false, approving,
         "the store did not take it; it is posted from memory"},
    };
    const std::string path = store->directory.file("defaults.json");
    int sale = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        newCardSession();
        http->script({tools::FakeHttpClient::Answer::status(500)});
        const std::string tid = "t-unkept-" + std::to_string(++sale);
        const auto posts = http->requests().size();
        // Made to fail on the pinpad's thread, during the completion.
        std::mutex mutex;
        std::optional<testing::FileSizeLimit> limit;
        const auto fail = [&] {
            const std::lock_guard lock(mutex);
            if (c.failure == Failure::writeFails) {
                limit.emplace(64);
            } else {
                testing::fillStoreLeaving(path, 8);
            }
        };
        if (c.atCompletion) {
            pinpad->setCommandObserver([&](const std::string& command) {
                if (command.rfind("FNC", 0) == 0) {
                    fail();
                }
            });
        } else {
            fail();
        }
        pinpad->answer("FNC", "FNC000060" + c.fncOutput);
        serverSays(fpsMessage(kFncInput, result(tid).dump()));
        const auto commands = pinpadCommands();
        pinpad->setCommandObserver({});
        {
            const std::lock_guard lock(mutex);
            limit.reset();
        }
        UserDefaultsUtils::remove("filler");

        const bool approval = c.fncOutput == approving || !c.atCompletion;
        auto reverted = result(tid);
        reverted["responseCode"] = "FPS_REVERTED";
        EXPECT_EQ(journal->calls(),
                  (std::vector<HostCall>{
                      called("paymentFailed",
                             approval ? OperationErrors::SALE_NOT_RECORDED_ERROR : reverted),
                      shown(kRemoveCard, 8), shown("TRANSAÇÃO CANCELADA", 0)}));
        EXPECT_TRUE(replies().empty()) << "no completion reaches the server";
        const auto expectedCommands = c.atCompletion
                                          ? std::vector<std::string>{"FNC" + kFncInput, kRmcFailed}
                                          : std::vector<std::string>{kRmcFailed};
        EXPECT_EQ(commands, expectedCommands);
        EXPECT_TRUE(conn->isPaymentFailed());
        EXPECT_TRUE(
            logs->contains("Confirmation record of transaction " + tid + " not kept: " + c.why));
        // On disk, at most the reversal kept before the completion.
        const auto onDisk = recordsOnDisk(path, tid);
        ASSERT_EQ(onDisk.size(), c.atCompletion ? 1u : 0u);
        if (c.atCompletion) {
            EXPECT_EQ(onDisk[0]["action"], "revert");
            EXPECT_EQ(onDisk[0]["d"], "000000000");
        }

        // Posted at once from memory, refused, and posted again at the
        // next tick, until accepted.
        const std::string d = c.atCompletion ? c.fncOutput : "000000000";
        ASSERT_TRUE(http->waitForRequests(posts + 1, std::chrono::seconds(10)));
        ASSERT_TRUE(testing::pumpUntil(
            [&] { return logs->contains("ConfirmRevertTransactionError -> isConfirm: false"); }));
        advance(10.0);
        ASSERT_TRUE(testing::pumpUntil([&] { return http->requests().size() >= posts + 2; }));
        for (std::size_t i = posts; i < posts + 2; ++i) {
            const auto request = http->requests()[i];
            EXPECT_NE(request.url.find("/transactions/" + tid), std::string::npos);
            EXPECT_EQ(nlohmann::json::parse(request.body),
                      (nlohmann::json{{"d", d}, {"action", "revert"}}));
        }
        ASSERT_TRUE(testing::pumpUntil(
            [&] { return logs->contains("ConfirmRevertTransactionSuccess -> isConfirm: false"); }));
        EXPECT_TRUE(recordsOnDisk(path, tid).empty()) << "the reversal goes with it";
        logs->clear();
    }
}

// A host that lets go of the session inside the failure of a sale that
// could not be recorded hears nothing more, and the pinpad, which belongs
// to the host's next operation, gets no card-removal prompt.
TEST_F(CardResultTest, ASessionReleasedInsideAnUnrecordedSalesFailureGetsNoPrompt) {
    class ReleasingPayment : public testing::RecordingPayment {
      public:
        using RecordingPayment::RecordingPayment;
        void paymentFailed(const nlohmann::json& v) override {
            RecordingPayment::paymentFailed(v);
            if (release) {
                release();
            }
        }
        std::function<void()> release;
    };
    const auto payment = std::make_shared<ReleasingPayment>(journal);
    payment->release = [this] { conn->release(); };
    handler->setTerminalPaymentListener(payment);
    std::mutex mutex;
    std::optional<testing::FileSizeLimit> limit;
    pinpad->setCommandObserver([&](const std::string& command) {
        if (command.rfind("FNC", 0) == 0) {
            const std::lock_guard lock(mutex);
            limit.emplace(64);
        }
    });
    fncAnswers("0" + std::string(59, '5'));
    serverSays(fpsMessage(kFncInput, result("t-released").dump()));
    const auto commands = pinpadCommands();
    pinpad->setCommandObserver({});
    {
        const std::lock_guard lock(mutex);
        limit.reset();
    }

    EXPECT_EQ(
        journal->calls(),
        (std::vector<HostCall>{called("paymentFailed", OperationErrors::SALE_NOT_RECORDED_ERROR)}));
    EXPECT_EQ(commands, std::vector<std::string>{"FNC" + kFncInput});
    EXPECT_TRUE(logs->contains("Card-removal prompt not sent: the session was released"));
}

// A pinpad still running an earlier card read (one an earlier process
// left) answers it while it completes this sale: the FNC is judged by its
// own answer, a decline stays declined, and the card number reaches no
// reply, no record and no log line.
TEST_F(CardResultTest, AnFncIsJudgedByItsOwnAnswerNotByALateCardRead) {
    const std::string card = "4111111111111111";
    // Its data begins with "0", as an approving completion does.
    pinpad->answer("FNC",
                   tools::PinpadSimulator::Answer{{"GCR00001800" + card}, "FNC0000101123456789"});
    serverSays(fpsMessage(kFncInput, result("t-10").dump()));

    EXPECT_TRUE(replies().empty()) << "no completion reaches the server";
    auto reverted = result("t-10");
    reverted["responseCode"] = "FPS_REVERTED";
    EXPECT_EQ(journal->calls(),
              (std::vector<HostCall>{called("paymentFailed", reverted), shown(kRemoveCard, 8),
                                     shown("TRANSAÇÃO CANCELADA", 0)}));
    EXPECT_TRUE(conn->isPaymentFailed());
    EXPECT_TRUE(logs->contains("Pinpad answer dropped: GCR is not the answer to FNC"));
    ASSERT_TRUE(http->waitForRequests(1, std::chrono::seconds(10)));
    EXPECT_EQ(nlohmann::json::parse(http->requests()[0].body),
              (nlohmann::json{{"d", "1123456789"}, {"action", "revert"}}));

    advance(0.1);
    for (const auto& sent : replies()) {
        EXPECT_EQ(toString(sent).find(card), std::string::npos);
    }
    for (const auto& request : http->requests()) {
        EXPECT_EQ(request.body.find(card), std::string::npos) << request.body;
    }
    EXPECT_EQ(stored().value_or(nlohmann::json()).dump().find(card), std::string::npos);
    for (const auto& line : logs->texts()) {
        EXPECT_EQ(line.find(card), std::string::npos) << line;
    }
}

TEST_F(CardResultTest, DeclinedSaleIsRevertedAtOnceWithTheProvider) {
    tools::TestServer server;
    platform::TlsSettings::setExtraCaFile(server.caFile());
    Url::setHosts({"rest.test", server.hostAndPort(), "socket.test", "logs.test"});
    platform::HttpClient::setShared(nullptr);

    pinpad->answer("FNC", "FNC0000101123456789");
    serverSays(fpsMessage(kFncInput, result("t-9").dump()));

    ASSERT_TRUE(server.waitForHttpRequests(1, std::chrono::seconds(10)));
    const auto request = server.httpRequests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/tavo/asyncrc/marketplaces/m1/sellers/s1/transactions/t-9");
    EXPECT_EQ(request.header("Content-Type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(nlohmann::json::parse(request.body),
              (nlohmann::json{{"d", "1123456789"}, {"action", "revert"}}));
    EXPECT_FALSE(request.header("Authorization").has_value());
    ASSERT_TRUE(testing::pumpUntil(
        [&] { return logs->contains("ConfirmRevertTransactionSuccess -> isConfirm: false"); }));
    EXPECT_FALSE(stored().has_value());
    platform::TlsSettings::setExtraCaFile("");
}

TEST_F(CardResultTest, UnreadableFncLengthFailsWithoutRunningFnc) {
    serverSays("FPS0000000ABC0001" + std::string("000002{}"));
    EXPECT_EQ(
        journal->calls(),
        (std::vector<HostCall>{called("paymentFailed", {{"error", "Command processing error"}}),
                               shown(kRemoveCard, 8)}));
    EXPECT_EQ(pinpadCommands(), std::vector<std::string>{kRmcFailed});
    EXPECT_TRUE(replies().empty());
    EXPECT_FALSE(stored().has_value());
    EXPECT_EQ(MessageHandler::getCounterAsync(), 0);
}

TEST_F(CardResultTest, UnreadableResultIsAFailureWithoutTransaction) {
    struct Case {
        std::string message;
        std::optional<nlohmann::json> details;
    };
    const Case cases[] = {
        // The FNC length runs past the end: the whole message goes as input.
        {"FPS0000000999abc", std::nullopt},
        {fpsMessage("0001", "{not json}"), std::nullopt},
        {fpsMessage("0001", "[1,2]"), nlohmann::json::array({1, 2})},
    };
    for (const auto& c : cases) {
        newCardSession();
        fncAnswers(kFncOutput);
        serverSays(c.message);
        EXPECT_EQ(
            journal->calls(),
            (std::vector<HostCall>{called("paymentFailed", {{"error", "Message processing error"}}),
                                   shown(kRemoveCard, 8), shown("TRANSAÇÃO CANCELADA", 0)}))
            << c.message;
        EXPECT_FALSE(conn->isPaymentFailed());
        EXPECT_EQ(handler->getLastTransactionDetails(), c.details);
        // No transaction id: nothing can be reverted with the provider, and
        // an error line says so.
        EXPECT_TRUE(logs->contains(
            "No transaction id in the result: the sale cannot be reverted with the provider"));
        EXPECT_FALSE(stored().has_value());
    }
    newCardSession();
    fncAnswers(kFncOutput);
    serverSays("FPS0000000999abc");
    EXPECT_EQ(pinpadCommands().front(), "FNCFPS0000000999abc");
}

// Once the host was told the sale succeeded, it stands: the same result
// again, a decline, an unreadable text, a result without a transaction id or
// a PIX payment changes nothing (no FNC, nothing on the pinpad or to the
// display listener, no post, no listener call). An approval of another
// transaction is a sale the host was not told of: reverted with the
// provider, without FNC ("d" as for an empty completion) and unseen.
TEST_F(CardResultTest, AfterTheSaleItsOutcomeStands) {
    const struct {
        const char* name;
        std::string message;
        std::vector<Bytes> replies;
        const char* reverted;
    } cases[] = {
        {"the same approval again", fpsMessage(kFncInput, result("t-1").dump()), {}, nullptr},
        {"a decline",
         testing::jsonMessage("FPF", R"({"error":{"message":"NEGADA"}})"),
         {reply(0)},
         nullptr},
        {"an unreadable display text", "DSAxx", {reply(31)}, nullptr},
        {"an approval without a transaction id",
         fpsMessage(kFncInput, R"({"id":42})"),
         {},
         nullptr},
        {"a PIX payment", testing::jsonMessage("CPS", R"({"id":"p-1"})"), {reply(0)}, nullptr},
        {"an approval of another transaction",
         fpsMessage(kFncInput, result("t-2").dump()),
         {},
         "t-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's sale is the first since an END: held, not posted.
        MessageHandler::resetCounterAsync();
        UserDefaultsUtils::remove(UserDefaultsUtils::transactionPendingConfirmRevertKey);
        newCardSession();
        fncAnswers(kFncOutput);
        serverSays(fpsMessage(kFncInput, result("t-1").dump()));
        ASSERT_EQ(journal->calls().front(), called("paymentSuccessful", [] {
                      auto approved = result("t-1");
                      approved["responseCode"] = "FPS_CONFIRMED";
                      return approved;
                  }()));
        pinpadCommands();
        pinpad->clearRecords();
        journal->clear();
        const std::size_t sent = ws->sent().size();
        const std::size_t posts = http->requests().size();
        const auto held = stored();

        serverSays(c.message);
        testing::pumpBriefly();
        EXPECT_TRUE(pinpadCommands().empty()) << pinpadCommands().front();
        EXPECT_TRUE(journal->calls().empty()) << journal->calls().front();
        const auto all = replies();
        EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<long>(sent), all.end()), c.replies);
        EXPECT_EQ(handler->getTransactionId(), "t-1");
        EXPECT_EQ(stored(), held) << "the sale's confirm is untouched";
        if (c.reverted) {
            ASSERT_TRUE(http->waitForRequests(posts + 1, std::chrono::seconds(10)));
            const auto request = http->requests().back();
            EXPECT_NE(request.url.find(std::string("/transactions/") + c.reverted),
                      std::string::npos);
            EXPECT_EQ(nlohmann::json::parse(request.body),
                      (nlohmann::json{{"d", "000000000"}, {"action", "revert"}}));
        } else {
            EXPECT_EQ(http->requests().size(), posts);
        }
        // Once handled, that approval too is done with.
        serverSays(c.message);
        testing::pumpBriefly();
        EXPECT_EQ(http->requests().size(), posts + (c.reverted ? 1 : 0));
    }
}

// A PIX result ("CPS", "CPF", readable or not) in a card charge's, card
// void's or PIX return's session before its own result is no outcome of it:
// the plain status reply, a log line, no listener call, nothing claimed. The
// operation's own result then ends it: the card sale is completed on the
// pinpad, reported and held for its confirm (nothing reverted); the void
// is reported.
TEST_F(CardResultTest, APixResultIsNoOutcomeOutsideAPixCharge) {
    const struct {
        const char* name;
        std::string message;
        Bytes reply;
        const char* logged;
    } pixResults[] = {
        {"a PIX payment", testing::jsonMessage("CPS", R"({"id":"p-1"})"), reply(0), "CPS"},
        {"a PIX failure", testing::jsonMessage("CPF", R"({"id":"p-1"})"), reply(0), "CPF"},
        {"an unreadable PIX payment", "CPS000003abc", reply(31), "CPS"},
        {"an unreadable PIX failure", "CPF000003abc", reply(31), "CPF"},
    };
    const struct {
        const char* name;
        testing::Operation operation;
        const char* outcome;
    } sessions[] = {
        {"card charge", testing::Operation::CardCharge, "paymentSuccessful"},
        {"card void", testing::Operation::CardVoid, "voidTransactionSuccessful"},
        {"PIX return", testing::Operation::PixReturn, "voidTransactionSuccessful"},
    };
    const auto listenerCalls = [this] {
        std::vector<std::string> names;
        for (const auto& call : journal->calls()) {
            if (call.member.rfind("showMessage", 0) != 0) {
                names.push_back(call.member);
            }
        }
        return names;
    };
    for (const auto& session : sessions) {
        for (const auto& pix : pixResults) {
            SCOPED_TRACE(std::string(pix.name) + " in a " + session.name);
            MessageHandler::resetCounterAsync();
            UserDefaultsUtils::remove(UserDefaultsUtils::transactionPendingConfirmRevertKey);
            startSession(session.operation);
            handler->setTerminalPaymentListener(probe);
            const bool card = session.operation == testing::Operation::CardCharge;

            serverSays(pix.message);
            EXPECT_TRUE(journal->calls().empty()) << journal->calls().front();
            EXPECT_EQ(replies(), std::vector<Bytes>{pix.reply});
            EXPECT_TRUE(logs->contains(std::string("PIX result ignored outside a PIX charge: ") +
                                       pix.logged));
            EXPECT_FALSE(conn->outcome()->delivered());
            EXPECT_FALSE(handler->getLastTransactionDetails().has_value());
            EXPECT_FALSE(conn->isPaymentSuccessful() || conn->isPaymentFailed());

            if (card) {
                fncAnswers(kFncOutput);
                serverSays(fpsMessage(kFncInput, result("t-1").dump()));
                EXPECT_EQ(pinpadCommands(),
                          (std::vector<std::string>{"FNC" + kFncInput, kRmcApproved}));
                EXPECT_EQ(replies().back(), reply(0, kFncOutput + "||"));
                ASSERT_TRUE(stored().has_value());
                EXPECT_EQ((*stored())["action"], "confirm") << "held, not reverted";
                EXPECT_TRUE(http->requests().empty()) << "no revert posted";
            } else {
                serverSays(testing::jsonMessage("VTS", R"({"id":"t-void","status":"canceled"})"));
                EXPECT_EQ(replies().back(), reply(0));
            }
            EXPECT_EQ(listenerCalls(), std::vector<std::string>{session.outcome});
        }
    }
}

TEST_F(CardResultTest, ServerResponseCodeIsReplacedForTheHostOnly) {
    fncAnswers(kFncOutput);
    auto json = result("t-1");
    json["responseCode"] = "00";
    serverSays(fpsMessage(kFncInput, json.dump()));
    ASSERT_FALSE(journal->calls().empty());
    EXPECT_EQ(journal->calls()[0].value["responseCode"], "FPS_CONFIRMED");
    EXPECT_EQ((*handler->getLastTransactionDetails())["responseCode"], "00");
}

TEST_F(CardResultTest, LengthsOfTheResultCountCharacters) {
    fncAnswers(kFncOutput);
    nlohmann::json json = result("ção-1");
    serverSays(fpsMessage("ÇÃ01", json.dump()));
    EXPECT_EQ(pinpadCommands().front(), "FNCÇÃ01");
    EXPECT_EQ(handler->getTransactionId(), "ção-1");
}

}  // namespace
}  // namespace morvane
