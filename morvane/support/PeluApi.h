#pragma once

#include <memory>

#include "morvane/Export.h"
#include "morvane/support/LogInterceptorProtocolo.h"

namespace morvane {

// The host's handle for registering its log interceptor. Constructing it with
// an interceptor (or nullptr) replaces the process-wide registration; the
// plain constructor leaves an earlier registration in place. Releasing the
// object leaves the registration in place.
//
// Ownership: the registration holds the interceptor strongly until another
// one (or nullptr) is registered; this object holds its own reference too.
// A line being handed over on another thread may still reach the replaced
// interceptor after the call returns.
//
// Threads: the registration may be replaced from any thread, also from
// inside dump(). One PeluApi object is not synchronised: use it from one
// thread at a time.
class MORVANE_EXPORT PeluApi {
  public:
    PeluApi();
    explicit PeluApi(std::shared_ptr<LogInterceptorProtocolo> logInterceptorProtocolo);

    // This object's interceptor, not the process-wide registration.
    std::shared_ptr<LogInterceptorProtocolo> getLogInterceptorProtocolo() const;
    // Keeps `interceptor` and registers it process-wide (nullptr: none).
    void setLogInterceptorProtocolo(std::shared_ptr<LogInterceptorProtocolo> interceptor);

  private:
    std::shared_ptr<LogInterceptorProtocolo> _logInterceptorProtocolo;
};

}  // namespace morvane
