#include "morvane/platform/settings/KeyValueStore.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "morvane/platform/log/SystemLog.h"
#include "morvane/platform/settings/HostApplication.h"
#include "platform/TempDirectory.h"

namespace morvane::platform {
namespace {

using nlohmann::json;
using testing::exists;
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
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(text);
        });
    }
    std::vector<std::string> logged() {
        std::lock_guard<std::mutex> lock(logMutex_);
        return log_;
    }
    void clearLog() {
        std::lock_guard<std::mutex> lock(logMutex_);
        log_.clear();
    }

    TempDirectory dir_;
    std::string path_ = dir_.file("defaults.json");

  private:
    std::mutex logMutex_;
    std::vector<std::string> log_;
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

    // Another thread's change is written at once, with the batch's values
    // as they stand; the batch then has nothing left to write.
    {
        KeyValueStore::Batch batch(store);
        store.set("seller_id", "s-2");
        std::thread([&store] { store.set("marketplace_id", "m-2"); }).join();
        EXPECT_EQ(store.fileWrites(), 3u);
        EXPECT_EQ(json::parse(readFile(path_))["seller_id"], "s-2");
    }
    EXPECT_EQ(store.fileWrites(), 3u);
    EXPECT_EQ(KeyValueStore(path_).get("marketplace_id"), json("m-2"));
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

    // A file-size limit makes the write of the temporary file fail, also for
    // root, for whom permissions would not.
    const std::string secret = "d=" + std::string(4096, '7');
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    store.set("transaction_pending_confirm_revert", {{"d", secret}});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, savedHandler);

    EXPECT_EQ(readFile(path_), before) << "the file stays as it was";
    EXPECT_TRUE(namesStartingWith(dir_.path(), "defaults.json.tmp-").empty());
    // Memory keeps the value, so that this process still acts on it.
    EXPECT_EQ(store.get("transaction_pending_confirm_revert"), json({{"d", secret}}));
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(path_), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("7777"), std::string::npos) << "no value in the log";

    // Storing the same value again writes it, now that the file is behind.
    store.set("transaction_pending_confirm_revert", {{"d", secret}});
    EXPECT_EQ(KeyValueStore(path_).get("transaction_pending_confirm_revert"),
              json({{"d", secret}}));

    // The next write saves everything, the earlier value included.
    store.set("seller_id", "s-1");
    KeyValueStore reopened(path_);
    EXPECT_EQ(reopened.get("transaction_pending_confirm_revert"), json({{"d", secret}}));
    EXPECT_EQ(reopened.get("seller_id"), json("s-1"));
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
