#pragma once

#include <functional>
#include <string>

#include "morvane/Export.h"

namespace morvane::platform {

// Where the kit's console lines go: the short status lines it writes for a
// person watching the process ("Scan Stopped", "FW terminal connected",
// "[WEBSOCKET] Code 1006", "scanning... 3" during a device search). They go
// to the process's standard output unless the host sets a sink; with a sink
// set, each line goes to the sink instead and standard output gets none of
// them. Log lines are not console lines: they reach the log interceptor
// (PeluApi) and the system log.
class MORVANE_EXPORT ConsoleOutput {
  public:
    // Receives one line, without its line feed.
    using Sink = std::function<void(const std::string& line)>;

    // Replaces the earlier sink; an empty function sends the lines to
    // standard output again. Callable from any thread, also from inside the
    // sink. The sink is called on the thread that writes the line (any of
    // the kit's threads, as for the log interceptor), with no lock of the kit
    // held, and may be entered from several threads at once. A line being
    // written while the sink is replaced goes to the old sink or the new one.
    static void setSink(Sink sink);

  private:
    friend class StandardOutput;
    // Hands `line` to the sink; false when none is set.
    static bool deliver(const std::string& line);
};

}  // namespace morvane::platform
