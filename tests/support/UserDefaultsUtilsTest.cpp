/*
 * Checks storing, replacing, removing and reloading settings through UserDefaultsUtils, whose
 * static calls work on the store that KeyValueStore holds as its standard one. The fixture
 * installs a file-backed store for each test and takes it away afterwards. Its reopen swaps in a
 * second store on the same path, so later reads show what reached the file.
 */
#include "morvane/support/UserDefaultsUtils.h"

#include <gtest/gtest.h>

#include <memory>

#include "morvane/platform/settings/KeyValueStore.h"
#include "platform/TempDirectory.h"

namespace morvane {
namespace {

using nlohmann::json;
using platform::KeyValueStore;

// Each test gets a store of its own in a fresh temporary directory.
class UserDefaultsUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override { reopen(); }
    // Detaches the process-wide store, so a later test can't go on using one whose temporary
    // directory is gone.
    void TearDown() override { KeyValueStore::setStandard(nullptr); }
    // As after a restart of the host application: a new store on the same file.
    void reopen() {
        KeyValueStore::setStandard(
            std::make_shared<KeyValueStore>(directory_.file("defaults.json")));
    }

    // One directory for the whole test, so a store made by reopen finds the file of the one
    // before.
    morvane::testing::TempDirectory directory_;
};

const char* const kKeys[] = {UserDefaultsUtils::marketplaceIdKey, UserDefaultsUtils::sellerIdKey,
                             UserDefaultsUtils::transactionPendingConfirmRevertKey,
                             UserDefaultsUtils::timerCanExecuteKey};

TEST_F(UserDefaultsUtilsTest, KeyNames) {
    // The names are spelled out because stored data is looked up by them: a renamed key would no
    // longer find values written earlier.
    EXPECT_STREQ(UserDefaultsUtils::marketplaceIdKey, "marketplace_id");
    EXPECT_STREQ(UserDefaultsUtils::sellerIdKey, "seller_id");
    EXPECT_STREQ(UserDefaultsUtils::transactionPendingConfirmRevertKey,
                 "transaction_pending_confirm_revert");
    EXPECT_STREQ(UserDefaultsUtils::timerCanExecuteKey, "timer_can_execute_key");
}

TEST_F(UserDefaultsUtilsTest, FreshStoreHoldsNothing) {
    for (const char* key : kKeys) {
        EXPECT_EQ(UserDefaultsUtils::get(key), std::nullopt) << key;
    }
}

TEST_F(UserDefaultsUtilsTest, SetReplacesAndFalseIsAValue) {
    // The value comes first and the key second. A stored false must differ from an absent key, so
    // presence is checked before the value.
    UserDefaultsUtils::set(false, UserDefaultsUtils::timerCanExecuteKey);
    const auto flag = UserDefaultsUtils::get(UserDefaultsUtils::timerCanExecuteKey);
    ASSERT_TRUE(flag.has_value());
    EXPECT_EQ(*flag, json(false));

    UserDefaultsUtils::set("mkt-1", UserDefaultsUtils::marketplaceIdKey);
    UserDefaultsUtils::set("mkt-2", UserDefaultsUtils::marketplaceIdKey);
    EXPECT_EQ(UserDefaultsUtils::get(UserDefaultsUtils::marketplaceIdKey), json("mkt-2"));
}

TEST_F(UserDefaultsUtilsTest, RemoveLeavesNothingAndIgnoresAbsentKeys) {
    // This key is left alone while the other one is removed twice, and must still hold its value
    // afterwards.
    UserDefaultsUtils::set("s", UserDefaultsUtils::sellerIdKey);
    UserDefaultsUtils::set(json{{"action", "confirm"}},
                           UserDefaultsUtils::transactionPendingConfirmRevertKey);
    UserDefaultsUtils::remove(UserDefaultsUtils::transactionPendingConfirmRevertKey);
    EXPECT_EQ(UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey),
              std::nullopt);
    EXPECT_NO_THROW(
        UserDefaultsUtils::remove(UserDefaultsUtils::transactionPendingConfirmRevertKey));
    EXPECT_NO_THROW(UserDefaultsUtils::remove("never_written"));
    EXPECT_EQ(UserDefaultsUtils::get(UserDefaultsUtils::sellerIdKey), json("s"));

    // A property list holds no null: storing none removes the key.
    UserDefaultsUtils::set(nullptr, UserDefaultsUtils::sellerIdKey);
    EXPECT_EQ(UserDefaultsUtils::get(UserDefaultsUtils::sellerIdKey), std::nullopt);
}

TEST_F(UserDefaultsUtilsTest, EveryValueKindSurvivesARestart) {
    const json record = {{"status", "0"}, {"d", "0123ABCD"},  {"tid", "t1"},
                         {"mid", "m1"},   {"sellerId", "s1"}, {"action", "confirm"}};
    // Keys needn't be among the named constants: the last three are free texts, one with a blank
    // in it.
    const std::pair<const char*, json> values[] = {
        {UserDefaultsUtils::marketplaceIdKey, "m1"},
        {UserDefaultsUtils::sellerIdKey, "vendedor \xC3\xA3"},
        {UserDefaultsUtils::transactionPendingConfirmRevertKey, record},
        {UserDefaultsUtils::timerCanExecuteKey, true},
        {"integer", -42},
        {"floating point", 2.5},
        {"array", json::array({1, "two", false})},
    };
    for (const auto& [key, value] : values) {
        UserDefaultsUtils::set(value, key);
    }
    // Removed before the reopen, so the removal has to reach the file just as the values do.
    UserDefaultsUtils::remove("integer");
    reopen();
    for (const auto& [key, value] : values) {
        // key is a const char*, so comparing it directly would compare addresses; the std::string
        // makes it compare text.
        if (std::string(key) == "integer") {
            EXPECT_EQ(UserDefaultsUtils::get(key), std::nullopt);
        } else {
            EXPECT_EQ(UserDefaultsUtils::get(key), value) << key;
        }
    }
}

}  // namespace
}  // namespace morvane
