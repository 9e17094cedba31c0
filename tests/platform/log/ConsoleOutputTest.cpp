/*
 * Checks how console lines are routed: a sink set on ConsoleOutput takes what
 * StandardOutput::writeLine would otherwise print, while the capture sees the lines in both cases.
 * Sink and capture are process-wide, so the fixture clears both after each test. The tests
 * redirect descriptor 1 as well, to prove that nothing is printed while a sink is in place, and
 * they assert only after finish() has restored it.
 */
#include "morvane/platform/log/ConsoleOutput.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/log/StandardOutput.h"
#include "platform/log/StdoutCapture.h"

namespace morvane::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ConsoleOutputTest : public ::testing::Test {
  protected:
    void TearDown() override {
        ConsoleOutput::setSink({});
        StandardOutput::setCapture({});
    }

    // What the host's sink received, from any thread.
    struct Lines {
        void add(const std::string& line) {
            MutexLock lock(mutex);
            seen.push_back(line);
        }
        // Returns a copy, so that a matcher reads it without holding the lock.
        std::vector<std::string> all() {
            MutexLock lock(mutex);
            return seen;
        }
        Mutex mutex;
        std::vector<std::string> seen MORVANE_GUARDED_BY(mutex);
    };
};

TEST_F(ConsoleOutputTest, TheHostsSinkTakesTheLinesInPlaceOfStandardOutput) {
    Lines sink;
    std::vector<std::string> captured;
    StandardOutput::setCapture([&](const std::string& line) { captured.push_back(line); });

    testing::StdoutCapture out;
    ConsoleOutput::setSink([&](const std::string& line) { sink.add(line); });
    StandardOutput::writeLine("Scan Stopped");
    StandardOutput::writeLine("");
    StandardOutput::writeLine("[WEBSOCKET] Code 1006");
    ConsoleOutput::setSink({});
    // With the sink removed the line goes to descriptor 1 again, where it ends in a newline; the
    // sink got the bare text.
    StandardOutput::writeLine("after the sink");
    const std::string written = out.finish();

    EXPECT_THAT(sink.all(), ElementsAre("Scan Stopped", "", "[WEBSOCKET] Code 1006"));
    EXPECT_EQ(written, "after the sink\n");
    // The tests' own capture sees every line, wherever it went.
    EXPECT_THAT(captured,
                ElementsAre("Scan Stopped", "", "[WEBSOCKET] Code 1006", "after the sink"));
}

TEST_F(ConsoleOutputTest, LinesFromManyThreadsReachTheSinkOnTheirThreads) {
    constexpr int kThreads = 4;
    constexpr int kLines = 50;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> seen;
    ConsoleOutput::setSink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        seen.emplace_back(line, std::this_thread::get_id());
    });

    testing::StdoutCapture out;
    std::vector<std::thread::id> writers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &writers] {
            // Each thread fills its own slot in a vector that does not grow, so no lock is needed;
            // the joins below make the ids visible to the checks.
            writers[t] = std::this_thread::get_id();
            for (int i = 0; i < kLines; ++i) {
                StandardOutput::writeLine(std::to_string(t) + " scanning... " + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string written = out.finish();

    EXPECT_THAT(written, IsEmpty());
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
    std::set<std::string> distinct;
    for (const auto& [line, thread] : seen) {
        distinct.insert(line);
        // stoi stops at the first blank, so "3 scanning... 17" gives 3, the index of the thread
        // that wrote it.
        EXPECT_EQ(thread, writers[std::stoi(line)]) << line;
    }
    // 4 threads times 50 lines must give 200 distinct texts; one line lost and another doubled
    // would keep the size but not this count.
    EXPECT_EQ(distinct.size(), seen.size());
}

TEST_F(ConsoleOutputTest, TheSinkMayReplaceItselfAndWriteAgain) {
    Lines first;
    Lines second;
    testing::StdoutCapture out;
    // Both nested calls happen while the first sink is still running, so a non-recursive lock held
    // around the sink call would deadlock here. The replacement takes effect at once: the nested
    // line goes to `second`.
    ConsoleOutput::setSink([&](const std::string& line) {
        first.add(line);
        ConsoleOutput::setSink([&](const std::string& next) { second.add(next); });
        StandardOutput::writeLine("from inside the sink");
    });
    StandardOutput::writeLine("FW terminal connected");
    const std::string written = out.finish();

    EXPECT_THAT(first.all(), ElementsAre("FW terminal connected"));
    EXPECT_THAT(second.all(), ElementsAre("from inside the sink"));
    EXPECT_THAT(written, IsEmpty());
}

// Writes a console line when it goes, as a host object a sink holds may.
struct WritesWhenReleased {
    ~WritesWhenReleased() { StandardOutput::writeLine("sink released"); }
};

TEST_F(ConsoleOutputTest, WhatAReplacedSinkHeldMayWriteAsItGoes) {
    Lines next;
    auto held = std::make_shared<WritesWhenReleased>();
    ConsoleOutput::setSink([held](const std::string&) {});
    // Leaves the sink as the only owner, so the destructor runs, and writes its line, inside the
    // next setSink call.
    held.reset();

    testing::StdoutCapture out;
    // The old sink, and what it held, go only once the new one is in place.
    ConsoleOutput::setSink([&](const std::string& line) { next.add(line); });
    const std::string written = out.finish();

    EXPECT_THAT(next.all(), ElementsAre("sink released"));
    EXPECT_THAT(written, IsEmpty());
}

}  // namespace
}  // namespace morvane::platform
