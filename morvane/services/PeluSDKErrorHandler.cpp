/*
 * Turns a failure notice into a log upload.
 */
#include "morvane/services/PeluSDKErrorHandler.h"

#include "morvane/services/LogDispatcher.h"

namespace morvane {

PeluSDKErrorHandler& PeluSDKErrorHandler::sharedInstance() {
    // Never destroyed, so it stays usable during process exit.
    static PeluSDKErrorHandler* const instance = new PeluSDKErrorHandler();
    return *instance;
}

void PeluSDKErrorHandler::notifyFailure() {
    // Dropped, not queued, while an upload is under way.
    LogDispatcher::sharedInstance().dispatchLog();
}

}  // namespace morvane
