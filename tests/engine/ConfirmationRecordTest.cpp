/*
 * Checks confirmation records as plain JSON values, with no store, timer or network: how one is
 * built from a card result, how it is printed for the log, and when two count as the same
 * transaction.
 */
#include "morvane/engine/ConfirmationRecord.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(ConfirmationRecordTest, DataIsTheFncOutputUnlessEmptyOrAnEcho) {
    struct Case {
        std::string output;
        std::string d;
    };
    // The prefix match is case-sensitive and only at the start: "FNC000" becomes nine zeros, while
    // "fnc000" and "1FNC" pass through unchanged.
    const Case cases[] = {
        {"", "000000000"},    {"FNC000", "000000000"}, {"FNC", "000000000"},
        {"fnc000", "fnc000"}, {"0123", "0123"},        {"1FNC", "1FNC"},
    };
    for (const auto& c : cases) {
        const auto record = ConfirmationRecord::make(0, c.output, "t1", "m1", "s1", true);
        EXPECT_EQ(record["d"], c.d) << c.output;
    }
    // Empty ids are kept as given: make still builds the record, and it is the outbox that
    // declines to post it.
    const auto revert = ConfirmationRecord::make(40, "9", "t2", "", "", false);
    EXPECT_EQ(revert, (nlohmann::json{{"status", 40},
                                      {"d", "9"},
                                      {"tid", "t2"},
                                      {"mid", ""},
                                      {"sellerId", ""},
                                      {"action", "revert"}}));
}

TEST(ConfirmationRecordTest, DescriptionShowsIdsButNotTheData) {
    const auto record = ConfirmationRecord::make(0, "0123456789", "t1", "m1", "s1", false);
    const std::string form = ConfirmationRecord::describe(record);
    EXPECT_EQ(form.find("0123456789"), std::string::npos) << form;
    EXPECT_NE(form.find("\"d\": (10 bytes)"), std::string::npos) << form;
    EXPECT_NE(form.find("\"tid\": \"t1\""), std::string::npos) << form;
    EXPECT_NE(form.find("\"action\": \"revert\""), std::string::npos) << form;
    // Values without the record's keys still print, an empty object as "[:]".
    EXPECT_EQ(ConfirmationRecord::describe(nlohmann::json::object()), "[:]");
    EXPECT_EQ(ConfirmationRecord::describe(nlohmann::json::array({1})), "[1]");
}

TEST(ConfirmationRecordTest, SameTransactionComparesTheFourKeys) {
    const auto a = ConfirmationRecord::make(0, "0123", "t1", "m1", "s1", true);
    auto b = a;
    // Data and status take no part in the comparison, so changing both still matches.
    b["d"] = "other";
    b["status"] = 5;
    EXPECT_TRUE(ConfirmationRecord::sameTransaction(a, b));
    for (const char* key : {"tid", "action", "mid", "sellerId"}) {
        auto c = a;
        c[key] = "x";
        EXPECT_FALSE(ConfirmationRecord::sameTransaction(a, c)) << key;
        // A key absent from one side counts as a difference, just like a changed value.
        c.erase(key);
        EXPECT_FALSE(ConfirmationRecord::sameTransaction(a, c)) << key;
    }
    EXPECT_FALSE(ConfirmationRecord::sameTransaction(a, nlohmann::json::array()));
}

}  // namespace
}  // namespace morvane
