#pragma once

#include <string>

#include "morvane/Export.h"

namespace morvane {

// The host application's log sink, registered with PeluApi: every log line
// of the kit is handed to dump(), synchronously, on the thread that logs.
// Lines carry no card data, keys, tokens or the payer's CPF/CNPJ.
//
// Threads: any of the kit's and the host's: the threads that call the kit,
// the main run loop, the kit's background queues, the WebSocket and HTTPS
// clients' threads. dump() may be entered from several threads at once, and
// re-entered: it may log or register another interceptor. The kit may hold
// its pinpad link's lock while it calls dump() (the link's own lines), so
// dump() must neither use the pinpad link nor wait for another thread that
// is calling the kit.
class MORVANE_EXPORT LogInterceptorProtocolo {
  public:
    virtual ~LogInterceptorProtocolo() = default;
    // One whole line, without a line break at its end.
    virtual void dump(const std::string& log) = 0;
};

}  // namespace morvane
