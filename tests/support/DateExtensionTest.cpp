/*
 * Pins the conversion between dates and their UTC text in both directions: what is written, what
 * survives a round trip and which texts are refused. Expected dates are built from calendar parts
 * by one helper, so they do not depend on the parser under test. Both ends of the representable
 * range are covered, where a whole second can fall outside what a date holds.
 */
#include "morvane/support/DateExtension.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

using Date = DateExtension::Date;
using namespace std::chrono;

// Adds the parts to midnight UTC of the day. Before 1970 the sum is negative: 1969-12-31 23:59:59
// with 500 ms is -500 ms, which cutting towards zero would turn into 1970-01-01T00:00:00Z.
Date at(year_month_day day, hours h, minutes m, seconds s, milliseconds ms = milliseconds{0}) {
    return Date{duration_cast<Date::duration>(sys_days{day}.time_since_epoch() + h + m + s + ms)};
}

TEST(DateExtension, ToStringIsUtcWholeSeconds) {
    struct Case {
        const char* name;
        Date date;
        std::string text;
    };
    const Case cases[] = {
        {"epoch", Date{}, "1970-01-01T00:00:00Z"},
        {"fraction dropped", at(2026y / 1 / 1, 12h, 0min, 0s, 999ms), "2026-01-01T12:00:00Z"},
        {"leap day", at(2024y / 2 / 29, 23h, 59min, 59s), "2024-02-29T23:59:59Z"},
        // Before 1970 a fraction still rounds down, never up to the next second.
        {"before the epoch", at(1969y / 12 / 31, 23h, 59min, 59s, 500ms), "1969-12-31T23:59:59Z"},
        {"latest representable", Date::max(), "2262-04-11T23:47:16Z"},
        {"earliest representable", Date::min(), "1677-09-21T00:12:43Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateExtension::toString(c.date), c.text) << c.name;
    }
}

TEST(DateExtension, RoundTripCutsToWholeSeconds) {
    const Date dates[] = {
        Date{},
        at(2026y / 1 / 1, 12h, 0min, 0s, 999ms),
        at(2000y / 2 / 29, 0h, 0min, 0s),
        at(1969y / 7 / 20, 20h, 17min, 40s, 250ms),
        Date::max(),
        floor<seconds>(Date::min()) + seconds{1},
    };
    for (const Date& date : dates) {
        const auto text = DateExtension::toString(date);
        ASSERT_TRUE(text.has_value());
        // Rounds down as the text does; a cast would cut towards zero and expect 20:17:41 for the
        // 1969 date.
        EXPECT_EQ(DateExtension::toDate(*text), floor<seconds>(date)) << *text;
    }
}

TEST(DateExtension, ToDateReadsExactlyThePattern) {
    EXPECT_EQ(DateExtension::toDate("2024-02-29T23:59:59Z"), at(2024y / 2 / 29, 23h, 59min, 59s));
    EXPECT_EQ(DateExtension::toDate("1970-01-01T00:00:00Z"), Date{});

    // The last two times lie just outside the range: the latest date ends within second 16, and
    // the earliest begins within second 43, after that second's start.
    const char* const rejected[] = {
        "2026-01-01 12:00:00Z",      // blank for the T
        "2026-01-01T12:00:00.000Z",  // fractional seconds
        "2026-01-01T12:00:00+03:00", "2026-01-01T12:00:00",  "2026-01-01T12:00:00z",
        "2026-01-01t12:00:00Z",      "26-01-01T12:00:00Z",   "12026-01-01T12:00:00Z",
        "+026-01-01T12:00:00Z",      "2026-1-01T12:00:00Z",  " 2026-01-01T12:00:00Z",
        "2026-01-01T12:00:00Z ",     "2026/01/01T12:00:00Z", "2026-13-01T12:00:00Z",
        "2026-00-10T12:00:00Z",      "2026-01-00T12:00:00Z", "2026-01-32T12:00:00Z",
        "2025-02-29T12:00:00Z",  // not a leap year
        "1900-02-29T12:00:00Z",      "2026-04-31T12:00:00Z", "2026-01-01T24:00:00Z",
        "2026-01-01T12:60:00Z",      "2026-01-01T12:00:60Z", "2026-01-01T1a:00:00Z",
        "0000-01-01T00:00:00Z",
        "9999-12-31T23:59:59Z",  // beyond what a date holds
        "2262-04-11T23:47:17Z",      "1677-09-21T00:12:43Z", "",
    };
    for (const char* text : rejected) {
        EXPECT_EQ(DateExtension::toDate(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace morvane
