#pragma once

#include <functional>
#include <string>

namespace morvane::platform {

// The system log (syslog), at level info of the user facility, each line
// tagged with the program's name as the C library's syslog() does. The text
// is always sent as it is, never used as a format. The log socket is opened
// once, at the first line: when there is none, lines go nowhere for the rest
// of the process (there is no attempt per line); when the log daemon went
// away since, one reconnection is tried. A line never blocks: one the daemon
// cannot take at once is dropped. Tests may capture what is written.
class SystemLog {
  public:
    static void write(const std::string& text);
    using Capture = std::function<void(const std::string&)>;
    // Tests: receive every text as well (empty function: stop).
    static void setCapture(Capture capture);
    // Tests: the log socket ("/dev/log" by default), opened at the next
    // line.
    static void setSocketPath(std::string path);
};

}  // namespace morvane::platform
