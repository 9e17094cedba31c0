#include "engine/LogMask.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(LogMaskTest, KeepsOnlyTheShapeOfAValue) {
    EXPECT_EQ(LogMask::command("GCR000123SECRET"), "<GCR, 15 characters>");
    EXPECT_EQ(LogMask::command("FNC0001234"), "<FNC, 10 characters>");
    EXPECT_EQ(LogMask::command("EN"), "<2 characters>");
    EXPECT_EQ(LogMask::command(""), "<0 characters>");
    // A garbled code is not echoed either.
    EXPECT_EQ(LogMask::command("4\"1111"), "<6 characters>");
    EXPECT_EQ(LogMask::text("çã1"), "<3 characters>");
    EXPECT_EQ(LogMask::bytes(Bytes{0, 1, 2}), "<3 bytes>");
}

TEST(LogMaskTest, RecordShowsIdsButNotTheFncOutput) {
    const nlohmann::json record = {{"status", 0}, {"d", "0123456789"}, {"tid", "t1"},
                                   {"mid", "m1"}, {"sellerId", "s1"},  {"action", "revert"}};
    const std::string form = LogMask::record(record);
    EXPECT_EQ(form.find("0123456789"), std::string::npos) << form;
    EXPECT_NE(form.find("\"d\": <10 characters>"), std::string::npos) << form;
    EXPECT_NE(form.find("\"tid\": \"t1\""), std::string::npos) << form;
    EXPECT_NE(form.find("\"action\": \"revert\""), std::string::npos) << form;
    EXPECT_EQ(LogMask::record(nlohmann::json::object()), "[:]");
}

}  // namespace
}  // namespace morvane
