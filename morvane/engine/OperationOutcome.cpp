#include "morvane/engine/OperationOutcome.h"

#include <string>

#include "morvane/support/PLog.h"

namespace morvane {

bool OperationOutcome::claim(std::string_view call) {
    auto expected = State::open;
    if (state_.compare_exchange_strong(
            expected, call == "paymentAborted" ? State::cancelled : State::delivered)) {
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
    auto expected = State::open;
    if (!state_.compare_exchange_strong(expected, State::delivered)) {
        // The host was told otherwise first; the payment stands all the same.
        PLog::info("PIX paid after the operation's outcome: pixPaymentSuccessful called");
    }
    return true;
}

}  // namespace morvane
