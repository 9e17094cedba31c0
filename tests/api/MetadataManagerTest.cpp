/*
 * Checks that the process-wide metadata text grows by one "[key: value]" entry per call, in call
 * order and with repeated keys kept, and that appends from several threads neither lose nor mix
 * entries.
 */
#include "morvane/api/MetadataManager.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace morvane {
namespace {

class MetadataManagerTest : public ::testing::Test {
  protected:
    // The manager is a shared singleton, so entries left by another test in the same process would
    // break the exact comparisons below.
    void SetUp() override { MetadataManager::sharedInstance().clearMetadata(); }
    void TearDown() override { MetadataManager::sharedInstance().clearMetadata(); }
};

TEST_F(MetadataManagerTest, EntriesAreAppended) {
    auto& manager = MetadataManager::sharedInstance();
    EXPECT_EQ(manager.getMetadata(), "");
    manager.addMetadata("marketplaceId", "m1");
    manager.addMetadata("sellerId", "s1");
    manager.addMetadata("marketplaceId", "m2");
    manager.addMetadata("sellerId", "s2");
    EXPECT_EQ(manager.getMetadata(),
              "[marketplaceId: m1][sellerId: s1][marketplaceId: m2][sellerId: s2]");
    manager.clearMetadata();
    EXPECT_EQ(manager.getMetadata(), "");
}

// Appends from several threads at once keep every entry whole.
TEST_F(MetadataManagerTest, ConcurrentAppendsStayWhole) {
    auto& manager = MetadataManager::sharedInstance();
    constexpr int kThreads = 4;
    constexpr int kEntries = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value, since the loop changes t while the thread runs.
        threads.emplace_back([&manager, t] {
            for (int i = 0; i < kEntries; ++i) {
                manager.addMetadata("k" + std::to_string(t), "v");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string text = manager.getMetadata();
    for (int t = 0; t < kThreads; ++t) {
        const std::string entry = "[k" + std::to_string(t) + ": v]";
        std::size_t count = 0;
        for (auto at = text.find(entry); at != std::string::npos; at = text.find(entry, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, static_cast<std::size_t>(kEntries));
    }
    // Each entry, such as "[k0: v]", is 7 characters while the index has one digit, so 4 * 200 * 7
    // = 5600; stray or torn text would change the total even if the counts matched.
    EXPECT_EQ(text.size(), static_cast<std::size_t>(kThreads * kEntries) * 7);
}

}  // namespace
}  // namespace morvane
