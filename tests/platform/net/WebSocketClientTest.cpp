#include "morvane/platform/net/WebSocketClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/FakeWebSocketClient.h"
#include "morvane/platform/net/TlsSettings.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "platform/net/NetworkTestSupport.h"
#include "platform/runloop/HostPump.h"
#include "test_server/TestServer.h"

using namespace std::chrono_literals;
using morvane::Bytes;
using morvane::toBytes;
using morvane::platform::Error;
using morvane::platform::RunLoop;
using morvane::platform::TlsSettings;
using morvane::platform::WebSocketClient;
using morvane::tools::FakeWebSocketClient;
using morvane::tools::FakeWebSocketFactory;
using morvane::tools::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

namespace {

constexpr auto kGuard = 10s;  // real-time guard against a hang, never reached when all is well

using Clock = std::chrono::steady_clock;

// Everything one connection reported, with the thread each event came on.
class Events {
  public:
    struct Close {
        int code = 0;
        std::string reason;
        bool clean = false;
        bool onMain = false;
    };
    struct Failure {
        std::string description;
        bool onMain = true;
        std::thread::id thread;
        Clock::time_point at;
    };
    struct Message {
        Bytes payload;
        bool binary = false;
        bool onMain = false;
    };

    WebSocketClient::Handlers handlers() {
        WebSocketClient::Handlers h;
        h.onOpen = [this] { add("open", [&] { openedOnMain_ = RunLoop::isMainThread(); }); };
        h.onMessage = [this](const Bytes& payload, bool binary) {
            add("message", [&] {
                messages_.push_back({payload, binary, RunLoop::isMainThread()});
            });
        };
        h.onError = [this](const Error& error) {
            if (blockErrors_) {
                blockErrors_();
            }
            add("error", [&] {
                errors_.push_back({error.description(), RunLoop::isMainThread(),
                                   std::this_thread::get_id(), Clock::now()});
            });
        };
        h.onClose = [this](int code, const std::string& reason, bool clean) {
            add("close", [&] { close_ = Close{code, reason, clean, RunLoop::isMainThread()}; });
        };
        h.onEnd = [this](int code, const std::string&, bool, const std::optional<Error>&) {
            add("end", [&] {
                endCode_ = code;
                endedOnMain_ = RunLoop::isMainThread();
            });
        };
        return h;
    }

    // Runs the main loop until `pred` holds (for the events it reads).
    bool pumpUntil(const std::function<bool(const Events&)>& pred) {
        return RunLoop::main().runUntil(
            [&] {
                std::lock_guard lock(mutex_);
                return pred(*this);
            },
            kGuard);
    }
    bool pumpUntilEnded() {
        return pumpUntil([](const Events& e) { return e.endCode_.has_value(); });
    }
    bool pumpUntilOpen() {
        return pumpUntil([](const Events& e) { return e.hasEvent("open"); });
    }

    // Waits, without running the main loop, until the event `name` came
    // (one that the worker delivers itself).
    bool waitFor(const std::string& name, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return added_.wait_for(lock, timeout, [&] { return hasEvent(name); });
    }

    // Hands every error event to `block` first (on the thread it comes on).
    void blockErrorsWith(std::function<void()> block) { blockErrors_ = std::move(block); }

    // Unlocked: for the predicates of pumpUntil, which run under the lock.
    bool hasEvent(const std::string& name) const {
        return std::find(order_.begin(), order_.end(), name) != order_.end();
    }
    std::size_t messageCount() const { return messages_.size(); }
    bool sawEvent(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return hasEvent(name);
    }

    // Read after the connection ended (its worker no longer writes).
    std::vector<std::string> order() const { return locked(order_); }
    std::vector<Message> messages() const { return locked(messages_); }
    std::vector<Failure> errors() const { return locked(errors_); }
    std::optional<Close> close() const { return locked(close_); }
    std::optional<int> endCode() const { return locked(endCode_); }
    bool openedOnMain() const { return locked(openedOnMain_); }
    bool endedOnMain() const { return locked(endedOnMain_); }

  private:
    template <typename T>
    T locked(const T& value) const {
        std::lock_guard lock(mutex_);
        return value;
    }
    void add(const std::string& name, const std::function<void()>& update) {
        {
            std::lock_guard lock(mutex_);
            order_.push_back(name);
            update();
        }
        added_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable added_;
    std::function<void()> blockErrors_;
    std::vector<std::string> order_;
    std::vector<Message> messages_;
    std::vector<Failure> errors_;
    std::optional<Close> close_;
    std::optional<int> endCode_;
    bool openedOnMain_ = false;
    bool endedOnMain_ = false;
};

std::vector<TestServer::Message> serverMessages(const TestServer::Connection& connection) {
    return connection.messages();
}

TestServer::Message binary(const std::string& text) {
    return {true, toBytes(text)};
}

TestServer::Message text(const std::string& text) {
    return {false, toBytes(text)};
}

// Handlers that record the events and answer each server message with
// "reply to <message>" through `client`.
WebSocketClient::Handlers replying(Events& events, std::shared_ptr<WebSocketClient>& client) {
    auto handlers = events.handlers();
    handlers.onMessage = [&client, record = handlers.onMessage](const Bytes& payload, bool binary) {
        record(payload, binary);
        client->sendBinary(toBytes("reply to " + morvane::toString(payload)));
    };
    return handlers;
}

class WebSocketClientTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Nothing the test started runs on (its server has gone by now).
        EXPECT_TRUE(morvane::testing::runUntilNetworkIdle()) << "network operations still running";
        TlsSettings::setExtraCaFile("");
    }

    // Starts a server and trusts its test CA.
    std::unique_ptr<TestServer> startServer(TestServer::Options options = {}) {
        auto server = std::make_unique<TestServer>(options);
        TlsSettings::setExtraCaFile(server->caFile());
        return server;
    }
};

TEST_F(WebSocketClientTest, MessagesSentBeforeTheHandshakeGoOutFirstInOrderAndOnce) {
    auto server = startServer();
    Events events;
    auto client = WebSocketClient::create(server->wssUrl("/ios/ABC/PAX-1%2F2", "localhost"),
                                          events.handlers());
    client->open();
    client->sendBinary(toBytes("CHR0001"));
    client->sendText("second");
    client->open();  // no effect while connecting

    ASSERT_TRUE(events.pumpUntilOpen());
    EXPECT_TRUE(events.openedOnMain());
    auto connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->path(), "/ios/ABC/PAX-1%2F2");
    // The handshake's own fields and nothing else: no User-Agent.
    std::vector<std::string> names;
    for (const auto& [name, value] : connection->upgradeRequest().headers) {
        names.push_back(name);
    }
    EXPECT_THAT(names, UnorderedElementsAre("Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                            "Sec-WebSocket-Version"));
    client->sendBinary(toBytes("after open"));
    ASSERT_TRUE(connection->waitForMessages(3, kGuard));

    client->close(1000, "Normal Closure");
    ASSERT_TRUE(events.pumpUntilEnded());
    EXPECT_THAT(serverMessages(*connection),
                ElementsAre(binary("CHR0001"), text("second"), binary("after open")));
    EXPECT_EQ(server->nextConnection(0ms), nullptr);
}

TEST_F(WebSocketClientTest, CloseReachesTheServerAndLaterSendsAreDropped) {
    auto server = startServer();
    Events events;
    auto client = WebSocketClient::create(server->wssUrl("/ios/x"), events.handlers());
    ASSERT_TRUE(events.pumpUntilOpen());
    auto connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);

    client->sendBinary(toBytes("last"));
    client->close(1000, "Normal Closure");
    client->sendBinary(toBytes("dropped"));
    client->sendText("dropped too");

    ASSERT_TRUE(events.pumpUntilEnded());
    EXPECT_EQ(connection->waitForClose(kGuard), 1000);
    ASSERT_TRUE(connection->waitForEnd(kGuard));
    EXPECT_THAT(serverMessages(*connection), ElementsAre(binary("last")));
    ASSERT_TRUE(events.close());
    EXPECT_EQ(events.close()->code, 1000);
    EXPECT_TRUE(events.close()->clean);
    EXPECT_TRUE(events.close()->onMain);
    EXPECT_TRUE(events.errors().empty());
    EXPECT_THAT(events.order(), ElementsAre("open", "close", "end"));

    client->sendBinary(toBytes("after the end"));  // dropped without an error
    client->close(1000, "again");
}

TEST_F(WebSocketClientTest, AnUnansweredCloseEndsWithTheKitsCodeAndNoError) {
    auto server = startServer();
    Events events;
    WebSocketClient::Options options;
    options.requestTimeout = 200ms;
    auto client = WebSocketClient::create(server->wssUrl("/ios/x"), events.handlers(), options);
    ASSERT_TRUE(events.pumpUntilOpen());
    auto connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);
    connection->stopReading();
    client->sendBinary(toBytes("last"));
    ASSERT_TRUE(connection->waitForMessages(1, kGuard));

    client->close(1000, "Normal Closure");

    ASSERT_TRUE(events.pumpUntilEnded());
    EXPECT_TRUE(events.errors().empty());
    ASSERT_TRUE(events.close());
    EXPECT_EQ(events.close()->code, 1000);
    EXPECT_EQ(events.close()->reason, "Normal Closure");
    EXPECT_FALSE(events.close()->clean);
    EXPECT_EQ(connection->waitForClose(0ms), std::nullopt);
}

TEST_F(WebSocketClientTest, ServerMessagesReachTheMainLoopInOrder) {
    auto server = startServer();
    Events events;
    auto client = WebSocketClient::create(server->wssUrl("/ios/x"), events.handlers());
    auto connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);
    for (int i = 1; i <= 5; ++i) {
        connection->sendBinary(toBytes("OPN00" + std::to_string(i)));
    }
    connection->sendBinary({});
    connection->sendText("a text message");

    ASSERT_TRUE(events.pumpUntil([](const Events& e) { return e.messageCount() == 7; }));
    const auto messages = events.messages();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(messages[i].payload, toBytes("OPN00" + std::to_string(i + 1)));
        EXPECT_TRUE(messages[i].binary);
        EXPECT_TRUE(messages[i].onMain);
    }
    EXPECT_TRUE(messages[5].payload.empty());
    EXPECT_EQ(messages[6].payload, toBytes("a text message"));
    EXPECT_FALSE(messages[6].binary);
    EXPECT_EQ(events.order().front(), "open");

    client->close(1000, "Normal Closure");
    ASSERT_TRUE(events.pumpUntilEnded());
}

// The relay's pattern: each message handler replies at once, and the last
// one also closes; the replies keep their order, the close comes after them,
// and a send after the close is dropped.
TEST_F(WebSocketClientTest, RepliesAndACloseFromMessageHandlersGoOutInOrder) {
    auto server = startServer();
    Events events;
    std::shared_ptr<WebSocketClient> client;
    auto handlers = events.handlers();
    const auto record = handlers.onMessage;
    handlers.onMessage = [&client, record](const Bytes& payload, bool binary) {
        record(payload, binary);
        const std::string text = morvane::toString(payload);
        client->sendBinary(toBytes("reply to " + text));
        if (text == "END") {
            client->sendText("last");
            client->close(1000, "Normal Closure");
            client->sendBinary(toBytes("dropped"));
        }
    };
    client = WebSocketClient::create(server->wssUrl("/ios/x"), handlers);
    auto connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);
    for (const char* message : {"GIN001", "GIN002", "GIN003"}) {
        connection->sendBinary(toBytes(message));
    }
    ASSERT_TRUE(events.pumpUntil([](const Events& e) { return e.messageCount() == 3; }));
    connection->sendBinary(toBytes("END"));

    ASSERT_TRUE(events.pumpUntilEnded());
    EXPECT_EQ(connection->waitForClose(kGuard), 1000);
    EXPECT_THAT(serverMessages(*connection),
                ElementsAre(binary("reply to GIN001"), binary("reply to GIN002"),
                            binary("reply to GIN003"), binary("reply to END"), text("last")));
    EXPECT_TRUE(events.errors().empty());
    client.reset();
}

// The worker waits for each message handler, so the handler's own thread
// writes its reply: the server has it before the handler returns. Later
// sends keep the order of the calls, whichever thread writes them.
TEST_F(WebSocketClientTest, AMessageHandlersReplyGoesOutBeforeTheHandlerReturns) {
    auto server = startServer();
    Events events;
    std::shared_ptr<WebSocketClient> client;
    std::shared_ptr<TestServer::Connection> connection;
    bool replyInBeforeReturn = false;
    auto handlers = events.handlers();
    const auto record = handlers.onMessage;
    handlers.onMessage = [&](const Bytes& payload, bool binary) {
        client->sendBinary(toBytes("reply"));
        replyInBeforeReturn = connection->waitForMessages(1, kGuard);
        std::thread([&] { client->sendBinary(toBytes("from another thread")); }).join();
        client->sendBinary(toBytes("second reply"));
        record(payload, binary);
    };
    client = WebSocketClient::create(server->wssUrl("/ios/x"), handlers);
    connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);
    connection->sendBinary(toBytes("GIN001"));
    ASSERT_TRUE(events.pumpUntil([](const Events& e) { return e.messageCount() == 1; }));
    EXPECT_TRUE(replyInBeforeReturn);
    ASSERT_TRUE(connection->waitForMessages(3, kGuard));
    EXPECT_THAT(
        serverMessages(*connection),
        ElementsAre(binary("reply"), binary("from another thread"), binary("second reply")));
    client->close(1000, "Normal Closure");
    ASSERT_TRUE(events.pumpUntilEnded());
}

// Sends made on the main thread between the server's messages (from a task
// or a timer of the main loop, not from a message handler) go out at once
// and keep the order of the calls with sends from other threads and with
// the handlers' replies.
TEST_F(WebSocketClientTest, SendsOfMainLoopTasksKeepTheirOrderWithOtherSends) {
    auto server = startServer();
    Events events;
    std::shared_ptr<WebSocketClient> client;
    client = WebSocketClient::create(server->wssUrl("/ios/x"), replying(events, client));
    auto connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);
    connection->sendBinary(toBytes("GIN001"));
    ASSERT_TRUE(events.pumpUntil([](const Events& e) { return e.messageCount() == 1; }));
    ASSERT_TRUE(connection->waitForMessages(1, kGuard));

    bool firstInBeforeNextSend = false;
    bool tasksDone = false;
    RunLoop::main().post([&] {
        client->sendBinary(toBytes("task 1"));
        firstInBeforeNextSend = connection->waitForMessages(2, kGuard);
        std::thread([&] { client->sendBinary(toBytes("from another thread")); }).join();
        client->sendText("task 2");
    });
    RunLoop::main().post([&] {
        client->sendBinary(toBytes("task 3"));
        tasksDone = true;
    });
    ASSERT_TRUE(events.pumpUntil([&](const Events&) { return tasksDone; }));
    connection->sendBinary(toBytes("GIN002"));
    ASSERT_TRUE(events.pumpUntil([](const Events& e) { return e.messageCount() == 2; }));
    ASSERT_TRUE(connection->waitForMessages(6, kGuard));

    EXPECT_TRUE(firstInBeforeNextSend);
    EXPECT_THAT(
        serverMessages(*connection),
        ElementsAre(binary("reply to GIN001"), binary("task 1"), binary("from another thread"),
                    text("task 2"), binary("task 3"), binary("reply to GIN002")));
    EXPECT_TRUE(events.messages()[1].onMain);
    client->close(1000, "Normal Closure");
    ASSERT_TRUE(events.pumpUntilEnded());
    EXPECT_TRUE(events.errors().empty());
}

TEST_F(WebSocketClientTest, ADroppedLinkGivesTheErrorOnTheWorkerThenClose1006OnTheMainThread) {
    auto server = startServer();
    Events events;
    auto client = WebSocketClient::create(server->wssUrl("/ios/x"), events.handlers());
    ASSERT_TRUE(events.pumpUntilOpen());
    auto connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);

    connection->drop();
    ASSERT_TRUE(events.pumpUntilEnded());
    EXPECT_THAT(events.order(), ElementsAre("open", "error", "close", "end"));
    ASSERT_EQ(events.errors().size(), 1u);
    const auto error = events.errors()[0];
    EXPECT_THAT(error.description, HasSubstr("Network"));
    EXPECT_FALSE(error.onMain);
    EXPECT_NE(error.thread, std::this_thread::get_id());
    ASSERT_TRUE(events.close());
    EXPECT_EQ(events.close()->code, 1006);
    EXPECT_FALSE(events.close()->clean);
    EXPECT_TRUE(events.close()->onMain);
    EXPECT_EQ(events.endCode(), 1006);
    EXPECT_TRUE(events.endedOnMain());
}

// A send the server does not take keeps its write in flight: the server's
// messages meanwhile still reach the main loop, in order, and the handler's
// replies queue behind the write.
TEST_F(WebSocketClientTest, ServerMessagesArriveWhileALongSendIsInFlight) {
    auto server = startServer();
    Events events;
    std::shared_ptr<WebSocketClient> client;
    client = WebSocketClient::create(server->wssUrl("/ios/x"), replying(events, client));
    ASSERT_TRUE(events.pumpUntilOpen());
    auto connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);
    // The server takes the message it awaits now and no further one: the
    // long send is never read (else its read would fail the link with 1009
    // once it had taken the server's largest message).
    connection->stopReading();
    client->sendBinary(toBytes("last read"));
    ASSERT_TRUE(connection->waitForMessages(1, kGuard));
    // Far more than the socket buffers of both sides hold.
    client->sendBinary(Bytes(32 * 1024 * 1024, 0x55));

    for (const char* message : {"GIN001", "GIN002"}) {
        connection->sendBinary(toBytes(message));
    }
    ASSERT_TRUE(events.pumpUntil([](const Events& e) { return e.messageCount() == 2; }));
    const auto messages = events.messages();
    EXPECT_EQ(messages[0].payload, toBytes("GIN001"));
    EXPECT_EQ(messages[1].payload, toBytes("GIN002"));
    EXPECT_TRUE(messages[0].onMain);
    EXPECT_TRUE(messages[1].onMain);

    connection->drop();
    ASSERT_TRUE(events.pumpUntilEnded());
    EXPECT_THAT(events.order(), ElementsAre("open", "message", "message", "error", "close", "end"));
    EXPECT_EQ(events.close()->code, 1006);
    client.reset();
}

// The server ends the link while a message handler runs on the main loop:
// the link still ends as it would between messages.
struct EndDuringHandler {
    const char* name;
    std::function<void(TestServer::Connection&)> end;
    std::vector<std::string> order;
    int code;
    bool clean;
    // The handler returns once the server's side has ended (a closing
    // handshake waits for this side's answer: not for a close).
    bool awaitEnd;
};

void PrintTo(const EndDuringHandler& p, std::ostream* os) {
    *os << p.name;
}

class WebSocketEndDuringHandlerTest : public WebSocketClientTest,
                                      public ::testing::WithParamInterface<EndDuringHandler> {};

TEST_P(WebSocketEndDuringHandlerTest, EndsAsBetweenMessages) {
    const auto& param = GetParam();
    auto server = startServer();
    Events events;
    std::shared_ptr<TestServer::Connection> connection;
    auto handlers = events.handlers();
    const auto record = handlers.onMessage;
    handlers.onMessage = [&](const Bytes& payload, bool binary) {
        record(payload, binary);
        param.end(*connection);
        if (param.awaitEnd) {
            // The worker notices the end while the main loop is still inside
            // its read.
            ASSERT_TRUE(connection->waitForEnd(kGuard));
        }
    };
    auto client = WebSocketClient::create(server->wssUrl("/ios/x"), handlers);
    ASSERT_TRUE(events.pumpUntilOpen());
    connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);
    connection->sendBinary(toBytes("GIN001"));

    ASSERT_TRUE(events.pumpUntilEnded());
    EXPECT_EQ(events.order(), param.order);
    ASSERT_TRUE(events.close());
    EXPECT_EQ(events.close()->code, param.code);
    EXPECT_EQ(events.close()->clean, param.clean);
    EXPECT_TRUE(events.close()->onMain);
    for (const auto& error : events.errors()) {
        EXPECT_FALSE(error.onMain);
        EXPECT_THAT(error.description, HasSubstr("Network"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WebSocketEndDuringHandlerTest,
    ::testing::Values(EndDuringHandler{"Dropped",
                                       [](TestServer::Connection& c) { c.drop(); },
                                       {"open", "message", "error", "close", "end"},
                                       1006,
                                       false,
                                       true},
                      EndDuringHandler{"Closed",
                                       [](TestServer::Connection& c) { c.closeWith(4000, "bye"); },
                                       {"open", "message", "close", "end"},
                                       4000,
                                       true,
                                       false}),
    [](const auto& info) { return std::string(info.param.name); });

// How the server can end an open connection, the close the client reports,
// and the code of the close frame the client sends back.
struct ServerEnding {
    const char* name;
    std::function<void(TestServer::Connection&)> end;
    int code;
    const char* reason;
    bool clean;
    int serverSees;
    std::size_t maxMessageSize = 4 * 1024 * 1024;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ServerEnding& p, std::ostream* os) {
    *os << p.name;
}

class WebSocketServerEndingTest : public WebSocketClientTest,
                                  public ::testing::WithParamInterface<ServerEnding> {};

TEST_P(WebSocketServerEndingTest, ReportsTheCloseWithoutANetworkError) {
    const ServerEnding& p = GetParam();
    auto server = startServer();
    Events events;
    WebSocketClient::Options options;
    options.maxMessageSize = p.maxMessageSize;
    auto client = WebSocketClient::create(server->wssUrl("/ios/x"), events.handlers(), options);
    auto connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);
    connection->sendBinary(toBytes("before"));
    p.end(*connection);

    ASSERT_TRUE(events.pumpUntilEnded());
    ASSERT_TRUE(events.close());
    EXPECT_EQ(events.close()->code, p.code);
    EXPECT_EQ(events.close()->reason, p.reason);
    EXPECT_EQ(events.close()->clean, p.clean);
    for (const auto& error : events.errors()) {
        ADD_FAILURE() << "unexpected error event: " << error.description;
    }
    ASSERT_EQ(events.messages().size(), 1u);
    EXPECT_EQ(events.messages()[0].payload, toBytes("before"));
    EXPECT_EQ(events.endCode(), p.code);
    EXPECT_EQ(connection->waitForClose(kGuard), p.serverSees);
}

void closeWith4000(TestServer::Connection& c) {
    c.closeWith(4000, "bye");
}
void closeWithoutCode(TestServer::Connection& c) {
    c.sendRaw({0x88, 0x00});  // a close frame with an empty payload
}
void setReservedBits(TestServer::Connection& c) {
    c.sendRaw({0xF2, 0x00});  // a binary frame with RSV1-3 set
}
void sendInvalidUtf8Text(TestServer::Connection& c) {
    c.sendText("\xC3\x28");
}
void sendSeventeenBytes(TestServer::Connection& c) {
    c.sendBinary(Bytes(17, 'x'));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, WebSocketServerEndingTest,
    ::testing::Values(
        ServerEnding{"CloseWithCodeAndReason", closeWith4000, 4000, "bye", true, 4000},
        ServerEnding{"CloseWithoutCode", closeWithoutCode, 1005, "", true, 1000},
        ServerEnding{"ReservedBitsAreAProtocolError", setReservedBits, 1002, "", false, 1002},
        ServerEnding{"InvalidUtf8InATextMessage", sendInvalidUtf8Text, 1007, "", false, 1007},
        ServerEnding{"MessageOverTheSizeCap", sendSeventeenBytes, 1009, "", false, 1009, 16}),
    [](const auto& info) { return std::string(info.param.name); });

// Opening attempts that fail before the connection is open.
struct FailedOpen {
    const char* name;
    TestServer::Options server;
    bool trustTestCa = true;
    const char* host = "127.0.0.1";
    bool network = true;  // the error's text contains "Network"
    bool reachesTls = false;
    std::size_t upgrades = 0;
    const char* detail = "";
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FailedOpen& p, std::ostream* os) {
    *os << p.name;
}

class WebSocketFailedOpenTest : public WebSocketClientTest,
                                public ::testing::WithParamInterface<FailedOpen> {};

TEST_P(WebSocketFailedOpenTest, ReportsOneErrorOnTheWorkerAndSendsNothing) {
    const FailedOpen& p = GetParam();
    auto server = startServer(p.server);
    if (!p.trustTestCa) {
        TlsSettings::setExtraCaFile("");
    }
    Events events;
    WebSocketClient::Options options;
    options.openTimeout = 300ms;
    auto client =
        WebSocketClient::create(server->wssUrl("/ios/x", p.host), events.handlers(), options);
    client->sendBinary(toBytes("must not arrive"));

    ASSERT_TRUE(events.pumpUntilEnded());
    EXPECT_THAT(events.order(), ElementsAre("error", "end"));
    ASSERT_EQ(events.errors().size(), 1u);
    const auto error = events.errors()[0];
    if (p.network) {
        EXPECT_THAT(error.description, HasSubstr("Network"));
    } else {
        EXPECT_THAT(error.description, Not(HasSubstr("Network")));
    }
    EXPECT_THAT(error.description, HasSubstr(p.detail));
    EXPECT_FALSE(error.onMain);
    EXPECT_EQ(events.endCode(), 1006);
    EXPECT_EQ(server->upgradeRequests(), p.upgrades);
    if (!p.reachesTls) {
        EXPECT_EQ(server->tlsSessions(), 0u);
    }
    EXPECT_EQ(server->nextConnection(0ms), nullptr);
}

TestServer::Options withCertificate(TestServer::Certificate certificate) {
    TestServer::Options options;
    options.certificate = certificate;
    return options;
}

TestServer::Options withHandshake(TestServer::Handshake handshake) {
    TestServer::Options options;
    options.handshake = handshake;
    return options;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, WebSocketFailedOpenTest,
    ::testing::Values(
        FailedOpen{"WrongHostByName", withCertificate(TestServer::Certificate::WrongHost), true,
                   "localhost", true, false, 0, "hostname mismatch"},
        FailedOpen{"CommonNameOnly", withCertificate(TestServer::Certificate::CommonNameOnly), true,
                   "localhost", true, false, 0, "hostname mismatch"},
        FailedOpen{"WrongHostByAddress", withCertificate(TestServer::Certificate::WrongHost), true,
                   "127.0.0.1", true, false, 0, "IP address mismatch"},
        FailedOpen{"UnknownCa", withCertificate(TestServer::Certificate::UnknownCa), true,
                   "localhost", true, false, 0, "certificate verify failed"},
        FailedOpen{"TestCaNotTrusted",
                   {},
                   false,
                   "localhost",
                   true,
                   false,
                   0,
                   "certificate verify failed"},
        FailedOpen{"HandshakeRefused", withHandshake({0ms, false, 403}), true, "127.0.0.1", false,
                   true, 1, "Handshake refused with status 403"},
        FailedOpen{"HandshakeNotAnswered", withHandshake({30s, false, 0}), true, "127.0.0.1", true,
                   true, 1, "did not open within 300 ms"},
        FailedOpen{"HandshakeHeld", withHandshake({0ms, true, 0}), true, "localhost", true, true, 1,
                   "did not open within"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketClientTest, RejectsUrlsThatAreNotWssWithoutANetworkError) {
    for (const char* url : {"ws://127.0.0.1:1/ios/x", "https://127.0.0.1:1/", "wss://",
                            "wss://u@h/", "wss://host:99999/", "wss://host/a b", "not a url"}) {
        SCOPED_TRACE(url);
        Events events;
        auto client = WebSocketClient::create(url, events.handlers());
        ASSERT_TRUE(events.pumpUntilEnded());
        ASSERT_EQ(events.errors().size(), 1u);
        EXPECT_THAT(events.errors()[0].description, Not(HasSubstr("Network")));
        EXPECT_FALSE(events.errors()[0].onMain);
    }
}

TEST_F(WebSocketClientTest, AConnectFailureIsANetworkErrorNamingTheHostAndPortAlone) {
    std::uint16_t port = 0;
    {
        TestServer gone;
        port = gone.port();
    }
    Events events;
    const std::string hostAndPort = "127.0.0.1:" + std::to_string(port);
    auto client = WebSocketClient::create("wss://" + hostAndPort + "/ios/x?token=tk_secret_0001",
                                          events.handlers());
    ASSERT_TRUE(events.pumpUntilEnded());
    ASSERT_EQ(events.errors().size(), 1u);
    const std::string description = events.errors()[0].description;
    EXPECT_THAT(description, HasSubstr("Network"));
    EXPECT_THAT(description, HasSubstr("cannot connect to " + hostAndPort + ": "));
    EXPECT_THAT(description, Not(HasSubstr("tk_secret_0001")));
    EXPECT_THAT(description, Not(HasSubstr("/ios/x")));
    EXPECT_FALSE(events.close());
}

TEST_F(WebSocketClientTest, TheConnectionLivesOnWhenItsLastReferenceGoes) {
    auto server = startServer();
    Events events;
    WebSocketClient::create(server->wssUrl("/ios/x"), events.handlers())
        ->sendBinary(toBytes("fire and forget"));
    ASSERT_TRUE(events.pumpUntilOpen());
    auto connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->waitForMessages(1, kGuard));
    connection->sendBinary(toBytes("still there"));
    ASSERT_TRUE(events.pumpUntil([](const Events& e) { return e.messageCount() == 1; }));
    connection->closeWith(1000);
    ASSERT_TRUE(events.pumpUntilEnded());
    ASSERT_TRUE(events.close());
    EXPECT_EQ(events.close()->code, 1000);
}

TEST_F(WebSocketClientTest, AnErrorHandlerThatBlocksDoesNotStallAnotherLink) {
    auto server = startServer();
    std::mutex mutex;
    std::condition_variable cv;
    bool blocked = false;
    bool release = false;
    Events stalled;
    stalled.blockErrorsWith([&] {
        std::unique_lock lock(mutex);
        blocked = true;
        cv.notify_all();
        cv.wait_for(lock, kGuard, [&] { return release; });
    });
    Events other;
    auto first = WebSocketClient::create(server->wssUrl("/ios/first"), stalled.handlers());
    auto firstConnection = server->nextConnection(kGuard);
    auto second = WebSocketClient::create(server->wssUrl("/ios/second"), other.handlers());
    auto secondConnection = server->nextConnection(kGuard);
    ASSERT_NE(firstConnection, nullptr);
    ASSERT_NE(secondConnection, nullptr);
    ASSERT_TRUE(stalled.pumpUntilOpen());

    firstConnection->drop();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, kGuard, [&] { return blocked; }));
    }
    secondConnection->sendBinary(toBytes("meanwhile"));
    EXPECT_TRUE(other.pumpUntil([](const Events& e) { return e.messageCount() == 1; }));
    second->sendBinary(toBytes("answer"));
    EXPECT_TRUE(secondConnection->waitForMessages(1, kGuard));
    EXPECT_FALSE(stalled.sawEvent("close"));

    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(stalled.pumpUntilEnded());
    EXPECT_EQ(stalled.close()->code, 1006);
    second->close(1000, "Normal Closure");
    ASSERT_TRUE(other.pumpUntilEnded());
}

// The client's end of its link to `server` (the socket whose peer is the
// server's port), or -1.
int clientSocketOf(const TestServer& server) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == server.port()) {
            return fd;
        }
    }
    return -1;
}

// True while the main loop's descriptor (an epoll descriptor) holds `fd`.
bool mainLoopWatches(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(RunLoop::main().wakeFd()));
    std::string line;
    while (std::getline(info, line)) {
        int watched = -1;
        if (std::sscanf(line.c_str(), "tfd: %d", &watched) == 1 && watched == fd) {
            return true;
        }
    }
    return false;
}

// How the server's first message comes to be read on the main thread.
struct NestedPump {
    const char* name;
    std::function<void(TestServer::Connection&, WebSocketClient&, int socket)> sendFirst;
};

void PrintTo(const NestedPump& p, std::ostream* os) {
    *os << p.name;
}

class WebSocketNestedPumpTest : public WebSocketClientTest,
                                public ::testing::WithParamInterface<NestedPump> {};

// A host that runs a loop of its own inside a message handler (a modal dialog
// for typed card data, pumping the main loop on its descriptor) waits there
// while nothing is due, also when the server's next message has come in
// meanwhile: that message is read once the handler has returned. Spinning,
// the pump would find the main loop's descriptor readable at once, time after
// time, with nothing for runDue() to do.
TEST_P(WebSocketNestedPumpTest, WaitsWhileTheNextMessageWaitsOnTheSocket) {
    constexpr auto kNestedWait = 200ms;  // a real wait, which must run out
    auto server = startServer();
    Events events;
    std::shared_ptr<TestServer::Connection> connection;
    int socket = -1;
    std::optional<morvane::testing::HostPumpReport> nested;
    auto handlers = events.handlers();
    const auto record = handlers.onMessage;
    handlers.onMessage = [&](const Bytes& payload, bool binary) {
        record(payload, binary);
        if (morvane::toString(payload) != "FIRST") {
            return;
        }
        connection->sendBinary(toBytes("SECOND"));
        pollfd input{socket, POLLIN, 0};
        ASSERT_EQ(::poll(&input, 1, static_cast<int>(kGuard / 1ms)), 1);  // SECOND has come in
        nested = morvane::testing::pumpLikeAHost(RunLoop::main(), kNestedWait);
    };
    auto client = WebSocketClient::create(server->wssUrl("/ios/x"), handlers);
    ASSERT_TRUE(events.pumpUntilOpen());
    connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);
    socket = clientSocketOf(*server);
    ASSERT_GE(socket, 0);
    // The main loop drives the open, idle link: it watches the socket.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return mainLoopWatches(socket); }, kGuard));

    GetParam().sendFirst(*connection, *client, socket);
    ASSERT_TRUE(events.pumpUntil([](const Events& e) { return e.messageCount() == 2; }));
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->lastPoll, 0);  // ran out: the descriptor stayed unreadable
    EXPECT_LE(nested->runDueCalls, 3);
    EXPECT_LT(nested->cpu, kNestedWait / 4);
    const auto messages = events.messages();
    EXPECT_EQ(messages[0].payload, toBytes("FIRST"));
    EXPECT_EQ(messages[1].payload, toBytes("SECOND"));

    client->close(1000, "Normal Closure");
    ASSERT_TRUE(events.pumpUntilEnded());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, WebSocketNestedPumpTest,
    ::testing::Values(
        NestedPump{"ByTheSocketsWatch", [](TestServer::Connection& c, WebSocketClient&,
                                           int) { c.sendBinary(toBytes("FIRST")); }},
        // A send of a main-loop task brings a poll of its own, posted; the
        // server's message comes in after the poll of the pass that runs it,
        // so that this poll reads it rather than the socket's watch.
        NestedPump{"ByAPollThatASendBetweenPollsBrings",
                   [](TestServer::Connection& c, WebSocketClient& client, int socket) {
                       RunLoop::main().post([&c, &client, socket] {
                           RunLoop::main().post([&c, socket] {
                               c.sendBinary(toBytes("FIRST"));
                               pollfd input{socket, POLLIN, 0};
                               EXPECT_EQ(::poll(&input, 1, static_cast<int>(kGuard / 1ms)), 1);
                           });
                           client.sendBinary(toBytes("ping"));
                       });
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the main loop in short slices until `pred` holds: for conditions
// that change on other threads without waking the loop.
bool pumpInSlicesUntil(const std::function<bool()>& pred) {
    const auto end = Clock::now() + kGuard;
    while (!pred() && Clock::now() < end) {
        RunLoop::main().runUntil(pred, 10ms);
    }
    return pred();
}

// How the client waits on a server that takes nothing in any more, and so
// answers no ping.
struct QuietServer {
    const char* name;
    // The idle link is lent to the main loop; else a send that the server
    // never takes keeps its write in flight, and the worker reads.
    bool mainLoopReads;
    // The main loop runs meanwhile; else only the worker does until the
    // error event.
    bool mainLoopRuns;
};

void PrintTo(const QuietServer& p, std::ostream* os) {
    *os << p.name;
}

class WebSocketQuietServerTest : public WebSocketClientTest,
                                 public ::testing::WithParamInterface<QuietServer> {};

TEST_P(WebSocketQuietServerTest, LosesTheLinkWithinTheIdleTimeoutAsADroppedOne) {
    constexpr auto kIdle = 600ms;
    constexpr auto kLate = 400ms;  // the machine's own delays
    const QuietServer& p = GetParam();
    auto server = startServer();
    Events events;
    WebSocketClient::Options options;
    options.idleTimeout = kIdle;
    auto client = WebSocketClient::create(server->wssUrl("/ios/x"), events.handlers(), options);
    ASSERT_TRUE(events.pumpUntilOpen());
    auto connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);
    const int socket = clientSocketOf(*server);
    ASSERT_GE(socket, 0);
    // The server takes the message it awaits now and nothing after it.
    connection->stopReading();
    client->sendBinary(toBytes("last read"));
    ASSERT_TRUE(connection->waitForMessages(1, kGuard));
    const auto quietSince = Clock::now();  // nothing came from the server since the open
    if (p.mainLoopReads) {
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return mainLoopWatches(socket); }, kGuard));
    } else {
        // Far more than the socket buffers of both sides hold.
        client->sendBinary(Bytes(32 * 1024 * 1024, 0x55));
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return !mainLoopWatches(socket); }, kGuard));
    }
    if (!p.mainLoopRuns) {
        ASSERT_TRUE(events.waitFor("error", kGuard));
    }

    ASSERT_TRUE(events.pumpUntilEnded());
    EXPECT_THAT(events.order(), ElementsAre("open", "error", "close", "end"));
    ASSERT_EQ(events.errors().size(), 1u);
    const auto error = events.errors()[0];
    EXPECT_THAT(error.description, HasSubstr("Network"));
    EXPECT_THAT(error.description, HasSubstr("ping"));
    EXPECT_FALSE(error.onMain);
    EXPECT_LT(error.at - quietSince, kIdle + kLate);
    ASSERT_TRUE(events.close());
    EXPECT_EQ(events.close()->code, 1006);
    EXPECT_FALSE(events.close()->clean);
    EXPECT_TRUE(events.close()->onMain);
    EXPECT_EQ(events.endCode(), 1006);
}

INSTANTIATE_TEST_SUITE_P(Waits, WebSocketQuietServerTest,
                         ::testing::Values(QuietServer{"MainLoopReads", true, true},
                                           QuietServer{"MainLoopReadsButDoesNotRun", true, false},
                                           QuietServer{"WorkerReadsBehindAWriteInFlight", false,
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that says nothing but answers each ping (one waiting for a PIX
// payment) keeps the link open for several idle times; between the pings
// the main loop reads the link, and the link works as before.
TEST_F(WebSocketClientTest, AServerThatAnswersPingsKeepsAQuietLinkOpen) {
    constexpr auto kIdle = 400ms;
    auto server = startServer();
    Events events;
    WebSocketClient::Options options;
    options.idleTimeout = kIdle;
    auto client = WebSocketClient::create(server->wssUrl("/ios/x"), events.handlers(), options);
    ASSERT_TRUE(events.pumpUntilOpen());
    const auto opened = Clock::now();
    auto connection = server->nextConnection(kGuard);
    ASSERT_NE(connection, nullptr);
    const int socket = clientSocketOf(*server);
    ASSERT_GE(socket, 0);

    // A ping each half idle time.
    ASSERT_TRUE(pumpInSlicesUntil([&] { return connection->pings() >= 6; }));
    EXPECT_GE(Clock::now() - opened, 2 * kIdle);
    EXPECT_THAT(events.order(), ElementsAre("open"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return mainLoopWatches(socket); }, kGuard));

    connection->sendBinary(toBytes("GIN001"));
    ASSERT_TRUE(events.pumpUntil([](const Events& e) { return e.messageCount() == 1; }));
    client->sendBinary(toBytes("answer"));
    ASSERT_TRUE(connection->waitForMessages(1, kGuard));
    client->close(1000, "Normal Closure");
    ASSERT_TRUE(events.pumpUntilEnded());
    EXPECT_THAT(events.order(), ElementsAre("open", "message", "close", "end"));
    ASSERT_TRUE(events.close());
    EXPECT_EQ(events.close()->code, 1000);
    EXPECT_TRUE(events.close()->clean);
    EXPECT_EQ(connection->waitForClose(kGuard), 1000);
}

TEST(FakeWebSocketClientTest, PlaysTheServerWithTheRealClientsThreadsAndRules) {
    Events events;
    std::shared_ptr<FakeWebSocketClient> fake;
    {
        FakeWebSocketFactory factory;
        auto client = WebSocketClient::create("wss://example.com/ios/x", events.handlers());
        ASSERT_EQ(factory.count(), 1u);
        fake = factory.last();
        EXPECT_EQ(fake.get(), client.get());
        EXPECT_EQ(fake->url(), "wss://example.com/ios/x");

        client->open();
        client->sendBinary(toBytes("opening"));
        fake->deliverOpen();
        fake->deliverServerText("OPN000");
        std::thread([&] { fake->drop(); }).join();
        client->sendBinary(toBytes("dropped"));
        ASSERT_TRUE(events.pumpUntilEnded());
    }
    EXPECT_EQ(fake->openCalls(), 1);
    ASSERT_EQ(fake->sent().size(), 1u);
    EXPECT_EQ(fake->sent()[0].text(), "opening");
    EXPECT_THAT(events.order(), ElementsAre("error", "open", "message", "close", "end"));
    ASSERT_EQ(events.errors().size(), 1u);
    EXPECT_THAT(events.errors()[0].description, HasSubstr("Network"));
    EXPECT_FALSE(events.errors()[0].onMain);
    EXPECT_TRUE(events.messages()[0].onMain);
    EXPECT_EQ(events.close()->code, 1006);
    EXPECT_FALSE(events.close()->clean);
}

TEST(FakeWebSocketClientTest, AnswersCloseAndDropsLaterSends) {
    FakeWebSocketFactory factory;
    Events events;
    auto client = WebSocketClient::create("wss://example.com/ios/x", events.handlers());
    auto fake = factory.last();
    fake->deliverOpen();
    client->close(1000, "Normal Closure");
    client->sendText("late");
    ASSERT_TRUE(events.pumpUntilEnded());
    ASSERT_TRUE(fake->closeRequest());
    EXPECT_EQ(fake->closeRequest()->code, 1000);
    EXPECT_TRUE(fake->sent().empty());
    EXPECT_EQ(events.close()->code, 1000);
    EXPECT_TRUE(events.close()->clean);
    EXPECT_THAT(FakeWebSocketClient::handshakeRefused(403).description(),
                Not(HasSubstr("Network")));
}

}  // namespace
