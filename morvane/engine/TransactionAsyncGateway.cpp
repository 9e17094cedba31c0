/*
 * Runs a repeating timer whose ticks are moved from the global queue to the main queue, and passes
 * a session's confirm and revert records to the process-wide ConfirmationOutbox. A record is first
 * kept, then the record in the outbox's answer is sent; confirmOrRevertAsyncTransaction does both
 * in that order. Session clean-up switches the stored flag off and empties the current record
 * before the outbox is told. The timer task guards its state with a mutex, while the gateway's own
 * record has no lock.
 */
#include "morvane/engine/TransactionAsyncGateway.h"

#include <chrono>
#include <utility>

#include "morvane/engine/ConfirmationOutbox.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/platform/runloop/DispatchTimerSource.h"
#include "morvane/support/PLog.h"
#include "morvane/support/UserDefaultsUtils.h"

namespace morvane {

// --- TimerTaskTransaction ----------------------------------------------------

TransactionAsyncGateway::TimerTaskTransaction::TimerTaskTransaction(
    std::function<void()> eventHandler)
    : eventHandler_(std::move(eventHandler)) {}

// The timer is moved out under the lock and cancelled after it is released, so mutex_ is not held
// during the calls into it. A task that never needed its timer has none to cancel.
TransactionAsyncGateway::TimerTaskTransaction::~TimerTaskTransaction() {
    std::shared_ptr<platform::DispatchTimerSource> timer;
    {
        const platform::MutexLock lock(mutex_);
        timer = std::move(timer_);
    }
    if (timer) {
        timer->setEventHandler({});
        timer->cancel();
    }
}

std::shared_ptr<platform::DispatchTimerSource>
TransactionAsyncGateway::TimerTaskTransaction::getTimer() {
    const platform::MutexLock lock(mutex_);
    return getTimerLocked();
}

// Separate from getTimer so that resume and suspend, which already hold mutex_, can reach the
// timer without locking twice. Creating it under the lock gives two first callers the same timer.
std::shared_ptr<platform::DispatchTimerSource>
TransactionAsyncGateway::TimerTaskTransaction::getTimerLocked() {
    if (!timer_) {
        const auto interval = std::chrono::duration_cast<platform::Clock::Duration>(
            std::chrono::duration<double>(timeInterval));
        timer_ = platform::DispatchTimerSource::create(platform::DispatchQueue::global(), interval,
                                                       platform::Clock::shared());
        // The fire itself only hands the tick to the main queue: all state
        // of the gateway lives there. The task is reached weakly, so a
        // released task gets no more ticks.
        std::weak_ptr<TimerTaskTransaction> weak = weak_from_this();
        // weak_from_this is empty unless a shared_ptr owns the task, and every tick would then be
        // dropped.
        timer_->setEventHandler([weak] {
            platform::DispatchQueue::main()->async([weak] {
                // Locked only here, on the main queue, so a tick keeps the task alive no longer
                // than its fire() call.
                if (auto task = weak.lock()) {
                    task->fire();
                }
            });
        });
    }
    return timer_;
}

void TransactionAsyncGateway::TimerTaskTransaction::resume() {
    const platform::MutexLock lock(mutex_);
    // Repeated calls reach the dispatch timer once: resume, resume, suspend gives it one resume
    // and one suspend.
    if (state_ != State::resumed) {
        state_ = State::resumed;
        getTimerLocked()->resume();
    }
}

void TransactionAsyncGateway::TimerTaskTransaction::suspend() {
    const platform::MutexLock lock(mutex_);
    // A new task is already suspended, so suspending it first does nothing and creates no timer.
    if (state_ != State::suspended) {
        state_ = State::suspended;
        getTimerLocked()->suspend();
    }
}

bool TransactionAsyncGateway::TimerTaskTransaction::isRunning() const {
    const platform::MutexLock lock(mutex_);
    return state_ == State::resumed;
}

bool TransactionAsyncGateway::TimerTaskTransaction::hasTimer() const {
    const platform::MutexLock lock(mutex_);
    return timer_ != nullptr;
}

void TransactionAsyncGateway::TimerTaskTransaction::fire() {
    // A fire handed over just before a suspension is dropped.
    if (isRunning() && eventHandler_) {
        // isRunning has released mutex_ by now, so the handler may itself call suspend or resume
        // on this task without deadlock.
        eventHandler_();
    }
}

// --- TransactionAsyncGateway -------------------------------------------------

std::shared_ptr<TransactionAsyncGateway> TransactionAsyncGateway::create() {
    return std::shared_ptr<TransactionAsyncGateway>(new TransactionAsyncGateway());
}

TransactionAsyncGateway::TransactionAsyncGateway() = default;

TransactionAsyncGateway::~TransactionAsyncGateway() = default;

KeptRecord TransactionAsyncGateway::keepAsyncTransaction(
    const nlohmann::json& parameters, const std::optional<nlohmann::json>& replacing) {
    PLog::info("ConfirmOrRevertAsyncTransaction");
    // Set before the outbox answers, so it is the current record even when the answer carries
    // none.
    parameters_ = parameters;
    // The flag and the record: one file write, made before this returns.
    return ConfirmationOutbox::shared().keep(parameters, replacing);
}

void TransactionAsyncGateway::sendAsyncTransaction(const nlohmann::json& parameters) {
    ConfirmationOutbox::shared().send(parameters);
}

void TransactionAsyncGateway::confirmOrRevertAsyncTransaction(const nlohmann::json& parameters) {
    // With no record in the answer nothing is sent. What is sent is the outbox's record, not the
    // argument.
    if (const auto kept = keepAsyncTransaction(parameters); kept.record) {
        sendAsyncTransaction(*kept.record);
    }
}

void TransactionAsyncGateway::setCanTimer(bool value) {
    PLog::info([&] { return std::string("SetCanTimer -> ") + (value ? "true" : "false"); });
    UserDefaultsUtils::set(nlohmann::json(value), UserDefaultsUtils::timerCanExecuteKey);
}

void TransactionAsyncGateway::resetParameters() {
    PLog::info("Reset parameters");
    // An empty object, as at construction, not a JSON null.
    parameters_ = nlohmann::json::object();
}

void TransactionAsyncGateway::confirmationError() {
    ConfirmationOutbox::shared().confirmationError();
}

void TransactionAsyncGateway::sessionEnded(const Connection* session,
                                           const std::string& transactionId) {
    // The clean-up's keys: one file write.
    UserDefaultsUtils::Batch batch;
    setCanTimer(false);
    MessageHandler::resetCounterAsync();
    resetParameters();
    // Still inside the batch, which lives until the closing brace.
    ConfirmationOutbox::shared().sessionEnded(session, transactionId);
}

bool TransactionAsyncGateway::isTimerRunning() {
    return ConfirmationOutbox::shared().isTimerRunning();
}

}  // namespace morvane
