#include "morvane/engine/OperationOutcome.h"

#include <string>

#include "morvane/support/PLog.h"

namespace morvane {

bool OperationOutcome::claim(std::string_view call) {
    if (!delivered_.exchange(true)) {
        if (call == "paymentAborted") {
            cancelled_.store(true);
        }
        return true;
    }
    PLog::info([&] { return "Outcome already delivered: " + std::string(call) + " not called"; });
    return false;
}

bool OperationOutcome::claimPixPaid() {
    if (pixPaid_.exchange(true)) {
        PLog::info("Outcome already delivered: pixPaymentSuccessful not called");
        return false;
    }
    if (delivered_.exchange(true)) {
        // The host was told otherwise first; the payment stands all the same.
        PLog::info("PIX paid after the operation's outcome: pixPaymentSuccessful called");
    }
    return true;
}

}  // namespace morvane
