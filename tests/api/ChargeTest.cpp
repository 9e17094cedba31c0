#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "ApiFixture.h"
#include "morvane/api/ChargeOperations.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/engine/OperationErrors.h"
#include "morvane/engine/ServerMessages.h"
#include "morvane/platform/settings/KeyValueStore.h"
#include "morvane/support/Url.h"
#include "morvane/support/UserDefaultsUtils.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ApiFixture;

using testing::kConnected;
using testing::kConnecting;
using testing::kConnectingToTerminal;

// The payload of a card-charge message: after "CHR", the length and the
// version byte, without the ")".
std::string payloadOf(const Bytes& message) {
    const std::string text = toString(message);
    return text.substr(7, text.size() - 8);
}

class ChargeTest : public ApiFixture {};

// What an earlier sale left: its ids and its held confirm, whose
// record is returned.
json earlierSale() {
    UserDefaultsUtils::set("earlier-m", UserDefaultsUtils::marketplaceIdKey);
    UserDefaultsUtils::set("earlier-s", UserDefaultsUtils::sellerIdKey);
    return {{"status", 0},
            {"d", "0ABC"},
            {"tid", "t0"},
            {"mid", "earlier-m"},
            {"sellerId", "earlier-s"},
            {"action", "confirm"}};
}

// Refused arguments: the error, and not a single trace of the charge: no
// persisted key changes, the device stays closed, no listener hears of it,
// no link is opened and the retry buffer keeps what it held.
TEST_F(ChargeTest, RefusedChargeLeavesNoTrace) {
    select();
    const json pending = earlierSale();
    UserDefaultsUtils::set(true, UserDefaultsUtils::timerCanExecuteKey);
    UserDefaultsUtils::set(pending, UserDefaultsUtils::transactionPendingConfirmRevertKey);
    const std::string storedBefore = store.fileContent();
    PeluTerminalPayment::setCommandRetry(toBytes("earlier"));

    struct Refused {
        double amount;
        std::int64_t option;
        std::int64_t instalments;
        long long code;
        // The error's description: the argument, the reason and the limit.
        const char* description;
        const char* marketplaceId = "new-m";
        const char* sellerId = "new-s";
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Refused cases[] = {
        {21474836.48, 1, 1, 99,
         "valueToCharge is above its maximum: 2147483648 cents, at most 2147483647 cents"},
        {nan, 1, 1, 98, "valueToCharge is not a finite number: nan, from 0 to 2147483647 cents"},
        {inf, 1, 1, 98, "valueToCharge is not a finite number: inf, from 0 to 2147483647 cents"},
        {-0.01, 1, 1, 98, "valueToCharge is negative: -1 cents, from 0 to 2147483647 cents"},
        {10.0, 1, -1, 97, "iNumberOfInstallments is out of range: -1, from 0 to 99"},
        {10.0, 1, 100, 97, "iNumberOfInstallments is out of range: 100, from 0 to 99"},
        {10.0, -1, 1, 96, "paymentOption is out of range: -1, from 0 to 9"},
        {10.0, 10, 1, 96, "paymentOption is out of range: 10, from 0 to 9"},
        {10.0, 12, 0, 96, "paymentOption is out of range: 12, from 0 to 9"},
        // Ids a sale's confirmation could not be posted to.
        {10.0, 1, 1, 95, "marketplaceId is empty", "", "new-s"},
        {10.0, 1, 1, 95, "sellerId is empty", "new-m", ""},
        {10.0, 1, 1, 95, "sellerId is not one path segment", "new-m", "a/b"},
        {10.0, 1, 1, 95, "marketplaceId is not one path segment", "..", "new-s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(PeluTerminalPayment::amountText(c.amount) + " option " +
                     std::to_string(c.option) + " instalments " + std::to_string(c.instalments));
        try {
            payment->charge(c.amount, static_cast<PaymentType>(c.option), c.instalments,
                            c.marketplaceId, c.sellerId, "pk_refused");
            ADD_FAILURE() << "accepted";
        } catch (const platform::ErrorException& refused) {
            EXPECT_EQ(refused.error().code(), c.code);
            EXPECT_EQ(refused.error().localizedDescription(), c.description);
            EXPECT_TRUE(
                testing::contains(refused.what(), std::string("\"") + c.description + "\""));
        }
        std::optional<platform::Error> error;
        EXPECT_FALSE(payment->chargeWithValueToCharge(
            c.amount, c.option, c.instalments, c.marketplaceId, c.sellerId, "pk_refused", error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->localizedDescription(), c.description);
    }

    EXPECT_EQ(store.fileContent(), storedBefore);
    EXPECT_EQ(UserDefaultsUtils::get(UserDefaultsUtils::marketplaceIdKey), json("earlier-m"));
    EXPECT_EQ(UserDefaultsUtils::get(UserDefaultsUtils::timerCanExecuteKey), json(true));
    EXPECT_EQ(UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey),
              pending);
    EXPECT_EQ(device->opens(), 0);
    EXPECT_EQ(sockets.count(), 0u);
    EXPECT_TRUE(display->shown().empty());
    EXPECT_TRUE(listener->calls().empty());
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), toBytes("earlier"));
    EXPECT_FALSE(payment->conn());
    EXPECT_TRUE(log->hasMessage(
        "Value charge > Max value - " +
        platform::Error("Max value exceeded", 99,
                        {{"value", 2147483648ull},
                         {"max value", PeluTerminalPayment::MAX_VALUE},
                         {platform::Error::kLocalizedDescriptionKey,
                          "valueToCharge is above its maximum: 2147483648 cents, at most "
                          "2147483647 cents"}})
            .description()));
    EXPECT_TRUE(
        log->anyLineContains("Payment option invalid - Error Domain=Invalid payment option Code=96 "
                             "\"paymentOption is out of range: 12, from 0 to 9\""));
}

// The ids of a card charge. One that is empty, not one path segment, not
// UTF-8 or holds a control character is refused at the call, its bytes shown
// escaped in the error and in no log line raw; so is one with which the
// message's 3-digit length field would not hold the payload (121 bytes with
// the pinpad "ACME-777" and the version "2.4.1", and the two ids: 878 bytes
// of ids fill it). The error's description, and its error line, name the
// argument and the reason; a long id is shown cut to its first 64
// characters, with its length, and no log line holds it whole. A refused
// charge leaves no trace; ids at their longest go out intact.
TEST_F(ChargeTest, IdTable) {
    select();
    settleMainLoop();
    const json pending = earlierSale();
    UserDefaultsUtils::set(pending, UserDefaultsUtils::transactionPendingConfirmRevertKey);
    const std::string storedBefore = store.fileContent();
    PeluTerminalPayment::setCommandRetry(toBytes("earlier"));

    const std::string longest(877, 'm');
    const std::string longWithNewline = "s\n" + std::string(100, 's');
    using testing::cutValue;
    using testing::repeated;
    const struct {
        const char* what;
        std::string marketplaceId;
        std::string sellerId;
        const char* refused;  // the argument named; none: sent intact
        std::string reason;   // after the name, in the description
        std::string shown;
    } rows[] = {
        {"empty", "", "s", "marketplaceId", "is empty", ""},
        {"an empty seller id", "m", "", "sellerId", "is empty", ""},
        {"a separator", "m", "a/b", "sellerId", "is not one path segment", "a/b"},
        {"two dots", "..", "s", "marketplaceId", "is not one path segment", ".."},
        {"not UTF-8", "m\xFFx", "s", "marketplaceId", "is not valid UTF-8", "m\\xFFx"},
        {"a cut sequence", "m", "s\xC3", "sellerId", "is not valid UTF-8", "s\\xC3"},
        {"NUL", std::string("m\0x", 3), "s", "marketplaceId", "holds a control character",
         "m\\u0000x"},
        {"newline", "m", "s\nx", "sellerId", "holds a control character", "s\\u000Ax"},
        {"DEL", "m\x7F", "s", "marketplaceId", "holds a control character", "m\\u007F"},
        {"U+0085", "m", "s\xC2\x85", "sellerId", "holds a control character", "s\\u0085"},
        {"a long id with a newline", "m", longWithNewline, "sellerId", "holds a control character",
         cutValue("s\\u000A" + std::string(62, 's'), 102)},
        {"one character too long", longest, "ss", "sellerId",
         "is too long for its field: 2 characters, at most 1", "ss"},
        {"too long alone", std::string(879, 'm'), "s", "marketplaceId",
         "is too long for its field: 879 characters, at most 878",
         cutValue(std::string(64, 'm'), 879)},
        // 878 bytes hold 439 two-byte characters.
        {"too long beyond ASCII", repeated("ç", 440), "s", "marketplaceId",
         "is too long for its field: 440 characters, at most 439",
         cutValue(repeated("ç", 64), 440)},
        {"a megabyte", std::string(1000000, 'm'), "s", "marketplaceId",
         "is too long for its field: 1000000 characters, at most 878",
         cutValue(std::string(64, 'm'), 1000000)},
        {"at their longest", longest, "s", nullptr, "", ""},
        {"the seller id at its longest", "m", std::string(877, 's'), nullptr, "", ""},
    };
    for (const auto& row : rows) {
        if (!row.refused) {
            continue;
        }
        SCOPED_TRACE(row.what);
        const std::string description = std::string(row.refused) + " " + row.reason;
        try {
            payment->charge(10.0, PaymentType::option1, 1, row.marketplaceId, row.sellerId, "k");
            ADD_FAILURE() << "accepted";
        } catch (const platform::ErrorException& refused) {
            testing::expectIdRefusal(refused.error(), row.refused, row.shown, description);
            EXPECT_TRUE(testing::contains(refused.what(), "\"" + description + "\""));
            EXPECT_TRUE(log->hasMessage("Id invalid: " + description + " - " +
                                        refused.error().description()));
        }
        std::optional<platform::Error> error;
        EXPECT_FALSE(payment->chargeWithValueToCharge(10.0, 1, 1, row.marketplaceId, row.sellerId,
                                                      "k", error));
        ASSERT_TRUE(error);
        testing::expectIdRefusal(*error, row.refused, row.shown, description);
        // An id shown otherwise than as it is (escaped, or cut) is in no line
        // as it is; no line is long.
        const std::string& raw =
            std::string(row.refused) == "sellerId" ? row.sellerId : row.marketplaceId;
        if (row.shown != raw) {
            EXPECT_FALSE(log->anyLineContains(raw));
            EXPECT_FALSE(standardOutput->anyLineContains(raw));
        }
        for (const auto& line : log->lines()) {
            EXPECT_LT(line.size(), 1000u);
        }
    }
    // Nothing started: no key, no outbox, no device, no session, no text.
    platform::RunLoop::main().runDue();
    EXPECT_FALSE(ConfirmationOutbox::shared().isTimerRunning());
    EXPECT_EQ(store.fileContent(), storedBefore);
    EXPECT_EQ(device->opens(), 0);
    EXPECT_EQ(sockets.count(), 0u);
    EXPECT_FALSE(payment->conn());
    EXPECT_TRUE(display->shown().empty());
    EXPECT_TRUE(listener->calls().empty());
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), toBytes("earlier"));

    for (const auto& row : rows) {
        if (row.refused) {
            continue;
        }
        SCOPED_TRACE(row.what);
        const std::size_t links = sockets.count();
        std::optional<platform::Error> error;
        ASSERT_TRUE(payment->chargeWithValueToCharge(10.0, 1, 1, row.marketplaceId, row.sellerId,
                                                     "k", error));
        ASSERT_TRUE(sockets.waitForClients(links + 1, 10s));
        ASSERT_TRUE(sockets.last()->waitForSent(1, 10s));
        // The held confirm rides ahead of the first.
        const std::string sent = sockets.last()->sent().front().text();
        const std::string message = sent.substr(sent.find("CHR"));
        const std::string payload = payloadOf(toBytes(message));
        EXPECT_EQ(message.substr(3, 3), "999");
        EXPECT_EQ(payload.size(), 999u);
        EXPECT_EQ(payload.substr(0, 15), "101000000001000");
        const std::string ids = row.marketplaceId + row.sellerId;
        EXPECT_EQ(payload.substr(15, ids.size()), ids);
        EXPECT_EQ(payload.substr(15 + ids.size(), 20), std::string(12, ' ') + "ACME-777");
        EXPECT_EQ(message.back(), ')');
    }
    // An accepted charge arms the outbox.
    EXPECT_TRUE(testing::pumpMainUntil(
        *clock, [] { return ConfirmationOutbox::shared().isTimerRunning(); }, 10s));
}

// The widest values that fit the message's fixed fields are accepted.
TEST_F(ChargeTest, LimitsAreAccepted) {
    select();
    std::optional<platform::Error> error;
    ASSERT_TRUE(payment->chargeWithValueToCharge(21474836.47, 9, 99, "m", "s", "pk", error));
    EXPECT_FALSE(error);
    const auto link = waitForOpening();
    ASSERT_TRUE(link);
    EXPECT_EQ(payloadOf(link->sent().front().bytes).substr(0, 15), "999002147483647");
}

// The whole set-up: the texts on a background thread, the device opened on
// the caller's thread, the keys, the session and the one opening message,
// which is also the retry buffer.
TEST_F(ChargeTest, SetUpSendsTheChargeMessage) {
    select();
    const auto writes = platform::KeyValueStore::standard()->fileWrites();
    payment->charge(10.0, PaymentType::option1, 3, "m1", "s1", "pk_marker_never_logged");
    EXPECT_EQ(device->opens(), 1);
    EXPECT_EQ(platform::KeyValueStore::standard()->fileWrites(), writes + 1)
        << "the three keys in one write";
    EXPECT_EQ(json::parse(store.fileContent()).size(), 3u);
    EXPECT_EQ(UserDefaultsUtils::get(UserDefaultsUtils::marketplaceIdKey), json("m1"));
    EXPECT_EQ(UserDefaultsUtils::get(UserDefaultsUtils::sellerIdKey), json("s1"));
    EXPECT_EQ(UserDefaultsUtils::get(UserDefaultsUtils::timerCanExecuteKey), json(false));

    const auto link = waitForOpening();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->url(), Url::terminalSocketUrl() + kVendor + "/ACME-777");
    const auto sent = link->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent.front().binary);
    EXPECT_EQ(PeluTerminalPayment::getCommandRetry(), sent.front().bytes);

    const std::string message = sent.front().text();
    const std::string payload = payloadOf(sent.front().bytes);
    EXPECT_EQ(message.substr(0, 3), "CHR");
    EXPECT_EQ(message.substr(3, 3), std::to_string(payload.size()));
    EXPECT_EQ(message[6], '\x11');
    EXPECT_EQ(message.back(), ')');
    EXPECT_EQ(payload, std::string("1") + "03" + "000000001000" + "m1" + "s1" +
                           std::string(12, ' ') + "ACME-777" + "000001700000000" +
                           std::string(50, ' ') + std::string(10, ' ') + "2.4.1" + "000000");

    const std::vector<std::string> connecting = {kConnectingToTerminal, kConnecting, kConnected};
    EXPECT_EQ(display->texts(), connecting);
    for (const auto& shown : display->shown()) {
        EXPECT_EQ(shown.code, 21);
        EXPECT_NE(shown.thread, std::this_thread::get_id());
    }

    ASSERT_TRUE(payment->conn());
    EXPECT_EQ(payment->conn()->wsComm() != nullptr, true);
    EXPECT_EQ(payment->conn()->getMessageHandler()->getOperationInProgress(), "CHR");
    EXPECT_EQ(payment->sMarketplaceId(), "m1");
    EXPECT_EQ(payment->sSellerId(), "s1");
    EXPECT_TRUE(payment->connectBluetooth());
    EXPECT_TRUE(listener->calls().empty());

    EXPECT_TRUE(log->hasMessage(
        "charge -> ValueToCharge: 10.0 - PaymentType: 1 - MarketplaceId: m1 - SellerId: s1 - "
        "Metadata: nil"));
    for (const char* line : {"Open terminal connection", "Open terminal Channel",
                             "Open Terminal Protocol Channel", "Get Command Retry"}) {
        EXPECT_TRUE(log->hasMessage(line)) << line;
    }
    EXPECT_FALSE(log->anyLineContains("pk_marker_never_logged"));
    EXPECT_FALSE(standardOutput->anyLineContains("pk_marker_never_logged"));
    EXPECT_FALSE(testing::contains(store.fileContent(), "pk_marker_never_logged"));
    EXPECT_FALSE(testing::contains(message, "pk_marker_never_logged"));
}

// Option 2 with no instalments goes as option 0; the log line keeps the
// option the host passed.
TEST_F(ChargeTest, PaymentOptionRule) {
    select();
    const struct {
        std::int64_t option;
        std::int64_t instalments;
        std::string sent;
    } cases[] = {{2, 0, "000"}, {2, 3, "203"}, {4, 0, "400"}, {0, 0, "000"}, {7, 12, "712"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.option) + "/" + std::to_string(c.instalments));
        const std::size_t before = sockets.count();
        std::optional<platform::Error> error;
        ASSERT_TRUE(
            payment->chargeWithValueToCharge(1.0, c.option, c.instalments, "m", "s", "k", error));
        ASSERT_TRUE(sockets.waitForClients(before + 1, 10s));
        const auto link = sockets.last();
        ASSERT_TRUE(link->waitForSent(1, 10s));
        EXPECT_EQ(payloadOf(link->sent().front().bytes).substr(0, 3), c.sent);
        EXPECT_TRUE(log->hasMessage(
            "charge -> ValueToCharge: 1.0 - PaymentType: " + std::to_string(c.option) +
            " - MarketplaceId: m - SellerId: s - Metadata: nil"));
    }
}

// A confirmation left by an earlier sale goes ahead of the card-charge
// message, in the same message, and stays persisted.
TEST_F(ChargeTest, PendingConfirmationGoesFirst) {
    select();
    const json record = {{"status", 0}, {"d", "çã12"},      {"tid", "t0"},
                         {"mid", "m0"}, {"sellerId", "s0"}, {"action", "confirm"}};
    UserDefaultsUtils::set(record, UserDefaultsUtils::transactionPendingConfirmRevertKey);
    payment->charge(5.0, PaymentType::option0, 0, "m", "s", "k");
    const auto link = waitForOpening();
    ASSERT_TRUE(link);
    const Bytes sent = link->sent().front().bytes;
    const std::string prefix =
        "\x16"
        "FNC000004çã12\x17";
    ASSERT_GT(sent.size(), prefix.size());
    EXPECT_EQ(toString(sent).substr(0, prefix.size()), prefix);
    EXPECT_EQ(toString(sent).substr(prefix.size(), 3), "CHR");
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), sent);
    EXPECT_EQ(link->sent().size(), 1u);
    const auto synchronising = display->first("Sincronizando...");
    ASSERT_TRUE(synchronising);
    EXPECT_EQ(synchronising->code, 19);
    EXPECT_EQ(UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey),
              record);
    // The completion data is the pinpad's: not in the log.
    EXPECT_FALSE(log->anyLineContains("çã12"));
}

// A stored value that is not a usable confirm adds nothing: a revert told
// to the server as the earlier sale's completion would say it was made.
TEST_F(ChargeTest, UnusableRecordAddsNoPrefix) {
    const json values[] = {
        json("text"),
        json::object(),
        json{{"status", "0"}, {"d", "0A"}, {"action", "confirm"}},
        json{{"status", 0}, {"d", 5}, {"action", "confirm"}},
        json{{"status", 0}, {"action", "confirm"}},
        json::array({0, "0A"}),
        json{{"status", 0}, {"d", "0A"}, {"tid", "t0"}, {"action", "revert"}},
        json{{"status", 0}, {"d", "0A"}},
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value.dump());
        UserDefaultsUtils::set(value, UserDefaultsUtils::transactionPendingConfirmRevertKey);
        EXPECT_EQ(payment->prefixPendingFnc("CHR001\x11x)"), "");
        EXPECT_EQ(payment->prefixPendingFnc(""), "");
    }
    EXPECT_TRUE(display->shown().empty());
    EXPECT_FALSE(log->anyLineContains("Fnc string:"));
}

TEST_F(ChargeTest, PrefixAloneWhenTheMessageIsEmpty) {
    UserDefaultsUtils::set(json{{"status", 12}, {"d", "0A"}, {"action", "confirm"}},
                           UserDefaultsUtils::transactionPendingConfirmRevertKey);
    EXPECT_EQ(payment->prefixPendingFnc(""),
              "\x16"
              "FNC012002"
              "0A\x17");
}

// The card-charge message on its own: no pinpad gives an empty message, and
// the operation in progress is set on the session's handler.
TEST_F(ChargeTest, BuildChargeCommand) {
    EXPECT_EQ(payment->buildChargeCommand(990, 1, 3, "m", "s", "k", std::nullopt), "");
    EXPECT_TRUE(log->hasMessage("Invalid terminal identifier"));

    select();
    auto session = Connection::create(&TerminalProtocolChannel::shared());
    session->createMessageHandler();
    payment->setConn(session);
    const std::string id(32, 'a');
    const std::string message = payment->buildChargeCommand(990, 1, 3, id, id, "k", std::nullopt);
    EXPECT_EQ(message.size(), 193u);
    EXPECT_EQ(message.substr(0, 7), "CHR185\x11");
    EXPECT_EQ(session->getMessageHandler()->getOperationInProgress(), "CHR");
    EXPECT_TRUE(log->hasMessage("Command String: CHR (193 bytes)"));
}

// A charge's metadata text reaches its log line and never the wire: the
// card charge's and the PIX charge's messages end their payload with
// "000000" whatever text the kit's internal forms are given. The builders
// keep the text's field form for their own callers.
TEST_F(ChargeTest, MetadataNeverReachesTheWire) {
    select();
    const struct {
        const char* name;
        std::function<void()> start;
        const char* logLine;
    } cases[] = {
        {"card charge",
         [this] {
             ChargeOperations::chargeWithMetadata(*payment, 10.0, 1, 1, "m", "s", "k", "order=42");
         },
         "charge -> ValueToCharge: 10.0 - PaymentType: 1 - MarketplaceId: m - SellerId: s - "
         "Metadata: order=42"},
        {"PIX charge",
         [this] {
             ChargeOperations::chargePixWithMetadata(*payment, 10.0, "m", "s", "k", "ref-1",
                                                     "order=42");
         },
         "charge pix -> ValueToCharge: 10.0 - MarketplaceId: m - SellerId: s - Metadata: "
         "order=42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t links = sockets.count();
        c.start();
        ASSERT_TRUE(sockets.waitForClients(links + 1, 10s));
        ASSERT_TRUE(sockets.last()->waitForSent(1, 10s));
        const std::string message = sockets.last()->sent().front().text();
        EXPECT_EQ(message.substr(message.size() - 7), "000000)");
        EXPECT_EQ(message.find("order=42"), std::string::npos);
        EXPECT_EQ(toString(*PeluTerminalPayment::commandRetry()), message);
        EXPECT_TRUE(log->hasMessage(c.logLine));
    }
    const std::string withText =
        payment->buildChargeCommand(990, 1, 3, "m", "s", "k", std::string("order=42"));
    EXPECT_EQ(withText.substr(withText.size() - 15), std::string("\x01") + "00008order=42)");
}

// Without a pinpad the host hears one paymentFailed with the no-pinpad
// dictionary, on the set-up's thread, and nothing else starts.
TEST_F(ChargeTest, NoPinpad) {
    PeluTerminalPayment::setCommandRetry(toBytes("earlier"));
    payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k");
    ASSERT_TRUE(listener->waitForCall("paymentFailed"));
    const auto failed = listener->first("paymentFailed");
    EXPECT_EQ(failed->value, PeluTerminalPayment::NO_PINPAD_ERROR);
    EXPECT_EQ(failed->value["error"]["i18n_checkout_message_explanation"],
              "Nenhum terminal configurado");
    EXPECT_EQ(failed->value["error"]["message"], "Configure sua maquininha e tente novamente");
    EXPECT_NE(failed->thread, std::this_thread::get_id());
    EXPECT_EQ(display->texts(), std::vector<std::string>{kConnectingToTerminal});
    EXPECT_TRUE(log->hasMessage("Terminal selected null"));
    EXPECT_EQ(listener->count("paymentFailed"), 1u);
    EXPECT_EQ(sockets.count(), 0u);
    EXPECT_FALSE(payment->conn());
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), toBytes("earlier"));
    // The charge was accepted: its keys are written.
    EXPECT_EQ(UserDefaultsUtils::get(UserDefaultsUtils::marketplaceIdKey), json("m"));
}

// The pinpad goes away after the session was opened and before the message
// is built: nothing is sent or kept, the host hears paymentFailed, and the
// link is closed with 1000 (also with a confirmation pending).
TEST_F(ChargeTest, PinpadVanishesBeforeTheMessage) {
    select();
    UserDefaultsUtils::set(json{{"status", 0}, {"d", "0A"}},
                           UserDefaultsUtils::transactionPendingConfirmRevertKey);
    PeluTerminalPayment::setCommandRetry(toBytes("earlier"));
    display->onShow = [this](const std::string& text, TerminalMessageType) {
        if (text == kConnected) {
            deselect();
        }
    };
    payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k");
    ASSERT_TRUE(listener->waitForCall("paymentFailed"));
    EXPECT_EQ(listener->first("paymentFailed")->value, PeluTerminalPayment::NO_PINPAD_ERROR);
    ASSERT_EQ(sockets.count(), 1u);
    const auto link = sockets.last();
    // The link is closed, the session let go of (its end shows nothing).
    EXPECT_TRUE(link->waitForSentOrClose(1, 10s));
    EXPECT_TRUE(link->sent().empty());
    ASSERT_TRUE(link->closeRequest());
    EXPECT_EQ(link->closeRequest()->code, 1000);
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), toBytes("earlier"));
    EXPECT_EQ(display->count("Sincronizando..."), 0u);
}

// A message that fitted at the call and no longer fits when it is built
// (another pinpad selected meanwhile, whose name takes more bytes, or another
// host version) is not sent: the charge fails with MESSAGE_PROCESSING_ERROR,
// its link is closed with 1000, and the retry buffer keeps what it held.
TEST_F(ChargeTest, MessageThatNoLongerFitsIsNotSent) {
    select();
    PeluTerminalPayment::setCommandRetry(toBytes("earlier"));
    const auto renamed = std::make_shared<testing::SilentDevice>(testing::repeated("ç", 20));
    const struct {
        const char* name;
        std::function<void()> start;
        const char* changedAt;
        std::function<void()> change;
        const char* failure;
        const char* line;
    } cases[] = {
        // 121 bytes and 878 of ids: 999 with "ACME-777", 1019 with the new
        // name.
        {"card charge",
         [this] {
             payment->charge(10.0, PaymentType::option1, 1, std::string(877, 'm'), "s", "k");
         },
         kConnected, [&] { DevicesManager::shared().selectDevice(renamed); }, "paymentFailed",
         "Charge not sent: message too long"},
        // 118 bytes and 881 of ids: 999 with "2.4.1", 1014 with a version
        // of 15 two-byte characters.
        {"PIX charge",
         [this] { payment->chargepix(10.0, std::string(880, 'm'), "s", "k", std::nullopt); },
         "Solicitando Código de Pagamento. Aguarde...",
         [] {
             platform::HostApplication::setInfoDictionary(
                 json{{"CFBundleShortVersionString", "ççççççççççççççç"}});
         },
         "pixPaymentFailed", "PIX charge not sent: message too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        select();
        platform::HostApplication::setInfoDictionary(json{{"CFBundleShortVersionString", "2.4.1"}});
        auto recording = std::make_shared<testing::RecordingPayment>();
        payment->setTerminalPaymentListener(recording);
        display->onShow = [&](const std::string& text, TerminalMessageType) {
            if (text == c.changedAt) {
                c.change();
            }
        };
        const std::size_t links = sockets.count();
        c.start();
        ASSERT_TRUE(recording->waitForCall(c.failure));
        EXPECT_EQ(recording->calls().size(), 1u);
        EXPECT_EQ(recording->first(c.failure)->value, OperationErrors::MESSAGE_PROCESSING_ERROR);
        ASSERT_EQ(sockets.count(), links + 1);
        // The link is closed, the session let go of (its end shows nothing).
        EXPECT_TRUE(sockets.last()->waitForSentOrClose(1, 10s));
        EXPECT_TRUE(sockets.last()->sent().empty());
        ASSERT_TRUE(sockets.last()->closeRequest());
        EXPECT_EQ(sockets.last()->closeRequest()->code, 1000);
        EXPECT_EQ(PeluTerminalPayment::commandRetry(), toBytes("earlier"));
        EXPECT_TRUE(log->hasMessage(c.line));
        display->onShow = nullptr;
    }
    select();
}

// A held confirm whose status or completion the prefix's 3-digit fields
// would not hold does not ride ahead of the charge: the charge goes alone,
// and the record stays for the outbox's timer.
TEST_F(ChargeTest, PendingConfirmThatDoesNotFitDoesNotRide) {
    select();
    const json records[] = {
        {{"status", 1000}, {"d", "0A"}, {"tid", "t0"}, {"action", "confirm"}},
        {{"status", -100}, {"d", "0A"}, {"tid", "t0"}, {"action", "confirm"}},
        {{"status", 0}, {"d", std::string(1000, '0')}, {"tid", "t0"}, {"action", "confirm"}},
    };
    for (const auto& record : records) {
        SCOPED_TRACE(record["status"].dump());
        UserDefaultsUtils::set(record, UserDefaultsUtils::transactionPendingConfirmRevertKey);
        EXPECT_EQ(payment->prefixPendingFnc("CHR001\x11x)"), "");
        const std::size_t links = sockets.count();
        payment->charge(5.0, PaymentType::option0, 0, "m", "s", "k");
        ASSERT_TRUE(sockets.waitForClients(links + 1, 10s));
        ASSERT_TRUE(sockets.last()->waitForSent(1, 10s));
        EXPECT_EQ(sockets.last()->sent().front().text().substr(0, 6), "CHR123");
        EXPECT_EQ(UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey),
                  record);
    }
    EXPECT_EQ(display->count("Sincronizando..."), 0u);
    EXPECT_FALSE(log->anyLineContains("Fnc string:"));
    EXPECT_TRUE(log->hasMessage("Pending FNC not carried ahead of the charge"));
}

// The host may release its object as soon as charge returns.
TEST_F(ChargeTest, ReleasedObjectStillCompletesItsSetUp) {
    select();
    payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k");
    payment.reset();
    const auto link = waitForOpening();
    ASSERT_TRUE(link);
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), link->sent().front().bytes);
}

// The object's fields, the retry buffer and the listeners are read and
// replaced from other threads while a set-up runs.
TEST_F(ChargeTest, FieldsAreSafeAcrossThreads) {
    select();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            (void)PeluTerminalPayment::commandRetry();
            (void)payment->conn();
            (void)payment->getLastTransactionDetails();
            (void)payment->sMarketplaceId();
            (void)payment->connectBluetooth();
            payment->setApplicationDisplayListener(display);
            payment->setTerminalPaymentListener(listener);
            payment->setExtraCardInformationListener(cardData);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 3; ++i) {
        payment->charge(1.0 + i, PaymentType::option1, 1, "m", "s", "k");
    }
    // Each set-up ends with its server link, or with NO_PINPAD_ERROR when a
    // later charge's pinpad opening superseded its own before it opened (a
    // guard of real time).
    const auto ended = [&] { return sockets.count() + listener->count("paymentFailed"); };
    testing::pollUntil([&] { return ended() >= 3; });
    ASSERT_EQ(ended(), 3u);
    ASSERT_GE(sockets.count(), 1u) << "the last charge opens";
    for (const auto& call : listener->calls()) {
        EXPECT_EQ(call.value, PeluTerminalPayment::NO_PINPAD_ERROR) << call.name;
    }
    // Each charge replaces the one before: a replaced session's link is
    // closed, sent to or not.
    for (const auto& link : sockets.clients()) {
        EXPECT_TRUE(link->waitForSentOrClose(1, 10s));
    }
    stop = true;
    reader.join();
}

}  // namespace
}  // namespace morvane
