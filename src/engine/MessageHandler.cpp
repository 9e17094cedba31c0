// Placeholder: stores what the session hands it and handles no message yet.
#include "engine/MessageHandler.h"

#include <mutex>

namespace morvane {

// The nested braces hold one key and value pair, which nlohmann::json builds as an object, not an
// array.
const nlohmann::json MessageHandler::MESSAGE_PROCESSING_ERROR = {
    {"error", "Message processing error"}};
const nlohmann::json MessageHandler::COMMAND_PROCESSING_ERROR = {
    {"error", "Command processing error"}};

namespace {
// Shared by all handlers of the process, so it lies outside State and outlives each of them; being
// atomic, it needs none of their mutexes.
std::atomic<std::int64_t> counterAsync{0};
}

// The mutex guards the members that the setters can replace while another thread reads them. tpc
// and conn are set in the constructor, before any other thread can know the handler.
struct MessageHandler::State {
    mutable std::mutex mutex;
    // Not owned: State never deletes it. Null when the handler was created from a connection
    // alone.
    TerminalProtocolChannel* tpc = nullptr;
    // A strong pointer here would form a cycle with the session that owns the handler, and neither
    // would be freed.
    std::weak_ptr<Connection> conn;
    std::shared_ptr<TerminalPaymentProtocol> tpp;
    std::shared_ptr<ApplicationDisplayProtocol> apdp;
    std::shared_ptr<ExtraCardInformationProtocol> eci;
    std::shared_ptr<VoidTransactionProtocol> vtp;
    std::optional<nlohmann::json> lastTransactionDetails;
    std::optional<std::string> operationInProgress;
    std::string pixVoidCpfOrCnpj;
    std::string pixVoidLast6CharsTyped;
    bool pixTransaction = false;
};

MessageHandler::MessageHandler(TerminalProtocolChannel* tpc, std::shared_ptr<Connection> conn)
    : state_(std::make_unique<State>()) {
    state_->tpc = tpc;
    state_->conn = conn;
}

// Defined here because State is complete only in this file, and unique_ptr needs the complete type
// to delete it.
MessageHandler::~MessageHandler() = default;

std::shared_ptr<MessageHandler> MessageHandler::create(TerminalProtocolChannel* tpc,
                                                       std::shared_ptr<Connection> conn) {
    // std::make_shared cannot reach the private constructor, hence the plain new. Handing the
    // object to a shared_ptr at once also makes shared_from_this() usable.
    return std::shared_ptr<MessageHandler>(new MessageHandler(tpc, std::move(conn)));
}

std::shared_ptr<MessageHandler> MessageHandler::create(std::shared_ptr<Connection> conn) {
    return std::shared_ptr<MessageHandler>(new MessageHandler(nullptr, std::move(conn)));
}

void MessageHandler::setTerminalPaymentListener(std::shared_ptr<TerminalPaymentProtocol> tpp) {
    std::lock_guard lock(state_->mutex);
    // The listener replaced here is released while the mutex is held. If this was its last owner,
    // its destructor runs now and must not call back into this handler, as the mutex is not
    // recursive. The other listener setters work the same way.
    state_->tpp = std::move(tpp);
}

void MessageHandler::setApplicationDisplayListener(
    std::shared_ptr<ApplicationDisplayProtocol> apdp) {
    std::lock_guard lock(state_->mutex);
    state_->apdp = std::move(apdp);
}

void MessageHandler::setExtraCardInformationListener(
    std::shared_ptr<ExtraCardInformationProtocol> eci) {
    std::lock_guard lock(state_->mutex);
    state_->eci = std::move(eci);
}

void MessageHandler::setVoidTransactionListener(std::shared_ptr<VoidTransactionProtocol> vtp) {
    std::lock_guard lock(state_->mutex);
    state_->vtp = std::move(vtp);
}

void MessageHandler::handleServerMessage(const std::string&) {}

void MessageHandler::stopWaitingTimer() {}

std::optional<nlohmann::json> MessageHandler::getLastTransactionDetails() const {
    std::lock_guard lock(state_->mutex);
    // The returned copy is made before the lock is released, so the caller can use it while
    // another thread sets new details. Absent means that none were set or that they were cleared
    // with nullopt.
    return state_->lastTransactionDetails;
}

void MessageHandler::setLastTransactionDetails(std::optional<nlohmann::json> details) {
    std::lock_guard lock(state_->mutex);
    state_->lastTransactionDetails = std::move(details);
}

void MessageHandler::setOperationInProgress(std::optional<std::string> operation) {
    std::lock_guard lock(state_->mutex);
    state_->operationInProgress = std::move(operation);
}

std::optional<std::string> MessageHandler::getOperationInProgress() const {
    std::lock_guard lock(state_->mutex);
    return state_->operationInProgress;
}

bool MessageHandler::getIsComandAsync() const {
    return false;
}

void MessageHandler::setPixVoidCpfOrCnpj(const std::string& value) {
    std::lock_guard lock(state_->mutex);
    state_->pixVoidCpfOrCnpj = value;
}

void MessageHandler::setPixVoidLast6CharsTyped(const std::string& value) {
    std::lock_guard lock(state_->mutex);
    state_->pixVoidLast6CharsTyped = value;
}

void MessageHandler::setPixTransaction(bool value) {
    std::lock_guard lock(state_->mutex);
    state_->pixTransaction = value;
}

bool MessageHandler::getPixTransaction() const {
    std::lock_guard lock(state_->mutex);
    return state_->pixTransaction;
}

void MessageHandler::addToCounterAsync() {
    ++counterAsync;
}

std::int64_t MessageHandler::getCounterAsync() {
    return counterAsync.load();
}

void MessageHandler::resetCounterAsync() {
    // Reading and resetting are two separate steps: an increment that lands between a caller's
    // getCounterAsync() and this store is lost.
    counterAsync = 0;
}

}  // namespace morvane
