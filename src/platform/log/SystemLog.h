#pragma once

#include <functional>
#include <string>

namespace morvane::platform {

// The system log (syslog). The text is always an argument, never a format.
// Tests may capture what is written.
class SystemLog {
  public:
    static void write(const std::string& text);
    using Capture = std::function<void(const std::string&)>;
    // Tests: receive every text as well (empty function: stop).
    static void setCapture(Capture capture);
};

}  // namespace morvane::platform
