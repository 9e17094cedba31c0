#include "morvane/platform/settings/KeyValueStore.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/log/SystemLog.h"
#include "morvane/platform/settings/HostApplication.h"
#include "platform/TempDirectory.h"
#include "platform/settings/StoreWriter.h"

namespace morvane::platform {
namespace {

using nlohmann::json;
using testing::exists;
using testing::FileSizeLimit;
using testing::namesStartingWith;
using testing::permissions;
using testing::readFile;
using testing::TempDirectory;
using testing::writeFile;

class KeyValueStoreTest : public ::testing::Test {
  protected:
    void TearDown() override { SystemLog::setCapture({}); }

    // Collects what the store writes to the system log.
    void captureSystemLog() {
        SystemLog::setCapture([this](const std::string& text) {
            MutexLock lock(logMutex_);
            log_.push_back(text);
        });
    }
    std::vector<std::string> logged() {
        MutexLock lock(logMutex_);
        return log_;
    }
    void clearLog() {
        MutexLock lock(logMutex_);
        log_.clear();
    }

    TempDirectory dir_;
    std::string path_ = dir_.file("defaults.json");

  private:
    Mutex logMutex_;
    std::vector<std::string> log_ MORVANE_GUARDED_BY(logMutex_);
};

TEST_F(KeyValueStoreTest, EveryValueKindSurvivesAReopen) {
    const std::vector<std::pair<std::string, json>> values = {
        {"text", "CONEXÃO LIBERADA"},
        {"empty_text", ""},
        {"integer", 2147483647},
        {"negative", -999999},
        {"large", 9007199254740993LL},
        {"real", 12.5},
        {"false", false},
        {"true", true},
        {"record",
         {{"status", "00"},
          {"d", "000000000"},
          {"tid", "t/1?x"},
          {"action", "confirm"},
          {"nested", {{"list", {1, "two", 3.0, false}}}}}},
        {"array", json::array({"a", 1, json::object()})},
        {"empty_object", json::object()},
        {"empty_array", json::array()},
    };
    {
        KeyValueStore store(path_);
        for (const auto& [key, value] : values) {
            store.set(key, value);
            EXPECT_EQ(store.get(key), value) << key;
        }
    }
    KeyValueStore reopened(path_);
    for (const auto& [key, value] : values) {
        ASSERT_TRUE(reopened.get(key).has_value()) << key;
        EXPECT_EQ(*reopened.get(key), value) << key;
        EXPECT_EQ(reopened.get(key)->type(), value.type()) << key;
    }
    EXPECT_EQ(reopened.path(), path_);
}

TEST_F(KeyValueStoreTest, SetReplacesAndRemoveDeletesOnDisk) {
    {
        KeyValueStore store(path_);
        EXPECT_FALSE(store.get("timer_can_execute_key").has_value());
        store.set("timer_can_execute_key", true);
        store.set("timer_can_execute_key", false);
        store.set("transaction_pending_confirm_revert", {{"action", "revert"}});
        store.remove("transaction_pending_confirm_revert");
        EXPECT_FALSE(store.get("transaction_pending_confirm_revert").has_value());
    }
    KeyValueStore reopened(path_);
    ASSERT_TRUE(reopened.get("timer_can_execute_key").has_value());
    EXPECT_EQ(*reopened.get("timer_can_execute_key"), false);
    EXPECT_FALSE(reopened.get("transaction_pending_confirm_revert").has_value());
    EXPECT_EQ(json::parse(readFile(path_)), json({{"timer_can_execute_key", false}}));
}

TEST_F(KeyValueStoreTest, RemovingAnAbsentKeyChangesNothing) {
    KeyValueStore fresh(path_);
    fresh.remove("seller_id");
    EXPECT_FALSE(exists(path_)) << "nothing to write for a key that holds nothing";

    fresh.set("marketplace_id", "m-1");
    const std::string before = readFile(path_);
    fresh.remove("seller_id");
    EXPECT_EQ(readFile(path_), before);
    EXPECT_EQ(fresh.get("marketplace_id"), json("m-1"));
}

TEST_F(KeyValueStoreTest, FileIsPrivateAndItsFolderIsCreated) {
    const std::string nested = dir_.file("a/b/defaults.json");
    KeyValueStore store(nested);
    EXPECT_FALSE(exists(dir_.file("a"))) << "opening alone creates nothing";
    store.set("seller_id", "s-1");
    EXPECT_EQ(permissions(nested), 0600);
    EXPECT_EQ(permissions(dir_.file("a")), 0700);
    EXPECT_EQ(permissions(dir_.file("a/b")), 0700);

    // A file whose mode was widened is made private again when opened.
    writeFile(path_, R"({"seller_id": "s-2"})");
    ::chmod(path_.c_str(), 0644);
    KeyValueStore widened(path_);
    EXPECT_EQ(permissions(path_), 0600);
    EXPECT_EQ(widened.get("seller_id"), json("s-2"));
}

TEST_F(KeyValueStoreTest, LeftoverTemporaryFilesAreNeverReadAndAreRemoved) {
    // A crash between creating the temporary file and moving it into place
    // leaves one beside the store, possibly half-written.
    writeFile(path_, R"({"marketplace_id": "old"})");
    writeFile(path_ + ".tmp-Ab12Cd", R"({"marketplace_id": "new", "seller_id")");
    writeFile(path_ + ".tmp-Zz99Yy", R"({"seller_id": "half"})");
    writeFile(dir_.file("other.json.tmp-Ab12Cd"), "{}");  // not this store's
    {
        KeyValueStore store(path_);
        EXPECT_EQ(store.get("marketplace_id"), json("old"));
        EXPECT_FALSE(store.get("seller_id").has_value());
        EXPECT_TRUE(namesStartingWith(dir_.path(), "defaults.json.tmp-").empty());
        EXPECT_TRUE(exists(dir_.file("other.json.tmp-Ab12Cd")));
        store.set("seller_id", "s");
    }
    EXPECT_TRUE(namesStartingWith(dir_.path(), "defaults.json.tmp-").empty());

    // Only a temporary file and no store: the store is empty.
    std::remove(path_.c_str());
    writeFile(path_ + ".tmp-Qq11Ww", R"({"marketplace_id": "tmp"})");
    KeyValueStore onlyLeftover(path_);
    EXPECT_FALSE(onlyLeftover.get("marketplace_id").has_value());
}

TEST_F(KeyValueStoreTest, UnreadableFileIsMovedAsideAndTheStoreStartsEmpty) {
    const std::vector<std::string> corrupt = {
        R"({"marketplace_id": "m", )",  // cut short
        "",                             // empty
        R"(["not", "an", "object"])",   // JSON, but no object
        R"("text")",
        "\xff\xfe{}",  // not UTF-8
        R"({"k": "v"} trailing)",
    };
    for (const auto& content : corrupt) {
        SCOPED_TRACE(content);
        TempDirectory dir;
        const std::string path = dir.file("defaults.json");
        writeFile(path, content);
        KeyValueStore store(path);
        EXPECT_FALSE(store.get("marketplace_id").has_value());
        EXPECT_FALSE(exists(path));
        const auto aside = namesStartingWith(dir.path(), "defaults.json.corrupt-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readFile(dir.file(aside[0])), content) << "kept as it was";

        store.set("seller_id", "s-1");
        EXPECT_EQ(KeyValueStore(path).get("seller_id"), json("s-1"));
    }
}

// `depth` arrays, one inside the other, around "x".
json nestedValue(int depth) {
    json value = "x";
    json* inner = &value;
    for (int i = 0; i < depth; ++i) {
        *inner = json::array({std::move(*inner)});
        inner = &(*inner)[0];
    }
    return value;
}

std::string nestedText(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + "1" +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST_F(KeyValueStoreTest, TooDeepOrTooLargeFilesAreMovedAsideUnread) {
    struct Case {
        const char* what;
        std::string content;
        bool refused;
    };
    const Case cases[] = {
        {"64 levels", R"({"k":)" + nestedText(63) + "}", false},
        {"65 levels", R"({"k":)" + nestedText(64) + "}", true},
        {"a million levels", R"({"k":)" + nestedText(1000000) + "}", true},
        // Brackets inside texts are no nesting.
        {"brackets in a text", R"({"k":")" + nestedText(100) + R"(\""})", false},
        {"4 MiB", R"({"k":")" + std::string(KeyValueStore::kMaxFileSize - 8, 'a') + R"("})", false},
        {"larger than 4 MiB",
         R"({"k":")" + std::string(KeyValueStore::kMaxFileSize - 7, 'a') + R"("})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory dir;
        const std::string path = dir.file("defaults.json");
        writeFile(path, c.content);
        captureSystemLog();
        KeyValueStore store(path);
        SystemLog::setCapture({});
        EXPECT_EQ(store.get("k").has_value(), !c.refused);
        const auto aside = namesStartingWith(dir.path(), "defaults.json.corrupt-");
        EXPECT_EQ(aside.size(), c.refused ? 1u : 0u);
        EXPECT_EQ(exists(path), !c.refused);
        if (c.refused) {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(readFile(dir.file(aside[0])).size(), c.content.size()) << "kept as it was";
            // The next open finds no file, and the store works on.
            store.set("seller_id", "s-1");
            EXPECT_EQ(KeyValueStore(path).get("seller_id"), json("s-1"));
        }
    }
}

TEST_F(KeyValueStoreTest, TooDeepOrTooLargeValuesAreRefusedWithOneLineAndNothingWritten) {
    KeyValueStore store(path_);
    store.set("seller_id", "s-1");
    const std::string before = readFile(path_);

    // The file may nest 64 levels: its top object and 63 in a value.
    store.set("deepest", nestedValue(63));
    EXPECT_EQ(KeyValueStore(path_).get("deepest"), nestedValue(63));
    store.remove("deepest");
    ASSERT_EQ(readFile(path_), before);

    const std::string secret = "4111111111111111";
    struct Case {
        const char* what;
        json value;
        const char* reason;
    };
    Case cases[] = {
        {"64 levels", nestedValue(64), "nested deeper than 64 levels"},
        {"100000 levels", nestedValue(100000), "nested deeper than 64 levels"},
        {"larger than 4 MiB", json(secret + std::string(KeyValueStore::kMaxFileSize, '7')),
         "larger than 4 MiB"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        captureSystemLog();
        store.set("seller_id", c.value);
        SystemLog::setCapture({});
        const auto lines = logged();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines.back().find(c.reason), std::string::npos) << lines.back();
        EXPECT_EQ(lines.back().find("4111"), std::string::npos) << "no value in the log";
        EXPECT_EQ(store.get("seller_id"), json("s-1")) << "the earlier value stays";
        EXPECT_EQ(readFile(path_), before) << "nothing written";
        clearLog();
    }
}

TEST_F(KeyValueStoreTest, TheFileIsCompactJson) {
    KeyValueStore store(path_);
    store.set("record", {{"action", "confirm"}, {"nested", {1, {{"a", true}}}}});
    EXPECT_EQ(readFile(path_), R"({"record":{"action":"confirm","nested":[1,{"a":true}]}})"
                               "\n");
}

TEST_F(KeyValueStoreTest, ABatchWritesOnceWhenItEndsAndOtherThreadsAreNotDelayed) {
    KeyValueStore store(path_);
    store.set("marketplace_id", "m-0");
    ASSERT_EQ(store.fileWrites(), 1u);
    {
        KeyValueStore::Batch batch(store);
        store.set("marketplace_id", "m-1");
        {
            KeyValueStore::Batch inner(store);
            store.set("seller_id", "s-1");
        }
        store.set("timer_can_execute_key", false);
        store.remove("transaction_pending_confirm_revert");
        EXPECT_EQ(store.fileWrites(), 1u) << "nothing written while the batch lives";
        EXPECT_EQ(store.get("seller_id"), json("s-1")) << "read from memory";
    }
    EXPECT_EQ(store.fileWrites(), 2u);
    EXPECT_EQ(
        json::parse(readFile(path_)),
        json({{"marketplace_id", "m-1"}, {"seller_id", "s-1"}, {"timer_can_execute_key", false}}));

    // Storing what the file already holds writes nothing.
    store.set("marketplace_id", "m-1");
    store.remove("never_written");
    { KeyValueStore::Batch idle(store); }
    EXPECT_EQ(store.fileWrites(), 2u);

    // Another thread's change is written at once, with the committed
    // values and its own: the batch's stay staged, unseen by that thread,
    // until the batch ends and writes them.
    {
        KeyValueStore::Batch batch(store);
        store.set("seller_id", "s-2");
        store.remove("timer_can_execute_key");
        std::thread([&store] {
            EXPECT_EQ(store.get("seller_id"), json("s-1"));
            EXPECT_EQ(store.get("timer_can_execute_key"), json(false));
            store.set("marketplace_id", "m-2");
        }).join();
        EXPECT_EQ(store.fileWrites(), 3u);
        EXPECT_EQ(json::parse(readFile(path_)), json({{"marketplace_id", "m-2"},
                                                      {"seller_id", "s-1"},
                                                      {"timer_can_execute_key", false}}));
        EXPECT_EQ(store.get("marketplace_id"), json("m-2"));
        EXPECT_EQ(store.get("timer_can_execute_key"), std::nullopt);
    }
    EXPECT_EQ(store.fileWrites(), 4u);
    EXPECT_EQ(json::parse(readFile(path_)),
              json({{"marketplace_id", "m-2"}, {"seller_id", "s-2"}}));
}

// The keys of one batch are one number; another thread meanwhile stores a
// key of its own. Whenever either thread reads the file back, the batch's
// keys are whole: all the number of one batch, or not there yet.
TEST_F(KeyValueStoreTest, AnotherThreadsWritesNeverTearABatch) {
    constexpr int kBatches = 100;
    KeyValueStore store(path_);
    // The keys of one batch as the file holds them: their common number
    // (0: none yet), or -1 when they differ.
    const auto wholeOnDisk = [this] {
        const json file = json::parse(readFile(path_));
        const json a = file.value("a", json());
        return (a == file.value("b", json()) && a == file.value("c", json()))
                   ? (a.is_null() ? 0 : a.get<int>())
                   : -1;
    };
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int n = 0; !done.load(); ++n) {
            store.set("other", n);
            const int seen = wholeOnDisk();
            EXPECT_GE(seen, 0) << readFile(path_);
            // Nor does this thread see a batch's values before it ends: read
            // one after the other, a later batch may have ended in between,
            // but "a" never runs ahead of "b", nor "b" of "c".
            const auto number = [&](const char* key) { return store.get(key).value_or(0); };
            const json a = number("a");
            const json b = number("b");
            const json c = number("c");
            EXPECT_LE(a, b);
            EXPECT_LE(b, c);
            if (seen < 0) {
                break;
            }
        }
    });
    for (int n = 1; n <= kBatches; ++n) {
        {
            KeyValueStore::Batch batch(store);
            for (const char* key : {"a", "b", "c"}) {
                store.set(key, n);
            }
        }
        ASSERT_EQ(wholeOnDisk(), n) << readFile(path_);
    }
    done = true;
    other.join();
}

// A folder in memory (/dev/shm) where there is one, else in the temporary
// folder: a killed process loses nothing that it wrote to either, and a
// folder in memory spares the test the disk's fsync times.
class MemoryDirectory {
  public:
    MemoryDirectory() {
        std::string pattern = "/dev/shm/morvane-test-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~MemoryDirectory() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    MemoryDirectory(const MemoryDirectory&) = delete;
    MemoryDirectory& operator=(const MemoryDirectory&) = delete;

    // Empty when there is no such folder.
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The store_writer tool (built beside this test) writes batches {a, b, c}
// on one thread and "other" on a second, and prints what each completed
// call stored. Killed with SIGKILL at random moments, 200 times, each run
// going on from the file the last one left: the file always parses, holds
// every batch whole, and holds at least what the completed calls stored.
TEST_F(KeyValueStoreTest, KilledWritersLeaveEveryBatchWholeAndLoseNoCompletedCall) {
    constexpr int kKills = 200;
    const std::string program = testing::storeWriterProgram();
    ASSERT_TRUE(exists(program)) << program;
    const MemoryDirectory memory;
    const std::string path = memory.path().empty() ? path_ : memory.path() + "/defaults.json";
    std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
    // How long the writer runs once it has shown that it writes.
    std::uniform_int_distribution<int> runMicroseconds(0, 5000);
    std::int64_t batch = 0;
    std::int64_t other = 0;
    int mixed = 0;
    int lost = 0;
    int unreadable = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int kill = 0; kill < kKills; ++kill) {
        pid_t pid = -1;
        int output = -1;
        ASSERT_NO_FATAL_FAILURE(testing::startWithOutputPipe(program, {path}, pid, output));
        // What the writer printed: the last number of each kind.
        std::string pending;
        const auto readLines = [&](int timeoutMs) {
            pollfd p{output, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                const auto space = line.find(' ');
                const auto number = std::stoll(line.substr(space + 1));
                (line.substr(0, space) == "batch" ? batch : other) = number;
            }
            return true;
        };
        // Killed at a random moment once it is writing.
        ASSERT_TRUE(readLines(10000)) << "the writer printed nothing";
        const auto killAt =
            std::chrono::steady_clock::now() + std::chrono::microseconds(runMicroseconds(random));
        while (std::chrono::steady_clock::now() < killAt) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                killAt - std::chrono::steady_clock::now());
            readLines(static_cast<int>(left.count()));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Lines printed before the kill came from completed calls.
        while (readLines(0)) {
        }
        ::close(output);

        const std::string text = readFile(path);
        const json file = json::parse(text, nullptr, false);
        if (!file.is_object()) {
            ++unreadable;
            continue;
        }
        const json a = file.value("a", json(0));
        if (a != file.value("b", json(0)) || a != file.value("c", json(0))) {
            ++mixed;
            ADD_FAILURE() << "mixed batch after kill " << kill << ": " << text;
        }
        if (a.get<std::int64_t>() < batch ||
            file.value("other", json(0)).get<std::int64_t>() < other) {
            ++lost;
            ADD_FAILURE() << "after kill " << kill << " the file holds " << text << " but batch "
                          << batch << " and other " << other << " were stored";
        }
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    std::cout << kKills << " kills in " << seconds.count() << " s: " << mixed << " mixed batches, "
              << lost << " lost values, " << unreadable << " unreadable files; last batch " << batch
              << ", last other " << other << "\n";
    EXPECT_EQ(unreadable, 0);
}

TEST_F(KeyValueStoreTest, ASecondCorruptFileDoesNotReplaceTheFirst) {
    writeFile(path_, "first");
    KeyValueStore first(path_);
    writeFile(path_, "second");
    KeyValueStore second(path_);
    const auto aside = namesStartingWith(dir_.path(), "defaults.json.corrupt-");
    ASSERT_EQ(aside.size(), 2u);
    std::vector<std::string> contents;
    for (const auto& name : aside) {
        contents.push_back(readFile(dir_.file(name)));
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
}

TEST_F(KeyValueStoreTest, FailedWriteKeepsTheFileAndLogsNoValue) {
    KeyValueStore store(path_);
    store.set("marketplace_id", "m-1");
    const std::string before = readFile(path_);
    captureSystemLog();

    const std::string secret = "d=" + std::string(4096, '7');
    bool stored = true;
    {
        const FileSizeLimit limit;
        stored = store.set("transaction_pending_confirm_revert", {{"d", secret}});
    }

    EXPECT_FALSE(stored);
    EXPECT_EQ(readFile(path_), before) << "the file stays as it was";
    EXPECT_TRUE(namesStartingWith(dir_.path(), "defaults.json.tmp-").empty());
    // Memory holds what the file holds: the value that could not be written
    // is not served as if it were saved.
    EXPECT_FALSE(store.get("transaction_pending_confirm_revert").has_value());
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(path_), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("7777"), std::string::npos) << "no value in the log";

    // Storing the value again writes it, now that writes succeed.
    EXPECT_TRUE(store.set("transaction_pending_confirm_revert", {{"d", secret}}));
    EXPECT_EQ(KeyValueStore(path_).get("transaction_pending_confirm_revert"),
              json({{"d", secret}}));
}

// A batch whose write fails, or one of whose values is refused, keeps none
// of its values, in the file or in memory, and its commit says so; the
// values committed before it stay.
TEST_F(KeyValueStoreTest, ABatchIsKeptWholeOrNotAtAll) {
    KeyValueStore store(path_);
    store.set("marketplace_id", "m-1");
    store.set("seller_id", "s-1");
    const std::string before = readFile(path_);
    const std::string large(4096, '7');
    struct Case {
        const char* what;
        bool limited;  // a file-size limit during the commit
        json last;     // the batch's last value
    };
    const Case cases[] = {
        {"a write that fails", true, "s-2"},
        {"a value refused for its size", false, std::string(KeyValueStore::kMaxFileSize, '7')},
        {"a value refused for its depth", false, nestedValue(64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        captureSystemLog();
        bool committed = true;
        {
            KeyValueStore::Batch batch(store);
            EXPECT_TRUE(store.set("transaction_pending_confirm_revert", {{"d", large}}));
            EXPECT_TRUE(store.remove("marketplace_id"));
            EXPECT_EQ(store.set("seller_id", c.last), c.limited);
            if (c.limited) {
                const FileSizeLimit limit;
                committed = batch.commit();
            } else {
                // Failed: nothing more is staged, and the batch's reads show
                // what is committed.
                EXPECT_FALSE(store.set("timer_can_execute_key", true));
                EXPECT_EQ(store.get("marketplace_id"), json("m-1"));
                committed = batch.commit();
            }
        }
        SystemLog::setCapture({});
        EXPECT_FALSE(committed);
        EXPECT_EQ(logged().size(), 1u);
        EXPECT_EQ(readFile(path_), before);
        EXPECT_FALSE(store.get("transaction_pending_confirm_revert").has_value());
        EXPECT_EQ(store.get("marketplace_id"), json("m-1"));
        EXPECT_EQ(store.get("seller_id"), json("s-1"));
        clearLog();
    }

    // A discarded batch writes nothing; a batch that commits says so.
    {
        KeyValueStore::Batch batch(store);
        store.set("seller_id", "s-3");
        batch.discard();
    }
    EXPECT_EQ(store.get("seller_id"), json("s-1"));
    KeyValueStore::Batch batch(store);
    store.set("seller_id", "s-4");
    {
        KeyValueStore::Batch inner(store);
        store.set("timer_can_execute_key", true);
        EXPECT_FALSE(inner.commit()) << "an inner batch writes nothing";
    }
    EXPECT_TRUE(batch.commit());
    EXPECT_EQ(KeyValueStore(path_).get("seller_id"), json("s-4"));
    EXPECT_EQ(KeyValueStore(path_).get("timer_can_execute_key"), json(true));
}

TEST_F(KeyValueStoreTest, ConcurrentSetsLeaveAParseableFileWithEveryKey) {
    constexpr int kThreads = 8;
    constexpr int kKeysPerThread = 25;
    KeyValueStore store(path_);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < kKeysPerThread; ++i) {
                const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
                store.set(key, {{"thread", t}, {"i", i}});
                EXPECT_TRUE(store.get(key).has_value());
                EXPECT_FALSE(store.get("k" + std::to_string(t) + "_" + std::to_string(i + 1000))
                                 .has_value());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const json onDisk = json::parse(readFile(path_));
    ASSERT_TRUE(onDisk.is_object());
    EXPECT_EQ(onDisk.size(), static_cast<std::size_t>(kThreads * kKeysPerThread));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kKeysPerThread; ++i) {
            const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_EQ(onDisk.value(key, json()), json({{"thread", t}, {"i", i}})) << key;
        }
    }
    EXPECT_TRUE(namesStartingWith(dir_.path(), "defaults.json.tmp-").empty());
}

TEST_F(KeyValueStoreTest, StandardStoreIsDefaultsJsonInTheDataDirectoryOpenedOnce) {
    HostApplication::setDataDirectory(dir_.file("data"));
    KeyValueStore::setStandard(nullptr);

    std::vector<std::shared_ptr<KeyValueStore>> seen(6);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = KeyValueStore::standard(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_NE(seen[0], nullptr);
    for (const auto& store : seen) {
        EXPECT_EQ(store, seen[0]);
    }
    EXPECT_EQ(seen[0]->path(), dir_.file("data/defaults.json"));
    seen[0]->set("seller_id", "s");
    EXPECT_EQ(permissions(dir_.file("data")), 0700);

    auto replacement = std::make_shared<KeyValueStore>(path_);
    KeyValueStore::setStandard(replacement);
    EXPECT_EQ(KeyValueStore::standard(), replacement);

    // Cleared: the next use opens the file again and sees what was saved.
    KeyValueStore::setStandard(nullptr);
    auto reopened = KeyValueStore::standard();
    EXPECT_NE(reopened, seen[0]);
    EXPECT_EQ(reopened->get("seller_id"), json("s"));

    KeyValueStore::setStandard(nullptr);
    HostApplication::setDataDirectory("");
}

}  // namespace
}  // namespace morvane::platform
