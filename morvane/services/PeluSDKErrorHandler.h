#pragma once

#include "morvane/Export.h"

namespace morvane {

// The host's short way to upload its log file after a failure (see
// LogDispatcher). Any thread; the instance lives for the whole process.
class MORVANE_EXPORT PeluSDKErrorHandler {
  public:
    static PeluSDKErrorHandler& sharedInstance();

    virtual ~PeluSDKErrorHandler() = default;
    PeluSDKErrorHandler(const PeluSDKErrorHandler&) = delete;
    PeluSDKErrorHandler& operator=(const PeluSDKErrorHandler&) = delete;

    // LogDispatcher::sharedInstance().dispatchLog(), on the caller's thread.
    virtual void notifyFailure();

  private:
    PeluSDKErrorHandler() = default;
};

}  // namespace morvane
