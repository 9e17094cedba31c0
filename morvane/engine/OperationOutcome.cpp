/*
 * Settles races between the paths that can end one operation: a compare-exchange on one atomic
 * state lets a single claim move it out of open. A host cancel also raises a flag under the mutex,
 * and end texts that arrive while it is up are queued. A successful claimCancel must therefore be
 * followed by cancelReported, or those texts never run.
 */
#include "morvane/engine/OperationOutcome.h"

#include <string>
#include <utility>

#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/support/PLog.h"

namespace morvane {

bool OperationOutcome::claim(std::string_view call) {
    auto expected = State::open;
    if (state_.compare_exchange_strong(expected, State::delivered)) {
        return true;
    }
    PLog::info([&] { return "Outcome already delivered: " + std::string(call) + " not called"; });
    return false;
}

bool OperationOutcome::claimCancel() {
    {
        // Marked before the claim shows: an END handled right after it
        // finds its end text must wait.
        const platform::MutexLock lock(mutex_);
        auto expected = State::open;
        if (state_.compare_exchange_strong(expected, State::cancelled)) {
            reporting_ = true;
            return true;
        }
    }
    PLog::info("Outcome already delivered: paymentAborted not called");
    return false;
}

void OperationOutcome::cancelReported() {
    std::vector<std::function<void()>> waiting;
    {
        const platform::MutexLock lock(mutex_);
        reporting_ = false;
        waiting.swap(waiting_);
    }
    // The list was swapped out under the lock, so it is walked without holding the mutex; an end
    // text arriving from now on runs directly.
    for (auto& endText : waiting) {
        platform::DispatchQueue::main()->async(std::move(endText));
    }
}

void OperationOutcome::afterOutcome(std::function<void()> endText) {
    bool waits = false;
    {
        const platform::MutexLock lock(mutex_);
        if (reporting_) {
            waiting_.push_back(std::move(endText));
            waits = true;
        }
    }
    if (waits) {
        PLog::info("End text waits for the cancel's paymentAborted");
        return;
    }
    endText();
}

bool OperationOutcome::claimPixPaid() {
    // The exchange yields the earlier value, so only the first paid report passes, whatever state_
    // holds; after a cancel, state_ stays cancelled.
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
