#pragma once

#include <memory>

#include "morvane/Export.h"
#include "morvane/support/LogInterceptorProtocolo.h"

namespace morvane {

// The host's handle for registering its log interceptor. Constructing it with
// an interceptor (or nullptr) replaces the process-wide registration; the
// plain constructor leaves an earlier registration in place. Releasing the
// object leaves the registration in place.
class MORVANE_EXPORT PeluApi {
  public:
    PeluApi();
    explicit PeluApi(std::shared_ptr<LogInterceptorProtocolo> logInterceptorProtocolo);

    // This object's interceptor, not the process-wide registration.
    std::shared_ptr<LogInterceptorProtocolo> getLogInterceptorProtocolo() const;
    void setLogInterceptorProtocolo(std::shared_ptr<LogInterceptorProtocolo> interceptor);

  private:
    std::shared_ptr<LogInterceptorProtocolo> _logInterceptorProtocolo;
};

}  // namespace morvane
