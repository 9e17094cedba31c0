/*
 * Converts between time points and a fixed 20-character UTC text. toString() splits the time into
 * a calendar day and a time of day and prints both. toDate() goes the other way in stages, each
 * relying on the one before: shape, digits, field ranges, calendar, then the range a Date can
 * hold.
 */
#include "morvane/support/DateExtension.h"

#include <cstdint>
#include <cstdio>

namespace morvane {

namespace {

using std::chrono::days;
using std::chrono::seconds;

// Reads `count` decimal digits at `at`; false unless every one is a digit.
bool readDigits(const std::string& text, std::size_t at, std::size_t count, int& out) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    // Written only on success, so a failed read leaves the caller's value as it was.
    out = value;
    return true;
}

}  // namespace

std::optional<std::string> DateExtension::toString(Date date) {
    // Flooring, unlike truncation, also rounds down before 1970: half a second before the epoch
    // gives 1969-12-31T23:59:59Z. It also keeps the time of day below from being negative.
    const auto wholeSeconds = std::chrono::floor<seconds>(date);
    const auto day = std::chrono::floor<days>(wholeSeconds);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss time{wholeSeconds - day};
    int year = static_cast<int>(ymd.year());
    if (year <= 0) {
        year = 1 - year;  // the year of its era, as the pattern's "yyyy" reads
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", year,
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return std::string(text);
}

// The length is tested first, which keeps each fixed index here and in readDigits() inside the
// text.
std::optional<DateExtension::Date> DateExtension::toDate(const std::string& text) {
    // yyyy-MM-ddTHH:mm:ssZ, nothing more and nothing less.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    int year = 0;
    int month = 0;
    int dayOfMonth = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!readDigits(text, 0, 4, year) || !readDigits(text, 5, 2, month) ||
        !readDigits(text, 8, 2, dayOfMonth) || !readDigits(text, 11, 2, hour) ||
        !readDigits(text, 14, 2, minute) || !readDigits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // Second 60 is refused, so a leap second does not parse.
    if (year < 1 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year{year},
                                          std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(dayOfMonth)}};
    // Catches what the digits alone allow, such as month 13 or 2023-02-29.
    if (!ymd.ok()) {
        return std::nullopt;
    }
    // Days since 1970 plus the time of day: 1970-01-02T01:01:01Z gives 86400 + 3600 + 60 + 1 =
    // 90061.
    const std::int64_t total =
        static_cast<std::int64_t>(std::chrono::sys_days{ymd}.time_since_epoch().count()) * 86400 +
        hour * 3600 + minute * 60 + second;
    // The date must be representable: a time point counts nanoseconds in 64
    // bits, which covers the years 1678 to 2261.
    const auto latest = std::chrono::floor<seconds>(Date::max()).time_since_epoch().count();
    // Both limits round inward to whole seconds, so a total that passes cannot overflow in the
    // conversion to the finer Date unit.
    const auto earliest = std::chrono::ceil<seconds>(Date::min()).time_since_epoch().count();
    if (total > latest || total < earliest) {
        return std::nullopt;
    }
    return Date{std::chrono::duration_cast<Date::duration>(seconds{total})};
}

}  // namespace morvane
