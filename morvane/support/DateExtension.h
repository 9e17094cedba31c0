#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "morvane/Export.h"

namespace morvane {

// The two public date-text conversions for the host: UTC, whole seconds,
// "yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'" (the Z is a literal letter). Pure
// functions: any thread.
class MORVANE_EXPORT DateExtension {
  public:
    using Date = std::chrono::system_clock::time_point;
    static constexpr const char* DATE_FORMAT = "yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'";

    // The text of `date`, rounded down to the whole second. Always present.
    static std::optional<std::string> toString(Date date);
    // None when the text does not follow the pattern exactly, names no
    // valid date and time, or lies outside what a Date holds (about the
    // years 1678 to 2261).
    static std::optional<Date> toDate(const std::string& text);
};

}  // namespace morvane
