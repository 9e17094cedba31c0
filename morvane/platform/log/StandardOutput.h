#pragma once

#include <functional>
#include <string>

namespace morvane::platform {

// The kit's console lines, one line at a time: to the host's sink
// (ConsoleOutput::setSink) when it set one, else to the process's standard
// output with a line feed added. Tests may capture what is written, wherever
// it goes.
class StandardOutput {
  public:
    static void writeLine(const std::string& text);
    using Capture = std::function<void(const std::string&)>;
    static void setCapture(Capture capture);
};

}  // namespace morvane::platform
