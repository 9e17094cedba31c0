#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "ApiFixture.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/Url.h"
#include "morvane/support/UserDefaultsUtils.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ApiFixture;

constexpr const char* kRequesting = "Solicitando Código de Pagamento. Aguarde...";

class PixChargeTest : public ApiFixture {};

// A refused amount is reported as for a card charge, and the charge leaves
// no trace: no metadata, no session, no text, no link, no log line of its
// own beyond the call's.
TEST_F(PixChargeTest, RefusedAmountLeavesNoTrace) {
    select();
    PeluTerminalPayment::setCommandRetry(toBytes("earlier"));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double amount;
        long long code;
    } cases[] = {{21474836.48, 99}, {nan, 98}, {-inf, 98}, {-0.01, 98}};
    for (const auto& c : cases) {
        SCOPED_TRACE(PeluTerminalPayment::amountText(c.amount));
        try {
            payment->chargepix(c.amount, "m", "s", "pk", std::nullopt);
            ADD_FAILURE() << "accepted";
        } catch (const platform::ErrorException& refused) {
            EXPECT_EQ(refused.error().code(), c.code);
        }
        std::optional<platform::Error> error;
        EXPECT_FALSE(payment->chargepixWithValueToCharge(c.amount, "m", "s", "pk", "ref", error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        if (c.code == 99) {
            EXPECT_EQ(error->domain(), "Max value exceeded");
            EXPECT_EQ(error->userInfo(),
                      json({{"value", 2147483648ull},
                            {"max value", PeluTerminalPayment::MAX_VALUE},
                            {platform::Error::kLocalizedDescriptionKey,
                             "valueToCharge is above its maximum: 2147483648 cents, at most "
                             "2147483647 cents"}}));
        }
    }
    EXPECT_EQ(MetadataManager::sharedInstance().getMetadata(), "");
    EXPECT_FALSE(payment->conn());
    EXPECT_EQ(sockets.count(), 0u);
    EXPECT_TRUE(display->shown().empty());
    EXPECT_TRUE(listener->calls().empty());
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), toBytes("earlier"));
    EXPECT_FALSE(log->anyLineContains("Value charge"));
}

// The ids of a PIX charge. One that is not UTF-8 or holds a control
// character is refused at the call, its bytes shown escaped in the error and
// in no log line raw; so is a reference id of more than its 50 characters
// (padding would cut it), and marketplace and seller ids with which the
// message's 3-digit length field would not hold the payload (118 bytes with
// the pinpad "ACME-777", the version "2.4.1" and a reference of 50 bytes,
// and the two ids: 881 bytes of ids fill it). The error's description names
// the argument and the reason, and a long id is shown cut. A refused charge
// writes no error line (as for its amount) and leaves no trace; empty ids
// and ids at their longest go out intact.
TEST_F(PixChargeTest, IdTable) {
    select();
    settleMainLoop();
    UserDefaultsUtils::set(json{{"status", 0}, {"d", "0ABC"}, {"tid", "t0"}, {"action", "confirm"}},
                           UserDefaultsUtils::transactionPendingConfirmRevertKey);
    PeluTerminalPayment::setCommandRetry(toBytes("earlier"));
    using testing::cutValue;
    using testing::repeated;
    const struct {
        const char* what;
        std::string marketplaceId;
        std::string sellerId;
        std::optional<std::string> referenceId;
        const char* refused;      // the argument named; none: sent intact
        std::string shown;        // refused: the error's value; sent: the payload's length
        std::string reason = {};  // refused: after the name, in the description
    } rows[] = {
        {"not UTF-8", "m\xFF", "s", std::nullopt, "marketplaceId", "m\\xFF", "is not valid UTF-8"},
        {"NUL", "m", std::string("s\0", 2), std::nullopt, "sellerId", "s\\u0000",
         "holds a control character"},
        {"U+0085", "m", "s\xC2\x85", "r", "sellerId", "s\\u0085", "holds a control character"},
        {"a reference with a newline", "m", "s", "r\nx", "referenceId", "r\\u000Ax",
         "holds a control character"},
        {"a reference with DEL", "m", "s", "r\x7F", "referenceId", "r\\u007F",
         "holds a control character"},
        {"a reference not UTF-8", "m", "s", "r\xE2\x82", "referenceId", "r\\xE2\\x82",
         "is not valid UTF-8"},
        {"a reference of 51 characters", "m", "s", std::string(51, 'r'), "referenceId",
         std::string(51, 'r'), "is too long for its field: 51 characters, at most 50"},
        {"a reference of 51 characters beyond ASCII", "m", "s", repeated("ç", 51), "referenceId",
         repeated("ç", 51), "is too long for its field: 51 characters, at most 50"},
        {"a reference of 70 characters", "m", "s", std::string(70, 'r'), "referenceId",
         cutValue(std::string(64, 'r'), 70),
         "is too long for its field: 70 characters, at most 50"},
        {"one character too long", std::string(880, 'm'), "ss", std::nullopt, "sellerId", "ss",
         "is too long for its field: 2 characters, at most 1"},
        {"too long alone", std::string(882, 'm'), "", std::nullopt, "marketplaceId",
         cutValue(std::string(64, 'm'), 882),
         "is too long for its field: 882 characters, at most 881"},
        {"at their longest", std::string(880, 'm'), "s", std::nullopt, nullptr, "999"},
        {"a reference of 50 characters", "m", "s", std::string(50, 'r'), nullptr, "120"},
        // 50 more bytes in the reference field: 50 fewer for the ids.
        {"a reference of 50 two-byte characters", std::string(830, 'm'), "s", repeated("ç", 50),
         nullptr, "999"},
        {"empty ids", "", "", "", nullptr, "118"},
    };
    for (const auto& row : rows) {
        if (!row.refused) {
            continue;
        }
        SCOPED_TRACE(row.what);
        const std::string description = std::string(row.refused) + " " + row.reason;
        try {
            payment->chargepix(10.0, row.marketplaceId, row.sellerId, "pk", row.referenceId);
            ADD_FAILURE() << "accepted";
        } catch (const platform::ErrorException& refused) {
            testing::expectIdRefusal(refused.error(), row.refused, row.shown, description);
        }
        std::optional<platform::Error> error;
        EXPECT_FALSE(payment->chargepixWithValueToCharge(10.0, row.marketplaceId, row.sellerId,
                                                         "pk", row.referenceId, error));
        ASSERT_TRUE(error);
        testing::expectIdRefusal(*error, row.refused, row.shown, description);
        for (const auto& raw : {row.marketplaceId, row.sellerId, row.referenceId.value_or("")}) {
            if (!platform::Text::isValidUtf8(raw) || platform::Text::hasControlCharacter(raw) ||
                platform::Text::characterCount(raw) > 64) {
                EXPECT_FALSE(log->anyLineContains(raw));
                EXPECT_FALSE(standardOutput->anyLineContains(raw));
            }
        }
    }
    // Nothing started: no metadata, no outbox, no session, no text.
    platform::RunLoop::main().runDue();
    EXPECT_FALSE(ConfirmationOutbox::shared().isTimerRunning());
    EXPECT_EQ(MetadataManager::sharedInstance().getMetadata(), "");
    EXPECT_FALSE(payment->conn());
    EXPECT_EQ(sockets.count(), 0u);
    EXPECT_TRUE(display->shown().empty());
    EXPECT_TRUE(listener->calls().empty());
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), toBytes("earlier"));
    EXPECT_FALSE(log->anyLineContains("Id invalid"));

    for (const auto& row : rows) {
        if (row.refused) {
            continue;
        }
        SCOPED_TRACE(row.what);
        const std::size_t links = sockets.count();
        std::optional<platform::Error> error;
        ASSERT_TRUE(payment->chargepixWithValueToCharge(10.0, row.marketplaceId, row.sellerId, "pk",
                                                        row.referenceId, error));
        ASSERT_TRUE(sockets.waitForClients(links + 1, 10s));
        ASSERT_TRUE(sockets.last()->waitForSent(1, 10s));
        const std::string message = sockets.last()->sent().front().text();
        const std::string payload = message.substr(7, message.size() - 8);
        EXPECT_EQ(message.substr(3, 3), row.shown);
        EXPECT_EQ(std::to_string(payload.size()), row.shown);
        EXPECT_EQ(payload.substr(0, 32), "000000001000" + std::string(12, ' ') + "ACME-777");
        const std::string ids = row.marketplaceId + row.sellerId;
        EXPECT_EQ(payload.substr(32, ids.size()), ids);
        const std::string reference = row.referenceId.value_or("");
        const std::size_t referenceEnd = 32 + ids.size() + 15 + 50 + reference.size() -
                                         platform::Text::characterCount(reference);
        EXPECT_EQ(payload.substr(referenceEnd - reference.size(), reference.size()), reference);
        EXPECT_EQ(payload.substr(referenceEnd), std::string(10, ' ') + "2.4.1" + "000000");
    }
    // An accepted charge arms the outbox.
    EXPECT_TRUE(testing::pumpMainUntil(
        *clock, [] { return ConfirmationOutbox::shared().isTimerRunning(); }, 10s));
}

// The set-up: metadata on the caller's thread, no device opened, no key
// persisted, the request text on a background thread, then one "PIX"
// message, which is the retry buffer; a pending card confirmation is not
// sent ahead of it.
TEST_F(PixChargeTest, SetUpSendsThePixMessage) {
    select();
    const json pending = {{"status", 0}, {"d", "0ABC"}};
    UserDefaultsUtils::set(pending, UserDefaultsUtils::transactionPendingConfirmRevertKey);
    const std::string storedBefore = store.fileContent();

    std::optional<platform::Error> error;
    ASSERT_TRUE(payment->chargepixWithValueToCharge(21474836.47, "m1", "s1",
                                                    "pk_marker_never_logged", "ref-1", error));
    EXPECT_FALSE(error);
    EXPECT_EQ(MetadataManager::sharedInstance().getMetadata(), "[marketplaceId: m1][sellerId: s1]");
    const auto link = waitForOpening();
    ASSERT_TRUE(link);
    payment->chargepix(0.29, "m2", "s2", "pk", std::nullopt);
    ASSERT_TRUE(sockets.waitForClients(2, 10s));
    ASSERT_TRUE(sockets.last()->waitForSent(1, 10s));
    EXPECT_EQ(MetadataManager::sharedInstance().getMetadata(),
              "[marketplaceId: m1][sellerId: s1][marketplaceId: m2][sellerId: s2]");

    EXPECT_EQ(link->url(), Url::terminalSocketUrl() + kVendor + "/ACME-777");
    const auto sent = link->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent.front().binary);
    const std::string payload = std::string("002147483647") + std::string(12, ' ') + "ACME-777" +
                                "m1" + "s1" + "000001700000000" + std::string(45, ' ') + "ref-1" +
                                std::string(10, ' ') + "2.4.1" + "000000";
    EXPECT_EQ(sent.front().text(), "PIX" + std::to_string(payload.size()) + "\x0A" + payload + ")");
    EXPECT_EQ(toString(*PeluTerminalPayment::commandRetry()).substr(0, 19),
              "PIX122\x0A"
              "000000000029");

    EXPECT_EQ(device->opens(), 0);
    EXPECT_EQ(store.fileContent(), storedBefore);
    EXPECT_EQ(display->count(kRequesting), 2u);
    const auto shown = display->first(kRequesting);
    EXPECT_EQ(shown->code, 32);
    EXPECT_NE(shown->thread, std::this_thread::get_id());
    EXPECT_EQ(display->count("Sincronizando..."), 0u);
    EXPECT_EQ(payment->sMarketplaceId(), "m2");
    EXPECT_FALSE(payment->connectBluetooth());
    const auto handler = payment->conn()->getMessageHandler();
    EXPECT_FALSE(handler->getOperationInProgress());
    EXPECT_FALSE(handler->getPixTransaction());
    EXPECT_TRUE(listener->calls().empty());

    EXPECT_TRUE(log->hasMessage(
        "charge pix -> ValueToCharge: 21474836.47 - MarketplaceId: m1 - SellerId: s1 - "
        "Metadata: nil"));
    EXPECT_TRUE(log->hasMessage("montando contrato PIX"));
    EXPECT_TRUE(log->hasMessage("Command String Pix: PIX (" + std::to_string(sent[0].bytes.size()) +
                                " bytes)"));
    EXPECT_TRUE(
        log->hasMessage("Command PIX: PIX (" + std::to_string(sent[0].bytes.size()) + " bytes)"));
    EXPECT_FALSE(log->anyLineContains("pk_marker_never_logged"));
    EXPECT_FALSE(standardOutput->anyLineContains("pk_marker_never_logged"));
    EXPECT_FALSE(testing::contains(store.fileContent(), "pk_marker_never_logged"));
}

// The PIX message on its own: the terminal name comes from the current
// session, 20 spaces without one; no reference id gives 50 spaces.
TEST_F(PixChargeTest, BuildPixCommand) {
    const std::string id(32, 'a');
    const std::string alone = payment->buildPixCommand(990, id, id, std::nullopt, std::nullopt);
    EXPECT_EQ(alone.size(), 190u);
    EXPECT_EQ(alone.substr(0, 7), "PIX182\x0A");
    EXPECT_EQ(alone.substr(19, 20), std::string(20, ' '));
    EXPECT_EQ(alone.substr(7 + 12 + 20 + 64 + 15, 50), std::string(50, ' '));
    EXPECT_EQ(payment->buildPixCommand(990, id, id, "", std::nullopt), alone);

    select();
    auto session = Connection::createPix(false);
    session->createMessageHandlerPix();
    payment->setConn(session);
    const std::string named = payment->buildPixCommand(990, id, id, std::nullopt, "meta");
    EXPECT_EQ(named.substr(19, 20), std::string(12, ' ') + "ACME-777");
    EXPECT_EQ(named.substr(named.size() - 11), std::string("\x01") + "00004meta)");
    EXPECT_FALSE(session->getMessageHandler()->getOperationInProgress());
}

}  // namespace
}  // namespace morvane
