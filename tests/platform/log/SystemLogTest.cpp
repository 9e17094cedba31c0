#include "morvane/platform/log/SystemLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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
    SystemLog::setCapture([&seen](const std::string& text) {
        seen.push_back(text);
        SystemLog::setCapture([&seen](const std::string& inner) { seen.push_back("2:" + inner); });
        SystemLog::write("from within");
    });
    SystemLog::write("first");
    SystemLog::setCapture({});
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "2:from within"}));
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
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        ASSERT_NE(second, std::string::npos) << line;
        EXPECT_EQ(line.substr(second + 1), body);
        seen.insert(line.substr(0, second));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace morvane::platform
