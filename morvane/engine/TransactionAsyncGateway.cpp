#include "morvane/engine/TransactionAsyncGateway.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "morvane/engine/ApiGateway/ApiGateway.h"
#include "morvane/engine/ConfirmationRecord.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/platform/runloop/DispatchTimerSource.h"
#include "morvane/support/PLog.h"
#include "morvane/support/UserDefaultsUtils.h"

namespace morvane {

namespace {

// Gateways whose timer is resumed. They stay alive here after their
// operation ended, so that a held record is still posted. Never destroyed,
// so nothing is torn down while the dispatch pool may still fire.
struct RunningGateways {
    platform::Mutex mutex;
    std::map<const TransactionAsyncGateway*, std::shared_ptr<TransactionAsyncGateway>> gateways
        MORVANE_GUARDED_BY(mutex);
};

RunningGateways& runningGateways() {
    static auto* running = new RunningGateways;
    return *running;
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// Card-charge sessions begun or ended in this process.
std::atomic<std::uint64_t> cardSessionBoundaries{0};

std::optional<nlohmann::json> storedRecord() {
    return UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey);
}

// The listed records of other sales (an array, empty when there are none).
nlohmann::json listedRecords() {
    auto list = UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertListKey);
    return list && list->is_array() ? std::move(*list) : nlohmann::json::array();
}

void storeListedRecords(const nlohmann::json& list) {
    if (list.empty()) {
        UserDefaultsUtils::remove(UserDefaultsUtils::transactionPendingConfirmRevertListKey);
    } else {
        UserDefaultsUtils::set(list, UserDefaultsUtils::transactionPendingConfirmRevertListKey);
    }
}

// The entry of `list` for the same sale and outcome as `record`.
nlohmann::json::iterator findListed(nlohmann::json& list, const nlohmann::json& record) {
    return std::find_if(list.begin(), list.end(), [&record](const nlohmann::json& entry) {
        return ConfirmationRecord::sameTransaction(entry, record);
    });
}

bool isEmptyRecord(const std::optional<nlohmann::json>& record) {
    return !record || !record->is_object() || record->empty();
}

// Adds `record` to the list unless it is listed already.
void addListed(const nlohmann::json& record) {
    auto list = listedRecords();
    if (findListed(list, record) == list.end()) {
        list.push_back(record);
        storeListedRecords(list);
    }
}

// A revert is the kit's to post: listed, where no END removes it and no
// card charge sends it to the server.
void listRevert(const nlohmann::json& record) {
    PLog::info("SaveModel -> listed: the kit posts the revert itself");
    addListed(record);
}

bool anyGatewayRunning() {
    auto& running = runningGateways();
    const platform::MutexLock lock(running.mutex);
    return !running.gateways.empty();
}

}  // namespace

// --- TimerTaskTransaction ----------------------------------------------------

TransactionAsyncGateway::TimerTaskTransaction::TimerTaskTransaction(
    std::function<void()> eventHandler)
    : eventHandler_(std::move(eventHandler)) {}

TransactionAsyncGateway::TimerTaskTransaction::~TimerTaskTransaction() {
    if (timer_) {
        timer_->setEventHandler({});
        timer_->cancel();
    }
}

std::shared_ptr<platform::DispatchTimerSource>
TransactionAsyncGateway::TimerTaskTransaction::getTimer() {
    if (!timer_) {
        const auto interval = std::chrono::duration_cast<platform::Clock::Duration>(
            std::chrono::duration<double>(timeInterval));
        timer_ = platform::DispatchTimerSource::create(platform::DispatchQueue::global(), interval,
                                                       platform::Clock::shared());
        // The fire itself only hands the tick to the main queue: all state
        // of the gateway lives there. The task is reached weakly, so a
        // released task gets no more ticks.
        std::weak_ptr<TimerTaskTransaction> weak = weak_from_this();
        timer_->setEventHandler([weak] {
            platform::DispatchQueue::main()->async([weak] {
                if (auto task = weak.lock()) {
                    task->fire();
                }
            });
        });
    }
    return timer_;
}

void TransactionAsyncGateway::TimerTaskTransaction::resume() {
    if (state_ != State::resumed) {
        state_ = State::resumed;
        getTimer()->resume();
    }
}

void TransactionAsyncGateway::TimerTaskTransaction::suspend() {
    if (state_ != State::suspended) {
        state_ = State::suspended;
        getTimer()->suspend();
    }
}

bool TransactionAsyncGateway::TimerTaskTransaction::isRunning() const {
    return state_ == State::resumed;
}

bool TransactionAsyncGateway::TimerTaskTransaction::hasTimer() const {
    return timer_ != nullptr;
}

void TransactionAsyncGateway::TimerTaskTransaction::fire() {
    // A fire handed over just before a suspension is dropped.
    if (state_ == State::resumed && eventHandler_) {
        eventHandler_();
    }
}

// --- TransactionAsyncGateway -------------------------------------------------

std::shared_ptr<TransactionAsyncGateway> TransactionAsyncGateway::create() {
    return std::shared_ptr<TransactionAsyncGateway>(new TransactionAsyncGateway());
}

TransactionAsyncGateway::TransactionAsyncGateway() = default;

TransactionAsyncGateway::~TransactionAsyncGateway() = default;

void TransactionAsyncGateway::confirmOrRevertAsyncTransaction(const nlohmann::json& parameters) {
    auto self = shared_from_this();
    // The flag and a hold's record: one file write.
    UserDefaultsUtils::Batch batch;
    PLog::info("ConfirmOrRevertAsyncTransaction");
    parameters_ = parameters;
    handOverBoundary_ = cardSessionBoundaries.load();
    setCanTimer(true);
    getApiGateway()->confirmOrRevert(parameters);
}

void TransactionAsyncGateway::confirmRevertTransactionSuccess(bool isConfirm,
                                                              const nlohmann::json& posted) {
    auto self = shared_from_this();
    UserDefaultsUtils::Batch batch;
    PLog::info([&] {
        return std::string("ConfirmRevertTransactionSuccess -> isConfirm: ") + boolText(isConfirm);
    });
    // Only the record that was accepted is removed: other sales' records,
    // stored or listed since this one was posted, must still be posted.
    const auto stored = storedRecord();
    if (stored && ConfirmationRecord::sameTransaction(*stored, posted)) {
        removeModel();
    }
    auto list = listedRecords();
    if (const auto listed = findListed(list, posted); listed != list.end()) {
        list.erase(listed);
        storeListedRecords(list);
    }
    if (storedRecord() || !list.empty()) {
        PLog::info("Stored record kept: it belongs to another transaction");
        return;
    }
    cancelTimerTask();
    setCanTimer(false);
}

void TransactionAsyncGateway::confirmRevertTransactionError(bool isConfirm,
                                                            const nlohmann::json& posted) {
    auto self = shared_from_this();
    UserDefaultsUtils::Batch batch;
    PLog::info([&] {
        return std::string("ConfirmRevertTransactionError -> isConfirm: ") + boolText(isConfirm);
    });
    // The record that was refused (or got no answer) is the one kept for the
    // timer: not the current record, which an END may have emptied or a
    // later sale replaced.
    storeRecord(posted);
    startTimerTask();
}

void TransactionAsyncGateway::saveModel() {
    PLog::info(
        [&] { return "SaveModel -> parameters: " + ConfirmationRecord::describe(parameters_); });
    if (isEmptyRecord(parameters_)) {
        PLog::info("SaveModel skipped: empty record");
        return;
    }
    // A listed record that a tick has handed over is held where it is.
    auto list = listedRecords();
    if (findListed(list, parameters_) != list.end()) {
        return;
    }
    if (ConfirmationRecord::isRevert(parameters_)) {
        listRevert(parameters_);
        return;
    }
    UserDefaultsUtils::set(parameters_, UserDefaultsUtils::transactionPendingConfirmRevertKey);
}

void TransactionAsyncGateway::storeRecord(const nlohmann::json& record) {
    PLog::info([&] { return "SaveModel -> parameters: " + ConfirmationRecord::describe(record); });
    if (isEmptyRecord(record)) {
        PLog::info("SaveModel skipped: empty record");
        return;
    }
    auto list = listedRecords();
    if (const auto listed = findListed(list, record); listed != list.end()) {
        *listed = record;
        storeListedRecords(list);
        return;
    }
    if (ConfirmationRecord::isRevert(record)) {
        listRevert(record);
        return;
    }
    const auto stored = storedRecord();
    const bool sameSale = stored && ConfirmationRecord::sameTransaction(*stored, record);
    // A session that began or ended since this gateway handed the record
    // over may remove or replace the stored record without posting it.
    const bool late = handOverBoundary_ != cardSessionBoundaries.load();
    if (sameSale || (isEmptyRecord(stored) && !late)) {
        UserDefaultsUtils::set(record, UserDefaultsUtils::transactionPendingConfirmRevertKey);
        return;
    }
    PLog::info("SaveModel -> listed beside the stored record");
    list.push_back(record);
    storeListedRecords(list);
}

void TransactionAsyncGateway::removeModel() {
    PLog::info("RemoveModel");
    UserDefaultsUtils::remove(UserDefaultsUtils::transactionPendingConfirmRevertKey);
}

void TransactionAsyncGateway::setCanTimer(bool value) {
    PLog::info([&] { return std::string("SetCanTimer -> ") + boolText(value); });
    UserDefaultsUtils::set(nlohmann::json(value), UserDefaultsUtils::timerCanExecuteKey);
}

std::shared_ptr<ApiGateway> TransactionAsyncGateway::getApiGateway() {
    if (!apiGateway_) {
        apiGateway_ =
            ApiGateway::create(std::static_pointer_cast<ApiGatewayProtocol>(shared_from_this()));
    }
    return apiGateway_;
}

void TransactionAsyncGateway::setFirstExecution() {
    auto self = shared_from_this();
    UserDefaultsUtils::Batch batch;
    PLog::info("SetFirstExecution");
    saveModel();
    MessageHandler::addToCounterAsync(1);
    setCanTimer(true);
    if (!getTimerTaskTransaction()->isRunning()) {
        PLog::info("Timer is not Running");
        startTimerTask();
    }
}

void TransactionAsyncGateway::resetParameters() {
    PLog::info("Reset parameters");
    parameters_ = nlohmann::json::object();
}

std::shared_ptr<TransactionAsyncGateway::TimerTaskTransaction>
TransactionAsyncGateway::getTimerTaskTransaction() {
    PLog::info("GetTimerTaskTransaction");
    if (!timerTaskTransaction_) {
        PLog::info("TimerTaskTransaction null");
        std::weak_ptr<TransactionAsyncGateway> weak = weak_from_this();
        timerTaskTransaction_ = std::make_shared<TimerTaskTransaction>([weak] {
            if (auto gateway = weak.lock()) {
                gateway->onTimerTick();
            }
        });
    }
    return timerTaskTransaction_;
}

void TransactionAsyncGateway::confirmationError() {
    auto self = shared_from_this();
    PLog::info("ConfirmationError");
    setCanTimer(true);
    PLog::info("Timer resume");
    getTimerTaskTransaction()->resume();
    updateKeepAlive();
}

void TransactionAsyncGateway::startTimerTask() {
    auto self = shared_from_this();
    PLog::info("StartTimerTask, Timer resume");
    getTimerTaskTransaction()->resume();
    updateKeepAlive();
}

void TransactionAsyncGateway::cancelTimerTask() {
    auto self = shared_from_this();
    PLog::info("CancelTimerTask, Timer suspend");
    getTimerTaskTransaction()->suspend();
    updateKeepAlive();
}

void TransactionAsyncGateway::suspendTimerIfAny() {
    if (timerTaskTransaction_ && timerTaskTransaction_->isRunning()) {
        cancelTimerTask();
    }
}

void TransactionAsyncGateway::sessionEnded(const std::string& transactionId) {
    auto self = shared_from_this();
    UserDefaultsUtils::Batch batch;
    cardSessionBoundary();
    auto list = listedRecords();
    const auto before = list.size();
    // The server has this session's result, so a confirm of it is done
    // with; a revert is not, until the provider accepts it.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&transactionId](const nlohmann::json& entry) {
                                  return !transactionId.empty() &&
                                         ConfirmationRecord::isConfirm(entry) &&
                                         entry.value("tid", nlohmann::json()) == transactionId;
                              }),
               list.end());
    if (list.size() != before) {
        PLog::info("RemoveModel -> listed record of this transaction");
        storeListedRecords(list);
    }
    if (list.empty()) {
        // Nothing is left for this session's timer to post.
        suspendTimerIfAny();
        return;
    }
    // Listed records still wait for the provider.
    PLog::info("Listed records are kept: the kit posts them");
    startTimerTask();
}

void TransactionAsyncGateway::cardSessionBoundary() {
    cardSessionBoundaries.fetch_add(1);
}

bool TransactionAsyncGateway::listStoredRevert() {
    UserDefaultsUtils::Batch batch;
    const auto stored = storedRecord();
    if (!stored || !ConfirmationRecord::isRevert(*stored)) {
        return false;
    }
    PLog::info("Stored revert moved to the list: the kit posts it itself");
    addListed(*stored);
    UserDefaultsUtils::remove(UserDefaultsUtils::transactionPendingConfirmRevertKey);
    return true;
}

void TransactionAsyncGateway::armListedRecords() {
    // On the main queue, where every other change of the list is made.
    platform::DispatchQueue::main()->async([] {
        listStoredRevert();
        // A running timer posts every listed record at its ticks.
        if (anyGatewayRunning() || listedRecords().empty()) {
            return;
        }
        PLog::info("Listed records found: timer armed");
        create()->startTimerTask();
    });
}

bool TransactionAsyncGateway::isTimerRunning() const {
    return timerTaskTransaction_ && timerTaskTransaction_->isRunning();
}

void TransactionAsyncGateway::onTimerTick() {
    auto self = shared_from_this();
    listStoredRevert();
    const auto flag = UserDefaultsUtils::get(UserDefaultsUtils::timerCanExecuteKey);
    const bool canExecute = flag && flag->is_boolean() && flag->get<bool>();
    const auto listed = listedRecords();
    if (!canExecute && listed.empty()) {
        // Nothing may be posted, and whoever allows it again starts a timer
        // of its own: this one stops instead of firing idle for the rest of
        // the process.
        if (timerTaskTransaction_) {
            timerTaskTransaction_->suspend();
            updateKeepAlive();
        }
        return;
    }
    PLog::info(canExecute ? "Can Execute" : "Posting the listed records");
    // The tick's hand-overs: one file write.
    UserDefaultsUtils::Batch batch;
    const auto describe = [](const nlohmann::json& record) {
        PLog::info([&] {
            return "ConfirmOrRevertAsyncTransaction from Timer -> parameters: " +
                   ConfirmationRecord::describe(record);
        });
    };
    // The stored record first (only while posting it is allowed), then each
    // listed one.
    if (canExecute) {
        if (const auto stored = storedRecord()) {
            describe(*stored);
            if (stored->is_object()) {
                confirmOrRevertAsyncTransaction(*stored);
            }
        }
    }
    for (const auto& record : listed) {
        describe(record);
        if (record.is_object()) {
            postListed(record);
        }
    }
}

void TransactionAsyncGateway::postListed(const nlohmann::json& record) {
    PLog::info("ConfirmOrRevertAsyncTransaction");
    handOverBoundary_ = cardSessionBoundaries.load();
    getApiGateway()->confirmOrRevert(record, ApiGateway::Hold::never);
}

void TransactionAsyncGateway::updateKeepAlive() {
    auto& running = runningGateways();
    std::shared_ptr<TransactionAsyncGateway> released;
    {
        const platform::MutexLock lock(running.mutex);
        if (isTimerRunning()) {
            running.gateways.emplace(this, shared_from_this());
        } else {
            auto it = running.gateways.find(this);
            if (it != running.gateways.end()) {
                released = std::move(it->second);
                running.gateways.erase(it);
            }
        }
    }
    // `released` is dropped after the lock; the caller still holds the
    // gateway, so it is not destroyed inside its own operation.
}

}  // namespace morvane
