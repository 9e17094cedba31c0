// The log upload against the local TLS server as the log collector: the
// upload message, what an acknowledgement erases, one upload at a time, and
// the link's close after the acknowledgement or 60 s of the kit's clock.
#include "morvane/services/LogDispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <ostream>
#include <thread>

#include "morvane/platform/settings/HostApplication.h"
#include "morvane/services/PeluSDKErrorHandler.h"
#include "services/ServicesTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

using testing::pumpUntilTrue;
using testing::ServicesTest;
using testing::TempDirectory;
using tools::TestServer;

constexpr const char* kVendor = "2F6A3C1E-9B7D-4E21-8C55-0A1B2C3D4E5F";

class LogDispatcherTest : public ServicesTest {
  protected:
    void SetUp() override {
        ServicesTest::SetUp();
        platform::HostApplication::setDocumentsDirectory(documents.path());
        platform::HostApplication::setVendorIdentifier(std::string(kVendor));
    }

    void TearDown() override {
        waitUntilIdle();
        platform::HostApplication::setDocumentsDirectory("");
        platform::HostApplication::setVendorIdentifier(std::nullopt);
        LogDispatcher::setVendorIdentifierSource(nullptr);
        ServicesTest::TearDown();
        // Every link has ended before the next test starts.
        EXPECT_TRUE(pumpUntilTrue([&] {
            return env.logs->count("Websocket end") >= env.logs->count("Starting websocket");
        }));
    }

    // Lets an upload left under way time out, and waits until a dispatch
    // finds no upload under way (nor a file, in an empty folder).
    void waitUntilIdle() {
        TempDirectory empty;
        platform::HostApplication::setDocumentsDirectory(empty.path());
        env.advance(60);
        EXPECT_TRUE(pumpUntilTrue([&] {
            const auto before = output.count("Logger exception");
            dispatcher.dispatchLog();
            return output.count("Logger exception") > before;
        }));
    }

    std::string logFile() const { return documents.file(LogDispatcher::LOG_FILE_NAME); }
    void append(const std::string& text) const {
        std::ofstream(logFile(), std::ios::binary | std::ios::app) << text;
    }

    // The next link the server accepted (the client's worker waits for the
    // main loop to take its open event).
    std::shared_ptr<TestServer::Connection> accepted() {
        std::shared_ptr<TestServer::Connection> connection;
        pumpUntilTrue([&] {
            connection = connection ? connection : server->nextConnection(0ms);
            return connection != nullptr;
        });
        return connection;
    }

    // The one message of an upload's link.
    static std::optional<TestServer::Message> uploaded(const TestServer::Connection& connection) {
        if (!pumpUntilTrue([&] { return connection.waitForMessages(1, 0ms); })) {
            return std::nullopt;
        }
        return connection.messages().front();
    }

    static std::optional<int> closeCode(const TestServer::Connection& connection) {
        pumpUntilTrue([&] { return connection.waitForClose(0ms).has_value(); });
        return connection.waitForClose(0ms);
    }

    bool logged(const std::string& message) {
        return pumpUntilTrue([&] { return env.logs->contains(message); });
    }

    std::string fileUrl() const { return "file://" + logFile(); }

    TempDirectory documents;
    LogDispatcher& dispatcher = LogDispatcher::sharedInstance();
};

struct Upload {
    const char* name;
    std::string text;
    std::string sizeField;
};

void PrintTo(const Upload& upload, std::ostream* os) {
    *os << upload.name;
}

class LogDispatcherMessageTest : public LogDispatcherTest,
                                 public ::testing::WithParamInterface<Upload> {};

TEST_P(LogDispatcherMessageTest, OneTextMessageWithTheSizeInCharactersThenErasedAndClosed) {
    testing::writeFile(logFile(), GetParam().text);
    server->setLogAnswer(TestServer::logAcknowledgement());
    dispatcher.dispatchLog();

    const auto connection = accepted();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->path(), std::string("/ios/") + kVendor);
    const auto message = uploaded(*connection);
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->binary);
    EXPECT_EQ(message->text(), "LOG" + GetParam().sizeField + "||" + GetParam().text);
    EXPECT_EQ(closeCode(*connection), 1000);
    EXPECT_TRUE(pumpUntilTrue([&] { return !testing::exists(logFile()); }));

    const std::string address = server->wssUrl(std::string("/ios/") + kVendor);
    EXPECT_TRUE(env.logs->contains("Will create the file: " + fileUrl()));
    EXPECT_TRUE(env.logs->contains("Connecting to logs host: " + address));
    EXPECT_TRUE(env.logs->contains("Connection opened: " + address));
    EXPECT_TRUE(env.logs->contains("Message size: " + GetParam().sizeField));
    EXPECT_TRUE(env.logs->contains("Message to be sent: LOG (" +
                                   std::to_string(message->bytes.size()) + " bytes)"));
    EXPECT_TRUE(env.logs->contains("onMessage: LOG0"));
    EXPECT_TRUE(env.logs->contains("Will erase the file: " + fileUrl()));
}

INSTANTIATE_TEST_SUITE_P(
    Files, LogDispatcherMessageTest,
    ::testing::Values(Upload{"Empty", "", "0003"}, Upload{"Ascii", "abc", "0006"},
                      Upload{"CarriageReturnAndLineFeedAreOne", "a\r\nb", "0006"},
                      Upload{"LetterWithCombiningAccentIsOne", "e\xcc\x81", "0004"},
                      Upload{"TwoByteLetterIsOne", "\xc3\xa9", "0004"},
                      Upload{"FiveDigitSize", std::string(9997, 'x'), "10000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogDispatcherTest, AcknowledgementErasesTheSentTextAndKeepsWhatWasAppendedSince) {
    testing::writeFile(logFile(), "sale 1 approved\n");
    dispatcher.dispatchLog();
    const auto connection = accepted();
    ASSERT_TRUE(connection && uploaded(*connection));

    append("sale 2 declined\n");
    connection->sendBinary(toBytes(std::string("LOG0")));

    EXPECT_EQ(closeCode(*connection), 1000);
    EXPECT_TRUE(pumpUntilTrue([&] { return testing::readFile(logFile()) == "sale 2 declined\n"; }));
    // The file's text reaches no log line.
    EXPECT_TRUE(env.logs->neverShows("sale 1"));
    EXPECT_TRUE(env.logs->neverShows("sale 2"));

    // The next upload sends what is left.
    dispatcher.dispatchLog();
    const auto next = accepted();
    ASSERT_TRUE(next);
    const auto message = uploaded(*next);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text(), "LOG0019||sale 2 declined\n");
    next->sendBinary(toBytes(std::string("LOG0")));
    EXPECT_TRUE(pumpUntilTrue([&] { return !testing::exists(logFile()); }));

    // Nothing left: the next dispatch finds no file.
    const auto before = env.logs->count("Starting websocket");
    dispatcher.dispatchLog();
    EXPECT_EQ(output.count("Logger exception"), 1u);
    EXPECT_FALSE(env.logs->contains("Logger exception"));
    EXPECT_EQ(env.logs->count("Starting websocket"), before);
}

TEST_F(LogDispatcherTest, AFileRewrittenSinceTheReadIsLeftAlone) {
    testing::writeFile(logFile(), "old text\n");
    dispatcher.dispatchLog();
    const auto connection = accepted();
    ASSERT_TRUE(connection && uploaded(*connection));

    testing::writeFile(logFile(), "new text\n");
    connection->sendBinary(toBytes(std::string("LOG0")));

    EXPECT_EQ(closeCode(*connection), 1000);
    EXPECT_TRUE(logged("The log file changed since it was sent: kept"));
    EXPECT_EQ(testing::readFile(logFile()), "new text\n");
}

TEST_F(LogDispatcherTest, OnlyAnExactBinaryLog0OnTheUploadsLinkAcknowledges) {
    testing::writeFile(logFile(), "keep me\n");
    dispatcher.dispatchLog();
    const auto connection = accepted();
    ASSERT_TRUE(connection && uploaded(*connection));

    connection->sendBinary(toBytes(std::string("log0")));
    connection->sendBinary(toBytes(std::string("LOG0 ")));
    connection->sendBinary(toBytes(std::string("LOG00")));
    connection->sendText("LOG0");
    // Delivered in order: once this one is in, the others were handled.
    connection->sendBinary(toBytes(std::string("NOTE")));
    ASSERT_TRUE(logged("onMessage: NOTE"));
    EXPECT_TRUE(env.logs->contains("onMessage: log0"));
    EXPECT_TRUE(env.logs->contains("onMessage: LOG0 "));
    EXPECT_TRUE(env.logs->contains("onMessage: LOG00"));
    EXPECT_FALSE(env.logs->contains("onMessage: LOG0"));

    // An acknowledgement from no upload's link erases nothing either.
    dispatcher.onMessage("LOG0");
    EXPECT_TRUE(env.logs->contains("onMessage: LOG0"));

    testing::pumpBriefly();
    EXPECT_EQ(testing::readFile(logFile()), "keep me\n");
    EXPECT_FALSE(connection->waitForClose(0ms));

    // Without an acknowledgement the kit closes the link after 60 s; the
    // file stays.
    env.advance(59.9);
    testing::pumpBriefly();
    EXPECT_FALSE(connection->waitForClose(0ms));
    env.advance(0.1);
    EXPECT_EQ(closeCode(*connection), 1000);
    EXPECT_TRUE(env.logs->contains("No acknowledgement from the logs host: closing the link"));
    EXPECT_EQ(testing::readFile(logFile()), "keep me\n");
}

TEST_F(LogDispatcherTest, ASecondDispatchDuringAnUploadOnlyWritesALine) {
    testing::writeFile(logFile(), "one\n");
    dispatcher.dispatchLog();
    const auto connection = accepted();
    ASSERT_TRUE(connection && uploaded(*connection));

    env.logs->clear();
    dispatcher.dispatchLog();
    EXPECT_EQ(env.logs->messages(),
              std::vector<std::string>{"A log upload is under way: nothing sent"});
    testing::pumpBriefly();
    EXPECT_EQ(server->upgradeRequests(), 1u);

    connection->sendBinary(toBytes(std::string("LOG0")));
    EXPECT_TRUE(pumpUntilTrue([&] { return !testing::exists(logFile()); }));

    // Once acknowledged, the next upload goes.
    testing::writeFile(logFile(), "two\n");
    server->setLogAnswer(TestServer::logAcknowledgement());
    dispatcher.dispatchLog();
    const auto next = accepted();
    ASSERT_TRUE(next);
    EXPECT_EQ(uploaded(*next)->text(), "LOG0007||two\n");
}

TEST_F(LogDispatcherTest, ADroppedLinkEndsTheUploadAndKeepsTheFile) {
    testing::writeFile(logFile(), "kept\n");
    dispatcher.dispatchLog();
    const auto connection = accepted();
    ASSERT_TRUE(connection && uploaded(*connection));

    // The link's error event ("retryConnection") ends the upload; its close
    // with 1006 follows.
    connection->drop();
    ASSERT_TRUE(logged("retryConnection"));
    EXPECT_EQ(testing::readFile(logFile()), "kept\n");

    append("more\n");
    server->setLogAnswer(TestServer::logAcknowledgement());
    dispatcher.dispatchLog();
    const auto next = accepted();
    ASSERT_TRUE(next);
    EXPECT_EQ(uploaded(*next)->text(), "LOG0013||kept\nmore\n");
}

// Any end of the upload's link without "LOG0" ends the upload at once, not
// 60 s later: the next dispatch goes out, and the file stays.
TEST_F(LogDispatcherTest, ALinkThatEndsWithoutAnAcknowledgementEndsTheUploadAtOnce) {
    const struct {
        const char* name;
        std::function<void(TestServer&, TestServer::Connection*)> end;
    } cases[] = {
        {"closed with 1000", [](TestServer&, TestServer::Connection* c) { c->closeWith(1000); }},
        {"closed with 4001", [](TestServer&, TestServer::Connection* c) { c->closeWith(4001); }},
        {"handshake refused",
         [](TestServer& s, TestServer::Connection*) { s.setHandshake({.refuseStatus = 403}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::writeFile(logFile(), "kept\n");
        const auto ends = env.logs->count("Websocket end");
        const bool refused = c.name == std::string("handshake refused");
        std::shared_ptr<TestServer::Connection> connection;
        if (refused) {
            c.end(*server, nullptr);
            dispatcher.dispatchLog();
        } else {
            dispatcher.dispatchLog();
            connection = accepted();
            ASSERT_TRUE(connection && uploaded(*connection));
            c.end(*server, connection.get());
        }
        ASSERT_TRUE(pumpUntilTrue([&] { return env.logs->count("Websocket end") > ends; }));
        EXPECT_EQ(testing::readFile(logFile()), "kept\n");

        // No time has passed: the next upload goes out at once.
        server->setHandshake({});
        server->setLogAnswer(TestServer::logAcknowledgement());
        env.logs->clear();
        dispatcher.dispatchLog();
        EXPECT_FALSE(env.logs->contains("A log upload is under way: nothing sent"));
        const auto next = accepted();
        ASSERT_TRUE(next);
        const auto message = uploaded(*next);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->text(), "LOG0008||kept\n");
        EXPECT_TRUE(pumpUntilTrue([&] { return !testing::exists(logFile()); }));
        ASSERT_TRUE(pumpUntilTrue([&] { return env.logs->count("Websocket end") >= 1; }));
        server->setLogAnswer(std::nullopt);
    }
}

// A host that appends under the file's lock while the kit erases waits for
// the erase or makes it wait, and its line stays: here the host holds the
// lock when the acknowledgement comes, so the kit's erase waits for it and
// then keeps what the host wrote meanwhile.
TEST_F(LogDispatcherTest, ALineAppendedUnderTheLockDuringTheEraseIsKept) {
    testing::writeFile(logFile(), "sale 1 approved\n");
    dispatcher.dispatchLog();
    const auto connection = accepted();
    ASSERT_TRUE(connection && uploaded(*connection));

    const int fd = ::open(logFile().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    // A waiter for the flock of this file shows in /proc/locks as "->".
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    auto kitWaits = [&inode] {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            if (line.find("-> FLOCK") != std::string::npos &&
                line.find(inode) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    std::atomic<bool> waited{false};
    std::thread host([&] {
        // The erase runs on the main loop, which the test thread pumps: the
        // host appends once the kit waits for its lock (real-time guard).
        const auto guard = std::chrono::steady_clock::now() + 10s;
        while (!kitWaits() && std::chrono::steady_clock::now() < guard) {
            std::this_thread::sleep_for(1ms);
        }
        waited = kitWaits();
        const std::string line = "sale 2 declined\n";
        EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::flock(fd, LOCK_UN);
        ::close(fd);
    });
    connection->sendBinary(toBytes(std::string("LOG0")));
    EXPECT_EQ(closeCode(*connection), 1000);
    host.join();
    EXPECT_TRUE(waited) << "the erase did not wait for the host's lock";
    EXPECT_TRUE(pumpUntilTrue([&] { return testing::readFile(logFile()) == "sale 2 declined\n"; }))
        << testing::readFile(logFile());
}

TEST_F(LogDispatcherTest, NothingIsSentWithoutAReadableFileOrAVendorIdentifier) {
    // No file.
    dispatcher.dispatchLog();
    EXPECT_EQ(output.count("Logger exception"), 1u);

    // Not UTF-8.
    testing::writeFile(logFile(), "caf\xe9\n");
    dispatcher.dispatchLog();
    EXPECT_EQ(output.count("Logger exception"), 2u);
    EXPECT_FALSE(env.logs->contains("Logger exception"));

    // No vendor identifier: the only line is the first.
    testing::writeFile(logFile(), "text\n");
    LogDispatcher::setVendorIdentifierSource([] { return std::nullopt; });
    env.logs->clear();
    dispatcher.dispatchLog();
    EXPECT_EQ(env.logs->messages(), std::vector<std::string>{"Will create the file: " + fileUrl()});
    EXPECT_EQ(output.count("Logger exception"), 2u);

    testing::pumpBriefly();
    EXPECT_EQ(server->upgradeRequests(), 0u);
    EXPECT_EQ(env.logs->count("Starting websocket"), 0u);
}

TEST_F(LogDispatcherTest, NotifyFailureMakesTheSameUpload) {
    testing::writeFile(logFile(), "failure\n");
    server->setLogAnswer(TestServer::logAcknowledgement());
    PeluSDKErrorHandler::sharedInstance().notifyFailure();

    const auto connection = accepted();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->path(), std::string("/ios/") + kVendor);
    EXPECT_EQ(uploaded(*connection)->text(), "LOG0011||failure\n");
    EXPECT_TRUE(pumpUntilTrue([&] { return !testing::exists(logFile()); }));
}

TEST_F(LogDispatcherTest, AReplacedSourceIsReleasedOutsideTheSourcesLock) {
    // The host's session object lives as long as its source and sends the
    // log as it goes: its destructor runs inside the call that replaces the
    // source, and reads the source again.
    class SendsOnRelease {
      public:
        explicit SendsOnRelease(LogDispatcher& dispatcher) : dispatcher_(dispatcher) {}
        ~SendsOnRelease() { dispatcher_.dispatchLog(); }

      private:
        LogDispatcher& dispatcher_;
    };
    testing::writeFile(logFile(), "session\n");
    auto session = std::make_shared<SendsOnRelease>(dispatcher);
    LogDispatcher::setVendorIdentifierSource(
        [session] { return std::optional<std::string>("ended-session"); });
    session.reset();

    LogDispatcher::setVendorIdentifierSource([] { return std::optional<std::string>(kVendor); });

    const auto connection = accepted();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->path(), std::string("/ios/") + kVendor);
}

TEST_F(LogDispatcherTest, EraseLogRemovesTheWholeFile) {
    testing::writeFile(logFile(), "all\n");
    dispatcher.eraseLog();
    EXPECT_FALSE(testing::exists(logFile()));
    EXPECT_TRUE(env.logs->contains("Will erase the file: " + fileUrl()));

    dispatcher.eraseLog();
    ASSERT_EQ(output.lines().size(), 1u);
    EXPECT_THAT(output.lines()[0], ::testing::StartsWith("Ooops! Something went wrong: "));
}

TEST_F(LogDispatcherTest, TheLogFileLiesInTheDocumentsFolder) {
    EXPECT_EQ(dispatcher.logFilePath(), documents.path() + "/transaction_log.txt");
    platform::HostApplication::setDocumentsDirectory("");
    EXPECT_EQ(dispatcher.logFilePath(),
              platform::HostApplication::dataDirectory() + "/Documents/transaction_log.txt");
}

}  // namespace
}  // namespace morvane
