#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "morvane/Export.h"

namespace morvane {

// The two public date-text conversions for the host: UTC, whole seconds,
// "yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'" (the Z is a literal letter).
class MORVANE_EXPORT DateExtension {
  public:
    using Date = std::chrono::system_clock::time_point;
    static constexpr const char* DATE_FORMAT = "yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'";

    // Always present.
    static std::optional<std::string> toString(Date date);
    // None when the text does not follow the pattern exactly.
    static std::optional<Date> toDate(const std::string& text);
};

}  // namespace morvane
