#pragma once

#include <string>

#include "morvane/Export.h"

namespace morvane {

// The host application's log sink: every log line of the kit is handed to
// dump(), synchronously, on the thread that logs. dump() may be entered from
// several threads at once.
class MORVANE_EXPORT LogInterceptorProtocolo {
  public:
    virtual ~LogInterceptorProtocolo() = default;
    virtual void dump(const std::string& log) = 0;
};

}  // namespace morvane
