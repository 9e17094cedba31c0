#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ApiFixture.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/Url.h"
#include "morvane/support/UserDefaultsUtils.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ApiFixture;
using testing::PauseWatchingClock;

using testing::kConnected;
using testing::kConnecting;
using testing::kConnectingToTerminal;
constexpr const char* kRequestingReturn = "Solicitando devolução do Pix. Aguarde...";
constexpr const char* kRequestingList = "Solicitando lista de operações Pix Aguarde...";

class VoidPaymentTest : public ApiFixture {
  protected:
    // The one operation of a case, on the fixture's void object.
    using Operation = std::function<void(PeluTerminalVoidPayment&)>;

    static Operation cardVoid(const std::string& transactionId) {
        return [=](PeluTerminalVoidPayment& p) { p.voidTransaction(transactionId, "m", "s", "k"); };
    }
    static Operation byId(const std::string& transactionId, const std::string& endToEnd = "E2E",
                          const std::string& typed = "E2E", bool validate = true) {
        return [=](PeluTerminalVoidPayment& p) {
            p.voidPixByTransactionId(transactionId, endToEnd, typed, "m", "s", validate, "log-1");
        };
    }
    static Operation byDocument(const std::string& document, const std::string& typed) {
        return [=](PeluTerminalVoidPayment& p) { p.voidPixByCpf(document, typed, "m", "s"); };
    }

    // Runs `operation` and expects exactly one voidTransactionFailed with
    // `value` and nothing sent.
    void expectFailure(const Operation& operation, const json& value) {
        auto recording = std::make_shared<testing::RecordingVoid>();
        voidPayment->setTerminalPaymentListener(recording);
        const std::size_t links = sockets.count();
        operation(*voidPayment);
        ASSERT_TRUE(recording->waitForCall("voidTransactionFailed"));
        EXPECT_EQ(recording->calls().size(), 1u);
        EXPECT_EQ(recording->first("voidTransactionFailed")->value, value);
        EXPECT_NE(recording->first("voidTransactionFailed")->thread, std::this_thread::get_id());
        EXPECT_EQ(sockets.count(), links);
    }

    // Runs `operation` and returns the opening message it sent.
    std::optional<Bytes> sentBy(const Operation& operation) {
        const std::size_t links = sockets.count();
        operation(*voidPayment);
        if (!sockets.waitForClients(links + 1, 10s) || !sockets.last()->waitForSent(1, 10s)) {
            return std::nullopt;
        }
        return sockets.last()->sent().front().bytes;
    }
};

// The card void's set-up: the device opened on the caller's thread, the
// three connecting texts on the set-up's thread, then one "VOI" frame, which
// is the retry buffer and the session's own opening message.
TEST_F(VoidPaymentTest, CardVoidSetUpSendsTheVoidFrame) {
    select();
    const std::string id(32, 'i');
    std::optional<platform::Error> error;
    EXPECT_TRUE(
        voidPayment->voidTransactionWithTransactionId(id, id, id, "pk_never_logged", error));
    EXPECT_FALSE(error);
    EXPECT_EQ(device->opens(), 1);
    const auto link = waitForOpening();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->url(), Url::terminalSocketUrl() + kVendor + "/ACME-777");
    const auto sent = link->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent.front().binary);
    EXPECT_EQ(sent.front().text(), "VOI122\x03" + id + id + id + std::string(12, ' ') + "ACME-777");
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), sent.front().bytes);

    EXPECT_EQ(display->texts(),
              (std::vector<std::string>{kConnectingToTerminal, kConnecting, kConnected}));
    for (const auto& shown : display->shown()) {
        EXPECT_EQ(shown.code, 21);
        EXPECT_NE(shown.thread, std::this_thread::get_id());
    }
    const auto handler = voidPayment->conn()->getMessageHandler();
    EXPECT_EQ(handler->getOperationInProgress(), "VOI");
    EXPECT_FALSE(handler->getPixTransaction());
    EXPECT_TRUE(voidPayment->connectBluetooth());
    EXPECT_TRUE(voidListener->calls().empty());
    EXPECT_TRUE(log->hasMessage("VoidTransaction -> TransactionId: " + id +
                                " - MarketplaceId: " + id + " - SellerId: " + id));
    for (const char* line : {"Init PeluTerminalVoidPayment", "Starting new thread",
                             "Open Terminal Protocol Channel", "Command: VOI (123 bytes)"}) {
        EXPECT_TRUE(log->hasMessage(line)) << line;
    }

    // The key goes nowhere: another key sends the same frame.
    voidPayment->voidTransaction(id, id, id, "pk_other");
    ASSERT_TRUE(sockets.waitForClients(2, 10s));
    ASSERT_TRUE(sockets.last()->waitForSent(1, 10s));
    EXPECT_EQ(sockets.last()->sent().front().bytes, sent.front().bytes);
    EXPECT_FALSE(log->anyLineContains("pk_never_logged"));
    EXPECT_FALSE(testing::contains(store.fileContent(), "pk_never_logged"));
}

// No pinpad when the card void starts: one voidTransactionFailed, and no
// pinpad command, session or link.
TEST_F(VoidPaymentTest, CardVoidWithoutAPinpad) {
    PeluTerminalPayment::setCommandRetry(toBytes("earlier"));
    std::optional<platform::Error> error;
    EXPECT_TRUE(voidPayment->voidTransactionWithTransactionId("t", "m", "s", "k", error));
    ASSERT_TRUE(voidListener->waitForCall("voidTransactionFailed"));
    EXPECT_EQ(voidListener->calls().size(), 1u);
    EXPECT_EQ(voidListener->first("voidTransactionFailed")->value,
              PeluTerminalPayment::NO_PINPAD_ERROR);
    EXPECT_EQ(display->texts(), std::vector<std::string>{kConnectingToTerminal});
    EXPECT_TRUE(log->hasMessage("Terminal Selected null"));
    EXPECT_EQ(sockets.count(), 0u);
    EXPECT_FALSE(voidPayment->conn());
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), toBytes("earlier"));
    EXPECT_TRUE(device->written().empty());
}

// A card void's ids are checked as a card charge's: an empty or unusable
// marketplace or seller id is refused at the call, and nothing starts.
TEST_F(VoidPaymentTest, CardVoidWithAnUnusableIdIsRefusedAtTheCall) {
    select();
    const std::pair<const char*, const char*> cases[] = {{"", "s"}, {"m", ""}, {"m", "a/b"}};
    for (const auto& [marketplaceId, sellerId] : cases) {
        SCOPED_TRACE(std::string(marketplaceId) + " " + sellerId);
        EXPECT_THROW(voidPayment->voidTransaction("t", marketplaceId, sellerId, "k"),
                     platform::ErrorException);
        std::optional<platform::Error> error;
        EXPECT_FALSE(voidPayment->voidTransactionWithTransactionId("t", marketplaceId, sellerId,
                                                                   "k", error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), PeluTerminalPayment::INVALID_ID_DOMAIN);
    }
    EXPECT_EQ(device->opens(), 0);
    EXPECT_TRUE(display->texts().empty());
    EXPECT_TRUE(voidListener->calls().empty());
    EXPECT_EQ(sockets.count(), 0u);
}

// The pinpad goes away after the session opened its link and before the
// frame is composed: nothing is sent or kept, the link is closed with 1000.
TEST_F(VoidPaymentTest, PinpadVanishesBeforeTheFrame) {
    select();
    PeluTerminalPayment::setCommandRetry(toBytes("earlier"));
    display->onShow = [this](const std::string& text, TerminalMessageType) {
        if (text == kConnected) {
            deselect();
        }
    };
    voidPayment->voidTransaction("t", "m", "s", "k");
    ASSERT_TRUE(voidListener->waitForCall("voidTransactionFailed"));
    EXPECT_EQ(voidListener->calls().size(), 1u);
    EXPECT_EQ(voidListener->first("voidTransactionFailed")->value,
              PeluTerminalPayment::NO_PINPAD_ERROR);
    ASSERT_EQ(sockets.count(), 1u);
    EXPECT_TRUE(sockets.last()->sent().empty());
    // The link is closed, the session let go of (its end shows nothing).
    EXPECT_TRUE(sockets.last()->waitForSentOrClose(1, 10s));
    ASSERT_TRUE(sockets.last()->closeRequest());
    EXPECT_EQ(sockets.last()->closeRequest()->code, 1000);
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), toBytes("earlier"));
    EXPECT_TRUE(log->hasMessage("Invalid terminal identifier"));
}

// The length field of "VOI" and "VIX" has three digits: a payload of 993
// bytes goes with 999. One of 994 is refused at the call, naming the last
// as-is id, which the rest of the frame leaves no room for; typed characters
// too long even with empty ids fail the return on its queue, before a
// session exists. Checked again on the queue: a frame that fitted at the
// call and no longer fits (another pinpad, whose name takes more bytes, or
// another host version) is not sent, before or after its session exists.
TEST_F(VoidPaymentTest, PayloadThatDoesNotFitTheLengthField) {
    select();
    // VOI: "m", "s", the id and the 20-character name; VIX v1: 20 + 1 + 1 +
    // 33 + id + 15 + 50; VIX v3: 20 + 1 + 1 + 33 + 15 + 20 + typed.
    const struct {
        const char* name;
        std::function<Operation(std::size_t payload)> operation;
        const char* refusedAtTheCall;
    } cases[] = {
        {"VOI", [](std::size_t n) { return cardVoid(std::string(n - 22, 'x')); }, "transactionId"},
        {"VIX by id", [](std::size_t n) { return byId(std::string(n - 120, 'x')); },
         "transactionId"},
        {"VIX by document",
         [](std::size_t n) { return byDocument("12345678909", std::string(n - 90, 'x')); },
         "sellerId"},
        {"VIX by document, empty ids",
         [](std::size_t n) {
             return [n](PeluTerminalVoidPayment& p) {
                 p.voidPixByCpf("12345678909", std::string(n - 88, 'x'), "", "");
             };
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fits = sentBy(c.operation(993));
        ASSERT_TRUE(fits);
        EXPECT_EQ(fits->size(), 1000u);
        EXPECT_EQ(toString(*fits).substr(3, 3), "999");

        const auto previous = voidPayment->conn();
        if (c.refusedAtTheCall) {
            const std::size_t links = sockets.count();
            try {
                c.operation(994)(*voidPayment);
                ADD_FAILURE() << "accepted";
            } catch (const platform::ErrorException& refused) {
                EXPECT_EQ(refused.error().userInfo()["name"], c.refusedAtTheCall);
            }
            EXPECT_EQ(sockets.count(), links);
        } else {
            expectFailure(c.operation(994), MessageHandler::MESSAGE_PROCESSING_ERROR);
        }
        EXPECT_EQ(voidPayment->conn(), previous);
    }

    const auto renamed = std::make_shared<testing::SilentDevice>(testing::repeated("ç", 20));
    const struct {
        const char* name;
        Operation operation;
        const char* changedAt;
        std::function<void()> change;
        bool sessionMade;
    } changed[] = {
        {"VOI, before its session", cardVoid(std::string(971, 'x')), kConnectingToTerminal,
         [&] { DevicesManager::shared().selectDevice(renamed); }, false},
        {"VOI, after its session", cardVoid(std::string(971, 'x')), kConnected,
         [&] { DevicesManager::shared().selectDevice(renamed); }, true},
        {"VIX by id, after its session", byId(std::string(873, 'x')), kRequestingReturn,
         [] {
             platform::HostApplication::setInfoDictionary(
                 json{{"CFBundleShortVersionString", "ççççççççççççççç"}});
         },
         true},
    };
    for (const auto& c : changed) {
        SCOPED_TRACE(c.name);
        select();
        platform::HostApplication::setInfoDictionary(json{{"CFBundleShortVersionString", "2.4.1"}});
        display->onShow = [&](const std::string& text, TerminalMessageType) {
            if (text == c.changedAt) {
                c.change();
            }
        };
        auto recording = std::make_shared<testing::RecordingVoid>();
        voidPayment->setTerminalPaymentListener(recording);
        const std::size_t links = sockets.count();
        c.operation(*voidPayment);
        ASSERT_TRUE(recording->waitForCall("voidTransactionFailed"));
        EXPECT_EQ(recording->calls().size(), 1u);
        EXPECT_EQ(recording->first("voidTransactionFailed")->value,
                  MessageHandler::MESSAGE_PROCESSING_ERROR);
        ASSERT_EQ(sockets.count(), links + (c.sessionMade ? 1 : 0));
        if (c.sessionMade) {
            // The link is closed, the session let go of (its end shows nothing).
            EXPECT_TRUE(sockets.last()->waitForSentOrClose(1, 10s));
            EXPECT_TRUE(sockets.last()->sent().empty());
            ASSERT_TRUE(sockets.last()->closeRequest());
            EXPECT_EQ(sockets.last()->closeRequest()->code, 1000);
        }
        display->onShow = nullptr;
    }
    select();
}

// A card void or a PIX return has no cancel: a server that says nothing for
// 60 s (the kit's clock) after the kit's last message, its link still open,
// ends it in one failure, CONNECTION_ERROR, with the end text last and the
// link closed. A card charge, which the host can cancel, waits on.
TEST_F(VoidPaymentTest, AServerThatFallsSilentEndsAVoidInOneFailure) {
    select();
    const struct {
        const char* name;
        std::function<void()> start;
        bool bounded;
    } cases[] = {
        {"card void", [this] { cardVoid("t-1")(*voidPayment); }, true},
        {"PIX return", [this] { byId("t-pix")(*voidPayment); }, true},
        {"card charge", [this] { payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k"); },
         false},
    };
    std::size_t armed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto voids = std::make_shared<testing::RecordingVoid>();
        voidPayment->setTerminalPaymentListener(voids);
        auto payments = std::make_shared<testing::RecordingPayment>();
        payment->setTerminalPaymentListener(payments);
        const std::size_t links = sockets.count();
        c.start();
        ASSERT_TRUE(sockets.waitForClients(links + 1, 10s));
        const auto link = sockets.last();
        ASSERT_TRUE(link->waitForSent(1, 10s));
        if (c.bounded) {
            // Armed by the opening message, on the set-up's thread.
            ASSERT_TRUE(log->waitForMessage("Server silence bounded", 10s, ++armed));
        }
        link->deliverOpen();
        // One exchange, then nothing more from the server.
        link->deliverServerText("DSA003abc000");
        ASSERT_TRUE(testing::pumpMainUntil(
            *clock, [&] { return link->sent().size() == 2; }, 10s));
        display->clear();
        const auto calls = [&] { return voids->calls().size() + payments->calls().size(); };

        clock->advance(59s);
        testing::pumpMainUntil(
            *clock, [] { return false; }, 50ms);
        EXPECT_EQ(calls(), 0u);
        EXPECT_FALSE(link->closeRequest());

        clock->advance(1s);
        if (!c.bounded) {
            clock->advance(120s);
            testing::pumpMainUntil(
                *clock, [] { return false; }, 50ms);
            EXPECT_EQ(calls(), 0u);
            EXPECT_FALSE(link->closeRequest());
            continue;
        }
        ASSERT_TRUE(testing::pumpMainUntil(
            *clock, [&] { return display->count("Erro de conexão") == 1; }, 10s));
        ASSERT_EQ(voids->calls().size(), 1u);
        EXPECT_EQ(voids->first("voidTransactionFailed")->value, MessageHandler::CONNECTION_ERROR);
        EXPECT_EQ(display->texts().back(), "Erro de conexão");
        ASSERT_TRUE(link->closeRequest());
        EXPECT_EQ(link->closeRequest()->code, 1000);
        // Its link's end afterwards changes nothing.
        link->deliverClose(1000, "Normal Closure");
        testing::pumpMainUntil(
            *clock, [] { return false; }, 50ms);
        EXPECT_EQ(calls(), 1u);
        EXPECT_EQ(display->count("Erro de conexão"), 1u);
    }
}

// A link refused as it is made (its error and its end come before the
// session has it as its link) still ends the operation: once, with its
// failure and its end text.
TEST_F(VoidPaymentTest, ALinkRefusedAsItIsMadeEndsTheOperationOnce) {
    select();
    sockets.setCreationObserver([](const std::shared_ptr<tools::FakeWebSocketClient>& link) {
        link->deliverError(tools::FakeWebSocketClient::networkError("Connection refused"));
        link->deliverEnd(tools::FakeWebSocketClient::networkError("Connection refused"));
        // The main thread handles the end before the kit has the link: a
        // task queued behind it has run.
        auto handled = std::make_shared<std::promise<void>>();
        platform::DispatchQueue::main()->async([handled] { handled->set_value(); });
        EXPECT_EQ(handled->get_future().wait_for(10s), std::future_status::ready);
    });
    byId("t-pix")(*voidPayment);
    ASSERT_TRUE(testing::pumpMainUntil(
        *clock, [&] { return display->count("Erro de conexão") == 1; }, 10s));
    sockets.setCreationObserver(nullptr);
    ASSERT_EQ(voidListener->calls().size(), 1u);
    EXPECT_EQ(voidListener->first("voidTransactionFailed")->value,
              MessageHandler::CONNECTION_ERROR);
    EXPECT_EQ(display->texts().back(), "Erro de conexão");
}

// The ids of a card void and of the PIX returns. One that is not UTF-8 or
// holds a control character is refused at the call, its bytes shown escaped
// in the error and in no log line raw; so is a card void's empty or
// unusable marketplace or seller id, a log id of more than its 50
// characters, and as-is ids with which the frame's 3-digit length field
// would not hold the payload plus 6 (with the pinpad "ACME-777" and the
// version "2.4.1": 973 bytes of ids in a "VOI", 875 in a "VIX" by id with a
// log id of 50 bytes, 899 in a "VIX" by document with a CPF and 6 typed
// characters). The error's description names the argument and the reason;
// a long id is shown cut. A return by document checks its CPF/CNPJ and typed
// characters the same way, and neither reaches the error or a log line, not
// even in part. A refused operation leaves no trace; the PIX returns accept
// empty ids, and ids at their longest go out intact.
TEST_F(VoidPaymentTest, IdTable) {
    select();
    settleMainLoop();
    UserDefaultsUtils::set(json{{"status", 0}, {"d", "0ABC"}, {"tid", "t0"}, {"action", "confirm"}},
                           UserDefaultsUtils::transactionPendingConfirmRevertKey);
    PeluTerminalPayment::setCommandRetry(toBytes("earlier"));
    using testing::cutValue;
    enum class Kind { cardVoid, byId, byDocument };
    struct Row {
        const char* what;
        Kind kind;
        std::string marketplaceId;
        std::string sellerId;
        std::string transactionId;  // a card void's and a return by id's
        std::string logId;          // a return by id's
        const char* refused;        // the argument named; none: sent intact
        // Refused: the error's value (none for a secret); sent: the length
        // field.
        std::optional<std::string> shown;
        std::string reason = {};               // refused: after the name, in the description
        std::string document = "12345678909";  // a return by document's
        std::string typed = "aB3dEf";
    };
    const char* const control = "holds a control character";
    const Row rows[] = {
        {"card void, not UTF-8", Kind::cardVoid, "m\xFF", "s", "t", "", "marketplaceId", "m\\xFF",
         "is not valid UTF-8"},
        {"card void, NUL", Kind::cardVoid, "m", "s", std::string("t\0", 2), "", "transactionId",
         "t\\u0000", control},
        {"card void, newline", Kind::cardVoid, "m", "s\n", "t", "", "sellerId", "s\\u000A",
         control},
        {"card void, empty", Kind::cardVoid, "", "s", "t", "", "marketplaceId", "", "is empty"},
        {"card void, a separator", Kind::cardVoid, "m", "a/b", "t", "", "sellerId", "a/b",
         "is not one path segment"},
        {"card void, one character too long", Kind::cardVoid, "m", "s", std::string(972, 't'), "",
         "transactionId", cutValue(std::string(64, 't'), 972),
         "is too long for its field: 972 characters, at most 971"},
        {"by id, DEL", Kind::byId, "m", "s", "t\x7F", "l", "transactionId", "t\\u007F", control},
        {"by id, a cut sequence", Kind::byId, "m\xC3", "s", "t", "l", "marketplaceId", "m\\xC3",
         "is not valid UTF-8"},
        {"by id, a log id with U+0085", Kind::byId, "m", "s", "t", "l\xC2\x85", "logId", "l\\u0085",
         control},
        {"by id, a log id of 51 characters", Kind::byId, "m", "s", "t", std::string(51, 'l'),
         "logId", std::string(51, 'l'), "is too long for its field: 51 characters, at most 50"},
        {"by id, one character too long", Kind::byId, "m", "s", std::string(874, 't'),
         std::string(50, 'l'), "transactionId", cutValue(std::string(64, 't'), 874),
         "is too long for its field: 874 characters, at most 873"},
        {"by document, newline", Kind::byDocument, "m", "s\n", "", "", "sellerId", "s\\u000A",
         control},
        {"by document, not UTF-8", Kind::byDocument, "\xFF", "s", "", "", "marketplaceId", "\\xFF",
         "is not valid UTF-8"},
        {"by document, one character too long", Kind::byDocument, "m", std::string(899, 's'), "",
         "", "sellerId", cutValue(std::string(64, 's'), 899),
         "is too long for its field: 899 characters, at most 898"},
        // Of 11 characters each, as a CPF's length check would let through.
        {"a CPF not UTF-8", Kind::byDocument, "m", "s", "", "", "cpfcnpj", std::nullopt,
         "is not valid UTF-8", "1234567890\xFF"},
        {"a CPF with NUL", Kind::byDocument, "m", "s", "", "", "cpfcnpj", std::nullopt, control,
         std::string("1234567890\0", 11)},
        {"a CPF with a newline", Kind::byDocument, "m", "s", "", "", "cpfcnpj", std::nullopt,
         control, "12345\n67890"},
        {"a CPF with DEL", Kind::byDocument, "m", "s", "", "", "cpfcnpj", std::nullopt, control,
         "1234567890\x7F"},
        {"a CPF with U+0085", Kind::byDocument, "m", "s", "", "", "cpfcnpj", std::nullopt, control,
         "1234567890\xC2\x85"},
        {"typed characters not UTF-8", Kind::byDocument, "m", "s", "", "",
         "typedLastEndToEnd6Chars", std::nullopt, "is not valid UTF-8", "12345678909", "aB3dE\xFF"},
        {"typed characters with a newline", Kind::byDocument, "m", "s", "", "",
         "typedLastEndToEnd6Chars", std::nullopt, control, "12345678909", "aB3d\nf"},
        {"card void at its longest", Kind::cardVoid, "m", "s", std::string(971, 't'), "", nullptr,
         "999"},
        {"by id at its longest", Kind::byId, "m", "s", std::string(873, 't'), std::string(50, 'l'),
         nullptr, "999"},
        {"by id, empty ids", Kind::byId, "", "", "", "", nullptr, "124"},
        {"by document at its longest", Kind::byDocument, "m", std::string(898, 's'), "", "",
         nullptr, "999"},
        {"by document, empty ids", Kind::byDocument, "", "", "", "", nullptr, "100"},
        // 11 two-byte characters pad to 20 characters, 29 bytes.
        {"by document, a document and typed characters beyond ASCII", Kind::byDocument, "m", "s",
         "", "", nullptr, "111", "", "ááááááááááá", "çç"},
    };
    const auto dispatch = [this](const Row& row, std::optional<platform::Error>& error) {
        switch (row.kind) {
            case Kind::cardVoid:
                return voidPayment->voidTransactionWithTransactionId(
                    row.transactionId, row.marketplaceId, row.sellerId, "k", error);
            case Kind::byId:
                return voidPayment->voidPixByTransactionIdWithTransactionId(
                    row.transactionId, "E2E", "E2E", row.marketplaceId, row.sellerId, true,
                    row.logId, error);
            case Kind::byDocument:
                break;
        }
        return voidPayment->voidPixByCpfWithCpfcnpj(row.document, row.typed, row.marketplaceId,
                                                    row.sellerId, error);
    };
    const auto call = [this](const Row& row) {
        switch (row.kind) {
            case Kind::cardVoid:
                voidPayment->voidTransaction(row.transactionId, row.marketplaceId, row.sellerId,
                                             "k");
                return;
            case Kind::byId:
                voidPayment->voidPixByTransactionId(row.transactionId, "E2E", "E2E",
                                                    row.marketplaceId, row.sellerId, true,
                                                    row.logId);
                return;
            case Kind::byDocument:
                voidPayment->voidPixByCpf(row.document, row.typed, row.marketplaceId, row.sellerId);
                return;
        }
    };
    for (const auto& row : rows) {
        if (!row.refused) {
            continue;
        }
        SCOPED_TRACE(row.what);
        const std::string description = std::string(row.refused) + " " + row.reason;
        try {
            call(row);
            ADD_FAILURE() << "accepted";
        } catch (const platform::ErrorException& refused) {
            testing::expectIdRefusal(refused.error(), row.refused, row.shown, description);
            EXPECT_TRUE(log->hasMessage("Id invalid: " + description + " - " +
                                        refused.error().description()));
        }
        std::optional<platform::Error> error;
        EXPECT_FALSE(dispatch(row, error));
        ASSERT_TRUE(error);
        testing::expectIdRefusal(*error, row.refused, row.shown, description);
        for (const auto& raw : {row.marketplaceId, row.sellerId, row.transactionId, row.logId}) {
            if (!platform::Text::isValidUtf8(raw) || platform::Text::hasControlCharacter(raw) ||
                platform::Text::characterCount(raw) > 64) {
                EXPECT_FALSE(log->anyLineContains(raw));
                EXPECT_FALSE(standardOutput->anyLineContains(raw));
            }
        }
        // The secrets of a return by document, not even their first
        // characters, escaped or not.
        for (const auto& secret : {row.document, row.typed}) {
            const std::string clear = secret.substr(0, 5);
            for (const auto& message : log->messages()) {
                EXPECT_FALSE(testing::contains(message, clear)) << message;
            }
            EXPECT_FALSE(standardOutput->anyLineContains(clear)) << clear;
            EXPECT_FALSE(testing::contains(error->description(), clear)) << clear;
        }
    }
    // Nothing started: no outbox, no device, no session, no text.
    platform::RunLoop::main().runDue();
    EXPECT_FALSE(ConfirmationOutbox::shared().isTimerRunning());
    EXPECT_EQ(device->opens(), 0);
    EXPECT_EQ(sockets.count(), 0u);
    EXPECT_FALSE(voidPayment->conn());
    EXPECT_TRUE(display->shown().empty());
    EXPECT_TRUE(voidListener->calls().empty());
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), toBytes("earlier"));

    const std::string name = std::string(12, ' ') + "ACME-777";
    const std::string version = std::string(10, ' ') + "2.4.1";
    for (const auto& row : rows) {
        if (row.refused) {
            continue;
        }
        SCOPED_TRACE(row.what);
        const auto sent = sentBy([&](PeluTerminalVoidPayment&) {
            std::optional<platform::Error> error;
            EXPECT_TRUE(dispatch(row, error));
            EXPECT_FALSE(error);
        });
        ASSERT_TRUE(sent);
        const std::string ids = row.marketplaceId + row.sellerId;
        std::string expected;
        switch (row.kind) {
            case Kind::cardVoid:
                expected = "VOI" + *row.shown + "\x03" + ids + row.transactionId + name;
                break;
            case Kind::byId:
                expected = "VIX" + *row.shown + "\x01" + name + ids + std::string(33, ' ') +
                           row.transactionId + version + std::string(50 - row.logId.size(), ' ') +
                           row.logId;
                break;
            case Kind::byDocument:
                expected = "VIX" + *row.shown + "\x03" + name + ids + std::string(33, ' ') +
                           version +
                           std::string(20 - platform::Text::characterCount(row.document), ' ') +
                           row.document + row.typed;
                break;
        }
        EXPECT_EQ(toString(*sent), expected);
        EXPECT_EQ(std::to_string(sent->size() - 7 + 6), *row.shown);
    }
    // An accepted operation arms the outbox.
    EXPECT_TRUE(testing::pumpMainUntil(
        *clock, [] { return ConfirmationOutbox::shared().isTimerRunning(); }, 10s));
}

// A card void whose link drops after its opening message reconnects and
// sends its own frame again, not the message of the card charge that set
// up after it and so holds the retry buffer.
TEST_F(VoidPaymentTest, ReconnectResendsTheVoidsOwnFrame) {
    const auto watching = std::make_shared<PauseWatchingClock>();
    platform::Clock::setShared(watching);
    select();
    voidPayment->voidTransaction("t-void", "m", "s", "k");
    const auto voidLink = waitForOpening();
    ASSERT_TRUE(voidLink);
    const Bytes frame = voidLink->sent().front().bytes;
    payment->charge(10.0, PaymentType::option1, 1, "m", "s", "k");
    ASSERT_TRUE(sockets.waitForClients(2, 10s));
    ASSERT_TRUE(sockets.last()->waitForSent(1, 10s));
    const Bytes charge = sockets.last()->sent().front().bytes;
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), charge);

    // The link's worker reports the drop; it announces, reconnects, resends
    // and then pauses 1 s on the kit's clock.
    const int pausesBefore = watching->pauses();
    std::thread worker([&] { voidLink->drop(); });
    const bool resent = sockets.waitForClients(3, 10s) && sockets.last()->waitForSent(1, 10s);
    const bool paused = watching->waitForPause(pausesBefore, 10s);
    watching->advance(1s);
    worker.join();
    ASSERT_TRUE(resent);
    ASSERT_TRUE(paused);

    const auto again = sockets.last();
    EXPECT_EQ(again->url(), voidLink->url());
    ASSERT_EQ(again->sent().size(), 1u);
    EXPECT_EQ(again->sent().front().bytes, frame);
    EXPECT_NE(frame, charge);
    const auto announced = display->first("Reconectando 1");
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->code, 24);
}

// The checks of a PIX return, in their order: a refused input shows its
// text with code 34, and nothing else happens.
TEST_F(VoidPaymentTest, PixReturnChecks) {
    select();
    const std::string e2e = "E18236120202601011200s0aB3dEf";
    const struct {
        const char* name;
        Operation operation;
        const char* refusal;  // none: accepted
    } cases[] = {
        {"by id, empty typed", byId("t", e2e, ""),
         PeluTerminalVoidPayment::INVALID_TYPED_CHARS_TEXT},
        {"by id, the last six", byId("t", e2e, "aB3dEf"), nullptr},
        {"by id, another letter case", byId("t", e2e, "ab3def"),
         PeluTerminalVoidPayment::TYPED_CHARS_MISMATCH_TEXT},
        {"by id, five of the six", byId("t", e2e, "B3dEf"),
         PeluTerminalVoidPayment::TYPED_CHARS_MISMATCH_TEXT},
        {"by id, seven", byId("t", e2e, "0aB3dEf"),
         PeluTerminalVoidPayment::TYPED_CHARS_MISMATCH_TEXT},
        {"by id, a short id whole", byId("t", "E2E", "E2E"), nullptr},
        {"by id, a short id in part", byId("t", "E2E", "2E"),
         PeluTerminalVoidPayment::TYPED_CHARS_MISMATCH_TEXT},
        {"by id unchecked, empty typed", byId("t", e2e, "", false), nullptr},
        {"by id unchecked, other typed", byId("t", e2e, "zzzzzz", false), nullptr},
        {"document of 10", byDocument("1234567890", "aB3dEf"),
         PeluTerminalVoidPayment::INVALID_DOCUMENT_TEXT},
        {"document of 11", byDocument("12345678909", "aB3dEf"), nullptr},
        {"document of 14", byDocument("123.456.789-09", "x"), nullptr},
        {"document of 11 characters beyond ASCII", byDocument("ááááááááááá", "x"), nullptr},
        {"document of 15", byDocument("123456789012345", "aB3dEf"),
         PeluTerminalVoidPayment::INVALID_DOCUMENT_TEXT},
        {"document of 18", byDocument("12.345.678/0001-95", "aB3dEf"),
         PeluTerminalVoidPayment::INVALID_DOCUMENT_TEXT},
        {"bad document and empty typed", byDocument("123456789012", ""),
         PeluTerminalVoidPayment::INVALID_DOCUMENT_TEXT},
        {"document, empty typed", byDocument("12345678909", ""),
         PeluTerminalVoidPayment::INVALID_TYPED_CHARS_TEXT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.refusal) {
            EXPECT_TRUE(sentBy(c.operation));
            continue;
        }
        const auto previous = voidPayment->conn();
        const std::size_t links = sockets.count();
        const std::size_t shownBefore = display->shown().size();
        c.operation(*voidPayment);
        ASSERT_TRUE(display->waitForText(c.refusal));
        const auto shown = display->shown();
        ASSERT_EQ(shown.size(), shownBefore + 1);
        EXPECT_EQ(shown.back().text, c.refusal);
        EXPECT_EQ(shown.back().code, 34);
        EXPECT_EQ(sockets.count(), links);
        EXPECT_EQ(voidPayment->conn(), previous);
        display = std::make_shared<testing::RecordingDisplay>();
        voidPayment->setApplicationDisplayListener(display);
    }
    EXPECT_TRUE(voidListener->calls().empty());
    EXPECT_EQ(PeluTerminalVoidPayment().isValidCpfCnpj("12345678909"), true);
    EXPECT_EQ(PeluTerminalVoidPayment().isValidTypedChars(""), false);
}

// The return's set-up marks the session as a PIX return and hands it the
// document; the call's log line masks the personal values.
TEST_F(VoidPaymentTest, PixReturnSetUpAndItsLogLines) {
    select();
    const auto byDocumentFrame = sentBy(byDocument("39053344705", "aB3dEf"));
    ASSERT_TRUE(byDocumentFrame);
    const auto handler = voidPayment->conn()->getMessageHandler();
    EXPECT_TRUE(handler->getPixTransaction());
    EXPECT_FALSE(handler->getOperationInProgress());
    EXPECT_FALSE(voidPayment->connectBluetooth());
    const auto shown = display->first(kRequestingList);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->code, 32);
    EXPECT_NE(shown->thread, std::this_thread::get_id());
    EXPECT_TRUE(log->hasMessage(
        "VoidTransactionPixByCpf -> Cpfcnpj: *********** - TypedLastEndToEnd6Chars: ****** - "
        "MarketplaceId: m - SellerId: s"));
    EXPECT_TRUE(log->hasMessage("creating contract VIX v3"));
    EXPECT_TRUE(log->hasMessage("Command PIX: VIX (" + std::to_string(byDocumentFrame->size()) +
                                " bytes)"));

    ASSERT_TRUE(sentBy(byId("tr-1", "E1823612aB3dEf", "aB3dEf")));
    EXPECT_TRUE(display->first(kRequestingReturn));
    EXPECT_TRUE(log->hasMessage(
        "VoidTransactionPixById -> TransactionId: tr-1 EndToEnd: ************** - "
        "TypedLastEndToEnd6Chars: ****** - MarketplaceId: m - SellerId: s - ValidateDigits: "
        "true - logId: log-1"));
    EXPECT_TRUE(log->hasMessage("creating contract VIX v1"));
    for (const char* secret : {"39053344705", "aB3dEf", "E1823612"}) {
        EXPECT_FALSE(log->anyLineContains(secret)) << secret;
        EXPECT_FALSE(standardOutput->anyLineContains(secret)) << secret;
    }
    // The retry buffer is the card operations' and the PIX charge's.
    EXPECT_FALSE(PeluTerminalPayment::commandRetry());
}

// The object's fields and listeners are read and replaced from another
// thread while voids and returns set up on their own queues.
TEST_F(VoidPaymentTest, FieldsAreSafeAcrossThreads) {
    select();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            (void)voidPayment->conn();
            (void)voidPayment->connectBluetooth();
            (void)voidPayment->terminalVoidPaymentListener();
            voidPayment->setApplicationDisplayListener(display);
            voidPayment->setTerminalPaymentListener(voidListener);
            voidPayment->setExtraCardInformationListener(cardData);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 2; ++i) {
        voidPayment->voidTransaction("t" + std::to_string(i), "m", "s", "k");
        voidPayment->voidPixByTransactionId("p" + std::to_string(i), "E", "E", "m", "s", true, "l");
        voidPayment->voidPixByCpf("12345678909", "ABC123", "m", "s");
    }
    // The PIX returns open no pinpad session and each gets its link. A card
    // void gets its link, or NO_PINPAD_ERROR when the next void's pinpad
    // opening superseded its own before it opened (a guard of real time).
    const auto ended = [&] {
        return sockets.count() + voidListener->count("voidTransactionFailed");
    };
    testing::pollUntil([&] { return ended() >= 6; });
    ASSERT_EQ(ended(), 6u);
    ASSERT_GE(sockets.count(), 5u) << "the PIX returns and the last void open";
    for (const auto& call : voidListener->calls()) {
        EXPECT_EQ(call.value, PeluTerminalPayment::NO_PINPAD_ERROR) << call.name;
    }
    // Each operation replaces the one before: a replaced session's link is
    // closed, sent to or not.
    for (const auto& link : sockets.clients()) {
        EXPECT_TRUE(link->waitForSentOrClose(1, 10s));
    }
    stop = true;
    reader.join();
}

}  // namespace
}  // namespace morvane
