#pragma once

#include <functional>
#include <string>

namespace morvane::platform {

// The process's standard output, one line at a time (a line feed is added).
// Tests may capture what is written.
class StandardOutput {
  public:
    static void writeLine(const std::string& text);
    using Capture = std::function<void(const std::string&)>;
    static void setCapture(Capture capture);
};

}  // namespace morvane::platform
