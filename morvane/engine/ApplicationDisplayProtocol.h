#pragma once

#include <string>

#include "morvane/Export.h"
#include "morvane/engine/TerminalMessageType.h"

namespace morvane {

// The host's display listener: every text for people, with its display code.
// Called on the thread that handles the event (see README: threads).
class MORVANE_EXPORT ApplicationDisplayProtocol {
  public:
    virtual ~ApplicationDisplayProtocol() = default;
    virtual void showMessage(const std::string& var1, TerminalMessageType var2) = 0;
    // Only for the server's two-text display message.
    virtual void showMessage(const std::string& var1, TerminalMessageType var2,
                             const std::string& var3) = 0;
};

}  // namespace morvane
