/*
 * Checks what SystemLog and StandardOutput do with a line, both through their captures and at the
 * real end: a datagram socket in a temporary directory and descriptor 1. LogDaemon plays the
 * receiver, and its lifetime decides whether the socket path exists when a line is written.
 * Captures and the socket path are process-wide and there is no fixture, so the tests that set
 * them put them back before their locals go.
 */
#include "morvane/platform/log/SystemLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "morvane/platform/log/StandardOutput.h"
#include "platform/TempDirectory.h"

namespace morvane::platform {
namespace {

TEST(SystemLog, CaptureReceivesTheTextVerbatimUntilCleared) {
    std::vector<std::string> seen;
    SystemLog::setCapture([&seen](const std::string& text) { seen.push_back(text); });
    // Format directives in the text must stay text (a "%n" used as a format
    // would write to memory).
    SystemLog::write("write error %s %n %d 100%");
    SystemLog::write("");
    SystemLog::setCapture({});
    SystemLog::write("not captured");
    EXPECT_EQ(seen, (std::vector<std::string>{"write error %s %n %d 100%", ""}));
}

TEST(SystemLog, CaptureMayWriteAndReplaceItselfFromWithin) {
    std::vector<std::string> seen;
    // The capture replaces itself while it runs, so "from within" goes to the second one, whose
    // "2:" prefix shows who took it. A non-recursive lock held during the call would deadlock
    // here.
    SystemLog::setCapture([&seen](const std::string& text) {
        seen.push_back(text);
        SystemLog::setCapture([&seen](const std::string& inner) { seen.push_back("2:" + inner); });
        SystemLog::write("from within");
    });
    SystemLog::write("first");
    SystemLog::setCapture({});
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "2:from within"}));
}

// A log daemon's socket: a bound datagram socket.
class LogDaemon {
  public:
    explicit LogDaemon(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    // Closing leaves the socket file behind, and a later bind to the same path would fail on it;
    // hence the unlink.
    ~LogDaemon() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // The lines that arrived, without waiting.
    std::vector<std::string> lines() {
        std::vector<std::string> received;
        char buffer[2048];
        for (;;) {
            // Each recv takes one datagram, so one line. MSG_DONTWAIT makes an empty queue return
            // -1, which ends the loop; a local datagram is queued by the time the send returns, so
            // no wait is needed.
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) {
                return received;
            }
            received.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
};

TEST(SystemLog, LinesGoToTheLogSocketOpenedOnce) {
    testing::TempDirectory dir;
    const std::string path = dir.file("log");
    {
        LogDaemon daemon(path);
        SystemLog::setSocketPath(path);
        SystemLog::write("write error %s");
        SystemLog::write("second");
        const auto lines = daemon.lines();
        ASSERT_EQ(lines.size(), 2u);
        // rfind from position 0 can match only at the start. In syslog, 14 is facility 1 (user)
        // times 8 plus severity 6 (informational).
        EXPECT_EQ(lines[0].rfind("<14>", 0), 0u) << lines[0];
        EXPECT_THAT(lines[0], ::testing::EndsWith(" test_platform: write error %s"));
        EXPECT_THAT(lines[1], ::testing::EndsWith(": second"));
    }

    // No log socket when the first line is written: none is looked for again.
    SystemLog::setSocketPath(path);
    // Decides for the line after it: the path has no socket at this point, so the daemon bound
    // next gets nothing. The restart test differs in that a socket had been open before.
    SystemLog::write("nowhere");
    LogDaemon late(path);
    SystemLog::write("still nowhere");
    EXPECT_TRUE(late.lines().empty());

    SystemLog::setSocketPath("");
}

TEST(SystemLog, ADaemonThatCameBackGetsTheNextLine) {
    testing::TempDirectory dir;
    const std::string path = dir.file("log");
    auto daemon = std::make_unique<LogDaemon>(path);
    SystemLog::setSocketPath(path);
    SystemLog::write("first");
    EXPECT_EQ(daemon->lines().size(), 1u);
    // The old daemon must go before the new one is built: its socket file would make the new bind
    // fail, and its destructor would then unlink the path.
    daemon.reset();
    daemon = std::make_unique<LogDaemon>(path);  // restarted: a new socket
    SystemLog::write("after the restart");
    const auto lines = daemon->lines();
    // The line that meets the dead socket must arrive on the new one exactly once, neither lost
    // nor doubled.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(": after the restart"));
    SystemLog::setSocketPath("");
}

TEST(StandardOutput, CaptureReceivesEachLine) {
    std::vector<std::string> seen;
    StandardOutput::setCapture([&seen](const std::string& text) { seen.push_back(text); });
    StandardOutput::writeLine("FW terminal connected");
    StandardOutput::writeLine("100% %s");
    StandardOutput::setCapture({});
    StandardOutput::writeLine("not captured");
    EXPECT_EQ(seen, (std::vector<std::string>{"FW terminal connected", "100% %s"}));
}

TEST(StandardOutput, LinesFromManyThreadsDoNotInterleave) {
    testing::TempDirectory dir;
    const std::string path = dir.file("stdout.txt");
    // Flushes what stdio still holds before descriptor 1 changes, so that earlier test output does
    // not end up in the file.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    ASSERT_GE(::dup2(::fileno(file), STDOUT_FILENO), 0);
    std::fclose(file);

    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const std::string body(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &body] {
            for (int i = 0; i < kLines; ++i) {
                StandardOutput::writeLine(std::to_string(t) + ":" + std::to_string(i) + ":" + body);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);

    std::istringstream lines(testing::readFile(path));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(lines, line)) {
        // For "3:17:xxx" the colons are at 1 and 4, giving the key "3:17" and the rest as body.
        // Without a colon, first + 1 wraps to 0 and the second search fails too, so one check
        // covers both.
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        ASSERT_NE(second, std::string::npos) << line;
        EXPECT_EQ(line.substr(second + 1), body);
        seen.insert(line.substr(0, second));
    }
    // 8 threads times 200 lines must leave 1600 distinct keys, so a lost line shows here.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace morvane::platform
