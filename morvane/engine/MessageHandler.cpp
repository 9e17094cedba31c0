#include "morvane/engine/MessageHandler.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include "morvane/engine/ApplicationDisplayProtocol.h"
#include "morvane/engine/ConfirmationRecord.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/ExtraCardInformationProtocol.h"
#include "morvane/engine/JsonText.h"
#include "morvane/engine/LogMask.h"
#include "morvane/engine/OperationOutcome.h"
#include "morvane/engine/TerminalPaymentProtocol.h"
#include "morvane/engine/TransactionAsyncGateway.h"
#include "morvane/engine/VoidTransactionProtocol.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/log/StandardOutput.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/PLog.h"
#include "morvane/support/StringExtension.h"
#include "morvane/terminal/AnswerCode.h"
#include "morvane/terminal/PP.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {

namespace {

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// The kit's host texts.
constexpr const char* TEXT_ENTER_PIN = "INSIRA A SENHA";
constexpr const char* TEXT_REMOVE_CARD = "RETIRE O CARTÃO ";
constexpr const char* TEXT_REMOVE_CARD_PLAIN = "RETIRE O CARTAO";
constexpr const char* TEXT_APPROVED = "TRANSAÇÃO APROVADA";
constexpr const char* TEXT_NOT_APPROVED = "TRANSAÇÃO NÃO APROVADA";
constexpr const char* TEXT_CANCELLED = "TRANSAÇÃO CANCELADA";
constexpr const char* TEXT_RELEASED = OperationOutcome::RELEASED_TEXT;
constexpr const char* TEXT_PIX_VOID_OK = "Pix: DEVOLVIDO COM SUCESSO";
constexpr const char* TEXT_VOID_OK = "   ESTORNO OK   ";
constexpr const char* TEXT_PIX_VOID_FAILED = "Pix: FALHA NA DEVOLUÇÃO";
constexpr const char* TEXT_VOID_FAILED = " ESTORNO FALHOU ";
constexpr const char* TEXT_INSERT_CARD = "Insira ou Passe o Cartão";
constexpr const char* TEXT_PIX_FAILED = "PIX FALHOU";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The transaction a card result names: its text "id", or "".
std::string transactionOf(const std::optional<nlohmann::json>& result) {
    if (!result || !result->is_object()) {
        return {};
    }
    const auto id = result->find("id");
    return id != result->end() && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

std::atomic<std::int64_t> MessageHandler::counterAsync_{0};

struct MessageHandler::State {
    TerminalProtocolChannel* tpc = nullptr;
    std::weak_ptr<Connection> conn;
    // The session's pinpad session (Connection::pinpadSession): every pinpad
    // call of the handler is bound to it, and skipped once a newer one has
    // begun. Fixed at creation.
    std::uint64_t pinpadSession = 0;
    // A PIX charge's or PIX return's session (made without a pinpad link of
    // its own); fixed at creation.
    bool pixSession = false;
    // The once-only rule for a handler whose session is gone.
    const std::shared_ptr<OperationOutcome> ownOutcome = std::make_shared<OperationOutcome>();

    // Guards the fields below that other threads set or read: the listeners
    // and operation flags (set-up on the operation's queue, the reconnect on
    // the link's worker), the last result (read by the public classes) and
    // the poll timer (stopped from the link's worker). Never held while
    // calling out. The functions of MessageHandler that take it or call out
    // carry MORVANE_EXCLUDES(state_->mutex) on their definitions in this
    // file, since the header cannot name a member of State: the analysis
    // holds the calls that follow a definition here to it.
    mutable platform::Mutex mutex;
    std::shared_ptr<ExtraCardInformationProtocol> eci MORVANE_GUARDED_BY(mutex);
    std::shared_ptr<TerminalPaymentProtocol> tpp MORVANE_GUARDED_BY(mutex);
    std::shared_ptr<ApplicationDisplayProtocol> apdp MORVANE_GUARDED_BY(mutex);
    std::shared_ptr<VoidTransactionProtocol> vtp MORVANE_GUARDED_BY(mutex);
    std::optional<nlohmann::json> lastTransactionDetails MORVANE_GUARDED_BY(mutex);
    std::optional<std::string> operationInProgress MORVANE_GUARDED_BY(mutex);
    std::string pixVoidCpfOrCnpj MORVANE_GUARDED_BY(mutex);
    std::string pixVoidLast6CharsTyped MORVANE_GUARDED_BY(mutex);
    bool pixTransaction MORVANE_GUARDED_BY(mutex) = false;
    // A card void's or PIX return's session: set with its listener, its
    // operation ("VOI") or its PIX flag, and kept after the END clears them.
    bool voidSession MORVANE_GUARDED_BY(mutex) = false;
    // The host let go of the session (sessionReleased): the listeners above
    // are gone and none is kept again.
    bool released MORVANE_GUARDED_BY(mutex) = false;
    std::shared_ptr<platform::RunLoop::Timer> timer MORVANE_GUARDED_BY(mutex);
    // The code of the command the poll reads for (set with the timer): a
    // final answer of another code is an earlier command's.
    std::string polledCode MORVANE_GUARDED_BY(mutex);
    std::optional<std::uint8_t> terminalResponse MORVANE_GUARDED_BY(mutex);
    std::string transactionId MORVANE_GUARDED_BY(mutex);
    // The ids of the session's own charge, for its sale's records.
    std::string saleMarketplaceId MORVANE_GUARDED_BY(mutex);
    std::string saleSellerId MORVANE_GUARDED_BY(mutex);

    // Main thread only.
    std::shared_ptr<platform::RunLoop::Timer> tlrTimer;
    std::shared_ptr<TransactionAsyncGateway> transactionAsyncGateway;
    bool hasReceipt = true;
    // The transactions whose "FPS" was handled: a result for one of them
    // again changes nothing.
    std::set<std::string> reportedTransactions;

    // A copy of one of the guarded fields, taken under the lock, so that the
    // caller may call out with it after the lock is gone.
    // The analysis does not follow a member pointer: `field` is read under
    // the lock, whichever member it names.
    template <typename T>
    T get(T State::*field) const MORVANE_EXCLUDES(mutex) {
        const platform::MutexLock lock(mutex);
        return this->*field;
    }
};

// --- Creation and set-up -----------------------------------------------------

std::shared_ptr<MessageHandler> MessageHandler::create(TerminalProtocolChannel* tpc,
                                                       std::shared_ptr<Connection> conn) {
    PLog::info("Init MessageHandler");
    return std::shared_ptr<MessageHandler>(new MessageHandler(tpc, std::move(conn)));
}

std::shared_ptr<MessageHandler> MessageHandler::create(std::shared_ptr<Connection> conn) {
    platform::StandardOutput::writeLine("init connection pix");
    std::shared_ptr<MessageHandler> handler(
        new MessageHandler(&TerminalProtocolChannel::shared(), std::move(conn)));
    handler->state_->pixSession = true;
    return handler;
}

MessageHandler::MessageHandler(TerminalProtocolChannel* tpc, std::shared_ptr<Connection> conn)
    : state_(std::make_unique<State>()) {
    state_->tpc = tpc;
    state_->conn = conn;
    state_->pinpadSession =
        conn ? conn->pinpadSession() : TerminalProtocolChannel::shared().callerPinpadSession();
}

MessageHandler::~MessageHandler() {
    stopWaitingTimer();
    if (state_->tlrTimer) {
        state_->tlrTimer->invalidate();
    }
}

void MessageHandler::setTerminalPaymentListener(std::shared_ptr<TerminalPaymentProtocol> tpp)
    MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    if (!state_->released) {
        std::swap(state_->tpp, tpp);
    }
    // The listener it no longer holds goes with `tpp`, after the lock.
}

void MessageHandler::setApplicationDisplayListener(std::shared_ptr<ApplicationDisplayProtocol> apdp)
    MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    if (!state_->released) {
        std::swap(state_->apdp, apdp);
    }
}

void MessageHandler::setExtraCardInformationListener(
    std::shared_ptr<ExtraCardInformationProtocol> eci) MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    if (!state_->released) {
        std::swap(state_->eci, eci);
    }
}

void MessageHandler::setVoidTransactionListener(std::shared_ptr<VoidTransactionProtocol> vtp)
    MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    // Only the void classes hand a session their listener.
    if (vtp) {
        state_->voidSession = true;
    }
    if (!state_->released) {
        std::swap(state_->vtp, vtp);
    }
}

void MessageHandler::sessionReleased() MORVANE_EXCLUDES(state_->mutex) {
    // Moved out under the lock and let go of after it: a listener's
    // destructor is the host's code.
    std::shared_ptr<ExtraCardInformationProtocol> eci;
    std::shared_ptr<TerminalPaymentProtocol> tpp;
    std::shared_ptr<ApplicationDisplayProtocol> apdp;
    std::shared_ptr<VoidTransactionProtocol> vtp;
    const platform::MutexLock lock(state_->mutex);
    state_->released = true;
    eci.swap(state_->eci);
    tpp.swap(state_->tpp);
    apdp.swap(state_->apdp);
    vtp.swap(state_->vtp);
}

bool MessageHandler::isReleased() const MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    return state_->released;
}

void MessageHandler::setSaleIds(const std::string& marketplaceId, const std::string& sellerId)
    MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    state_->saleMarketplaceId = marketplaceId;
    state_->saleSellerId = sellerId;
}

std::optional<nlohmann::json> MessageHandler::getLastTransactionDetails() const
    MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    return state_->lastTransactionDetails;
}

void MessageHandler::setLastTransactionDetails(std::optional<nlohmann::json> details)
    MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    state_->lastTransactionDetails = std::move(details);
}

void MessageHandler::setOperationInProgress(std::optional<std::string> operation)
    MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    if (operation && *operation == "VOI") {
        state_->voidSession = true;
    }
    state_->operationInProgress = std::move(operation);
}

std::optional<std::string> MessageHandler::getOperationInProgress() const
    MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    return state_->operationInProgress;
}

bool MessageHandler::getIsComandAsync() const {
    return false;
}

void MessageHandler::setPixVoidCpfOrCnpj(const std::string& value) MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    state_->pixVoidCpfOrCnpj = value;
}

void MessageHandler::setPixVoidLast6CharsTyped(const std::string& value)
    MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    state_->pixVoidLast6CharsTyped = value;
}

void MessageHandler::setPixTransaction(bool value) MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    state_->pixTransaction = value;
    if (value) {
        state_->voidSession = true;
    }
}

bool MessageHandler::getPixTransaction() const MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    return state_->pixTransaction;
}

std::string MessageHandler::getTransactionId() const MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    return state_->transactionId;
}

std::optional<std::uint8_t> MessageHandler::getTerminalResponse() const
    MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    return state_->terminalResponse;
}

bool MessageHandler::isPollingPinpad() const MORVANE_EXCLUDES(state_->mutex) {
    const auto timer = state_->get(&State::timer);
    return timer && timer->isValid();
}

bool MessageHandler::hasExtraCardInformationListener() const MORVANE_EXCLUDES(state_->mutex) {
    return state_->get(&State::eci) != nullptr;
}

std::shared_ptr<TransactionAsyncGateway> MessageHandler::getTransactionAsyncGateway()
    MORVANE_EXCLUDES(state_->mutex) {
    if (!state_->transactionAsyncGateway) {
        state_->transactionAsyncGateway = TransactionAsyncGateway::create();
    }
    return state_->transactionAsyncGateway;
}

// --- The counter -------------------------------------------------------------

void MessageHandler::addToCounterAsync(std::int64_t n) {
    counterAsync_.fetch_add(n);
}

std::int64_t MessageHandler::getCounterAsync() {
    return counterAsync_.load();
}

void MessageHandler::resetCounterAsync() {
    counterAsync_.store(0);
}

// --- Format helpers ----------------------------------------------------------

std::optional<long long> MessageHandler::toInt(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        // Accumulate negatively so that the smallest value fits too.
        if (value < (std::numeric_limits<long long>::min() + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<long long>::min()) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

std::string MessageHandler::subString(const std::string& text, long long from, long long to) {
    return StringExtension::subString(text, from, to);
}

std::optional<nlohmann::json> MessageHandler::parseJsonBody(const std::string& message,
                                                            long long from, long long to) {
    const auto length = toInt(subString(message, from, to));
    if (!length) {
        return std::nullopt;
    }
    // A length that runs past the end yields the whole message, which does
    // not parse; a negative one the empty text.
    const long long end = *length > 0 && to > std::numeric_limits<long long>::max() - *length
                              ? std::numeric_limits<long long>::max()
                              : to + *length;
    return JsonText::parseContainer(subString(message, to, end));
}

std::string MessageHandler::getErrorMessage(const nlohmann::json& object) {
    if (!object.is_object()) {
        return {};
    }
    const auto error = object.find("error");
    if (error == object.end() || !error->is_object()) {
        return {};
    }
    for (const char* key : {"message", "Msg: "}) {
        const auto it = error->find(key);
        if (it != error->end()) {
            return it->is_string() ? it->get<std::string>() : std::string();
        }
    }
    return {};
}

// --- Dispatch ----------------------------------------------------------------

void MessageHandler::handleServerMessage(const std::string& message)
    MORVANE_EXCLUDES(state_->mutex) {
    // Server messages carry pinpad commands, the FNC input and results:
    // only their code and length are logged.
    PLog::info([&] { return "DataReceived: " + LogMask::message(message); });
    const std::string code = subString(message, 0, 3);

    if (code == "ECL") {
        if (const auto eci = state_->get(&State::eci); eci && !heldBackByCancel(code)) {
            eci->cardLast4DigitsRequested();
        }
    } else if (code == "OPN") {
        if (const auto tpp = state_->get(&State::tpp); tpp && !heldBackByCancel(code)) {
            tpp->currentChargeCanBeAbortedByUser(true);
        }
        sendResponseCode(0);
    } else if (code == "ECC") {
        if (const auto eci = state_->get(&State::eci); eci && !heldBackByCancel(code)) {
            eci->cardCVCRequested();
        }
    } else if (code == "ECE") {
        if (const auto eci = state_->get(&State::eci); eci && !heldBackByCancel(code)) {
            eci->cardExpirationDateRequested();
        }
    } else if (code == "CSR") {
        if (const auto tpp = state_->get(&State::tpp); tpp && !heldBackByCancel(code)) {
            tpp->cardholderSignatureRequested();
        }
        sendResponseCode(0);
    } else if (code == "VTF") {
        handleVoidResult(message, false);
    } else if (code == "VTS") {
        handleVoidResult(message, true);
    } else if (code == "CPA") {
        const auto tpp = state_->get(&State::tpp);
        if (tpp && claimOutcome("paymentAborted")) {
            tpp->paymentAborted();
        }
        sendResponseCode(0);
    } else if (code == "DSA") {
        handleDisplay(message, false);
    } else if (code == "DSB") {
        handleDisplay(message, true);
    } else if (code == "FPS") {
        handleFps(message);
    } else if (code == "FPF") {
        handleFpf(message);
    } else if (code == "GCR") {
        if (!refusedAfterOutcome(message)) {
            showMessage(TEXT_INSERT_CARD, TerminalMessageType::insertOrSwipeCard);
            processDefaultCommand(message, false);
        }
    } else if (code == "CPS") {
        handleCps(message);
    } else if (code == "CPF") {
        handleCpf(message);
    } else if (code == "QRC") {
        handleQrc(message);
    } else if (code == "END") {
        handleEnd(message);
    } else if (!refusedAfterOutcome(message)) {
        processDefaultCommand(message, false);
    }
}

bool MessageHandler::heldBackByCancel(const std::string& code) const {
    if (!outcomeGuard()->cancelled()) {
        return false;
    }
    // The host gave the charge up (paymentAborted is its outcome): what its
    // server still sends is not the host's to show or answer.
    PLog::info([&] { return "Not passed to the host after its cancel: " + code; });
    return true;
}

bool MessageHandler::refusedAfterOutcome(const std::string& command)
    MORVANE_EXCLUDES(state_->mutex) {
    if (!outcomeGuard()->delivered()) {
        return false;
    }
    // The host was told how the operation ended: the cardholder is prompted
    // no more, and the server learns the command was cancelled.
    PLog::info([&] {
        return "Pinpad command not relayed after the operation's outcome: " +
               LogMask::message(command);
    });
    sendResponseCode(rawValue(PP::PP_CANCEL));
    return true;
}

void MessageHandler::handleDisplay(const std::string& message, bool twoTexts)
    MORVANE_EXCLUDES(state_->mutex) {
    const auto length = toInt(subString(message, 3, 6));
    if (!length) {
        failUnreadable();
        return;
    }
    const long long l = *length;
    const std::string text = subString(message, 6, 6 + l);
    const auto rawCode = toInt(subString(message, 6 + l, 9 + l));
    const auto type = rawCode ? terminalMessageTypeFromRawValue(*rawCode) : std::nullopt;
    // The texts are the server's: the lines show the message's code and
    // length.
    if (!twoTexts) {
        PLog::info([&] {
            return "application display listener method called with message: " +
                   LogMask::message(message);
        });
        if (type && !heldBackByCancel("DSA")) {
            showMessage(text, *type);
        }
    } else {
        const std::string second = subString(message, 9 + l, 9 + 2 * l);
        PLog::info([&] {
            return "Application display listener method called with message: " +
                   LogMask::message(message);
        });
        if (type && !heldBackByCancel("DSB")) {
            showMessage(text, *type, second);
        }
    }
    sendResponseCode(0);
}

void MessageHandler::handleVoidResult(const std::string& message, bool success)
    MORVANE_EXCLUDES(state_->mutex) {
    auto result = parseJsonBody(message, 3, 9);
    if (!result) {
        PLog::info(success ? "VTS error processing json" : "VTF error processing json");
        result = MESSAGE_PROCESSING_ERROR;
    }
    const auto vtp = state_->get(&State::vtp);
    if (!claimIfListening(success ? "voidTransactionSuccessful" : "voidTransactionFailed",
                          vtp != nullptr)) {
        // A result after the operation's outcome changes nothing.
        PLog::info(success ? "Result ignored after the operation's outcome: VTS"
                           : "Result ignored after the operation's outcome: VTF");
        sendResponseCode(0);
        return;
    }
    const bool deliver = vtp != nullptr;
    if (!success) {
        // The card-removal prompt is for the host alone: the pinpad has no
        // command of that text.
        sendMessageToApp(TEXT_REMOVE_CARD);
        sendResponseCode(0);
        if (deliver) {
            vtp->voidTransactionFailed(*result);
        }
        sendMessageToApp("VTF");
        return;
    }
    if (message.find("pix_link") != std::string::npos) {
        processDefaultCommand(RMC_VOID_OK, true);
    } else {
        sendMessageToApp("VTS");
    }
    sendResponseCode(0);
    if (deliver) {
        vtp->voidTransactionSuccessful(*result);
    }
    markPaymentSuccessful();
}

void MessageHandler::handleFpf(const std::string& message) MORVANE_EXCLUDES(state_->mutex) {
    auto value = parseJsonBody(message, 3, 9);
    if (!value || !value->is_object()) {
        failUnreadable();
        return;
    }
    const auto tpp = state_->get(&State::tpp);
    if (!claimIfListening("paymentFailed", tpp != nullptr)) {
        // A result after the operation's outcome changes nothing: the host,
        // the pinpad and the provider keep what they were told.
        PLog::info("Result ignored after the operation's outcome: FPF");
        sendResponseCode(0);
        return;
    }
    const std::string text = getErrorMessage(*value);
    if (value->contains("confirmation_error")) {
        confirmationError();
    }
    PLog::info([&] { return "FPF message: " + LogMask::length(text); });
    (*value)["responseCode"] = "ERR_FPF";
    markPaymentFailed();
    if (tpp) {
        tpp->paymentFailed(*value);
    }
    promptCardRemoval(RMC_FAILED);
    sendMessageToApp("FPF");
    // The card-removal prompt for the host alone (see handleVoidResult).
    sendMessageToApp(TEXT_REMOVE_CARD_PLAIN);
    sendMessageToApp(text);
    sendResponseCode(0);
}

void MessageHandler::handleCps(const std::string& message) MORVANE_EXCLUDES(state_->mutex) {
    if (ignoredOutsidePixCharge(message)) {
        return;
    }
    const auto value = parseJsonBody(message, 3, 9);
    const auto tpp = state_->get(&State::tpp);
    if (!value) {
        sendResponseCode(rawValue(PP::PP_COMMERR));
        if (claimOutcome("pixPaymentFailed") && tpp) {
            tpp->pixPaymentFailed(MESSAGE_PROCESSING_ERROR);
        }
        return;
    }
    setLastTransactionDetails(*value);
    markPaymentSuccessful();
    sendResponseCode(0);
    // The PIX charge's payment is made whatever the host was told before:
    // it is reported, once.
    if (outcomeGuard()->claimPixPaid() && tpp) {
        tpp->pixPaymentSuccessful(*value);
    }
}

void MessageHandler::handleCpf(const std::string& message) MORVANE_EXCLUDES(state_->mutex) {
    if (ignoredOutsidePixCharge(message)) {
        return;
    }
    auto value = parseJsonBody(message, 3, 9);
    const auto tpp = state_->get(&State::tpp);
    if (!value) {
        sendResponseCode(rawValue(PP::PP_COMMERR));
        if (claimOutcome("pixPaymentFailed") && tpp) {
            tpp->pixPaymentFailed(MESSAGE_PROCESSING_ERROR);
        }
        return;
    }
    if (!claimOutcome("pixPaymentFailed")) {
        PLog::info("Result ignored after the operation's outcome: CPF");
        sendResponseCode(0);
        return;
    }
    if (value->is_object() && !value->contains("error")) {
        (*value)["error"] = {{"message", TEXT_PIX_FAILED}};
    }
    setLastTransactionDetails(*value);
    markPaymentFailed();
    sendResponseCode(0);
    if (tpp) {
        tpp->pixPaymentFailed(*value);
    }
}

bool MessageHandler::ignoredOutsidePixCharge(const std::string& message)
    MORVANE_EXCLUDES(state_->mutex) {
    if (isPixChargeSession()) {
        return false;
    }
    // A PIX result in a card charge, card void or PIX return is no result
    // of that operation: it claims nothing and calls nothing, and the
    // operation ends with its own result. The server gets the status it
    // would get for the message (31 for one that cannot be read).
    PLog::info(
        [&] { return "PIX result ignored outside a PIX charge: " + subString(message, 0, 3); });
    sendResponseCode(parseJsonBody(message, 3, 9) ? 0 : rawValue(PP::PP_COMMERR));
    return true;
}

void MessageHandler::handleQrc(const std::string& message) MORVANE_EXCLUDES(state_->mutex) {
    if (startsWith(message, "QRC000")) {
        PLog::info("QRC wait...");
        sendResponseCode(0);
        return;
    }
    if (heldBackByCancel("QRC")) {
        // A code the customer could still pay, for a charge the host gave
        // up: never shown.
        return;
    }
    const auto length = toInt(subString(message, 3, 6));
    if (length) {
        showMessage(subString(message, 6, 6 + *length), TerminalMessageType::pixQrCode);
    } else {
        showMessage(TEXT_PIX_FAILED, TerminalMessageType::pixFailed);
    }
}

void MessageHandler::handleEnd(const std::string& message) MORVANE_EXCLUDES(state_->mutex) {
    const auto operation = getOperationInProgress();
    const auto conn = connection();
    if (operation && *operation == "CHR" && !getPixTransaction()) {
        // The server has this session's result and what its opening message
        // carried: those records are done with; every other waits on.
        getTransactionAsyncGateway()->sessionEnded(conn.get(), getTransactionId());
        PLog::info("Timer FNC async disabled");
    }
    if (conn) {
        conn->markSessionEnded();
    }
    setOperationInProgress(std::nullopt);
    // The session is over: a command still being polled gets no answer.
    stopWaitingTimer();
    sendResponseCode(0);
    // The pinpad's clean-up first.
    if (!outcomeGuard()->cancelled()) {
        closeTerminal("");
    } else if (conn) {
        // The cancel closed the pinpad session: its text stays on the
        // pinpad.
        conn->closeConnection(1000);
    }
    // Ended before its result: that is the operation's failure, after the
    // pinpad's clean-up, so that the host may start its next operation
    // from inside the call.
    if (!outcomeGuard()->delivered() && !(conn && conn->isPaymentSuccessful())) {
        const auto call = failureCall(true);
        if (claimFailure(call)) {
            PLog::info("Session ended without a result");
            callFailureListener(call, SESSION_ENDED_ERROR);
        }
    }
    // The session's end text ("CONEXÃO LIBERADA") comes last: nothing of
    // this session follows it, the host's cancel's paymentAborted included.
    // The operation's one end text: none when the set-up that abandoned the
    // session has shown it.
    std::weak_ptr<MessageHandler> weak = weak_from_this();
    const auto ended = outcomeGuard();
    ended->afterOutcome([weak, message, ended] {
        const auto self = weak.lock();
        const auto session = self ? self->connection() : nullptr;
        if (self && !(session && session->isReleased()) && ended->claimEndText()) {
            self->sendMessageToApp(message);
        }
    });
}

void MessageHandler::endReleasedSession() MORVANE_EXCLUDES(state_->mutex) {
    PLog::info("END of a released session: only the pinpad session is closed");
    stopWaitingTimer();
    // As at any END, the pinpad is put back to idle, unless the host's
    // cancel closed it. Nothing else: no reply (the link is closing), no
    // record let go of (the outbox posts what waits, as after a lost link),
    // and no listener (the session has none left).
    if (!outcomeGuard()->cancelled()) {
        closeTerminal("");
    }
}

// --- The card result ---------------------------------------------------------

void MessageHandler::handleFps(const std::string& message) MORVANE_EXCLUDES(state_->mutex) {
    const auto length = toInt(subString(message, 10, 13));
    const bool lengthRead = length && *length >= 0;
    if (outcomeGuard()->delivered()) {
        handleLateFps(message, lengthRead ? std::optional<long long>(13 + *length) : std::nullopt);
        return;
    }
    {
        // Each result names its own transaction; an id left from an earlier
        // result must not reach this sale's record.
        const platform::MutexLock lock(state_->mutex);
        state_->transactionId.clear();
    }
    if (!lengthRead) {
        notifyOperationFailed(COMMAND_PROCESSING_ERROR);
        return;
    }
    const long long end = 13 + *length;
    auto value = parseJsonBody(message, end, end + 6);
    // The sale's revert is on disk before the pinpad completes the sale
    // (the outbox replaces it once the pinpad has answered): a process
    // killed meanwhile leaves it to the next one. When it cannot be kept,
    // the pinpad is not asked to complete the sale.
    const auto transactionId = transactionOf(value);
    const auto reversal = transactionId.empty() ? KeptRecord{}
                                                : startConfirmOrRevert(rawValue(PP::PP_CANCEL), "",
                                                                       transactionId, false);
    if (!transactionId.empty() && !reversal.onDisk) {
        PLog::info("FNC not sent: the sale could not be recorded");
        onFncFinished(std::move(value), Bytes{}, rawValue(PP::PP_CANCEL), reversal, false);
        return;
    }
    const std::string command = "FNC" + subString(message, 13, end);
    PLog::info([&] {
        return "Send command to terminal: " + LogMask::message(command) + ", isAsync: false";
    });
    if (!state_->tpc) {
        return;
    }
    std::weak_ptr<MessageHandler> weak = weak_from_this();
    const auto completed = std::make_shared<bool>(false);
    const TerminalProtocolChannel::SessionScope scope(state_->pinpadSession);
    state_->tpc->sendACommand(
        command, false,
        [weak, value, reversal, completed](const Bytes& output, std::uint8_t result) {
            *completed = true;
            if (auto self = weak.lock()) {
                self->onFncFinished(value, output, result, reversal, true);
            }
        });
    if (!*completed && scope.refused()) {
        // A newer pinpad session holds the pinpad: it completes nothing of
        // this sale, which is reverted and the host told.
        PLog::info("Pinpad session superseded: FNC not sent");
        onFncFinished(std::move(value), Bytes{}, rawValue(PP::PP_NOTOPEN), reversal, true);
    } else if (!*completed) {
        // No pinpad to complete the sale: the link's code for an answer
        // that never came, so that the sale is reverted and the host told.
        PLog::info("Pinpad gone: FNC not completed");
        onFncFinished(std::move(value), Bytes{}, rawValue(PP::PP_INTERR), reversal, true);
    }
}

void MessageHandler::onFncFinished(std::optional<nlohmann::json> value, const Bytes& output,
                                   std::uint8_t result, const KeptRecord& reversal, bool fncSent)
    MORVANE_EXCLUDES(state_->mutex) {
    const std::string outputText = JsonText::decodeUtf8(toString(output));
    if (!value || !value->is_object()) {
        if (value) {
            setLastTransactionDetails(*value);
        }
        const auto transactionId = getTransactionId();
        const auto kept = startConfirmOrRevert(result, outputText, transactionId, false);
        paymentFailedAfterFnc(MESSAGE_PROCESSING_ERROR, kept.record);
        return;
    }
    setLastTransactionDetails(*value);
    {
        const platform::MutexLock lock(state_->mutex);
        state_->transactionId = transactionOf(value);
    }
    const auto receipts = value->find("receipts");
    state_->hasReceipt = receipts != value->end() && receipts->is_object() &&
                         receipts->contains("sales_receipt_cardholder") &&
                         (*receipts)["sales_receipt_cardholder"].is_string();

    const std::string transactionId = getTransactionId();
    if (!transactionId.empty()) {
        state_->reportedTransactions.insert(transactionId);
    }
    const bool approved = fncSent && terminalResponseIsSuccess(result, output, state_->hasReceipt);
    // An approval counts only as the operation's first outcome: after a
    // cancel that came while the pinpad ran FNC, the sale is reverted.
    const bool confirmed = approved && claimOutcome("paymentSuccessful");
    // The sale's confirm or revert is on disk before anyone hears of the
    // sale (the log interceptor, the server, the host, the pinpad), in place
    // of its reversal: a process killed from here on leaves it to the next
    // process. An approval without a transaction id has nothing to keep.
    const auto kept = fncSent ? startConfirmOrRevert(result, outputText, transactionId, confirmed,
                                                     reversal.record)
                              : reversal;
    PLog::info([&] {
        return "TerminalFncResult: " + std::to_string(result) + ", fncOutput: Optional(" +
               ConfirmationRecord::lengthOnly(toString(output)) +
               "), hasReceipt: " + boolText(state_->hasReceipt);
    });
    if (confirmed && (kept.confirms() || transactionId.empty())) {
        PLog::info("terminalResponseIsSuccess true");
        sendBytesToServer(buildFncResponse(output));
        PLog::info("SDK Tavo: FNC retornado no fluxo charge.");
        (*value)["responseCode"] = "FPS_CONFIRMED";
        paymentSuccessfulAfterFnc(std::move(*value), kept.record);
        return;
    }
    if (approved && !confirmed) {
        PLog::info("Approved after the operation's outcome: the sale is reverted");
        revertUnreported(kept.record);
        return;
    }
    markPaymentFailed();
    // Raised before the hand-over, so that the revert is posted at once.
    addToCounterAsync(1);
    if (fncSent && !confirmed) {
        PLog::info("terminalResponseIsSuccess false");
        (*value)["responseCode"] = "FPS_REVERTED";
        paymentFailedAfterFnc(*value, kept.record);
        return;
    }
    // Approved, or approved by the server and not sent to the pinpad, but
    // not recorded: the kit cannot stand behind the sale, which ends as a
    // declined completion does.
    PLog::info("Sale not recorded: it is reverted");
    paymentFailedAfterFnc(SALE_NOT_RECORDED_ERROR, kept.record, confirmed);
}

void MessageHandler::handleLateFps(const std::string& message, std::optional<long long> end)
    MORVANE_EXCLUDES(state_->mutex) {
    // The host was told how the operation ended: the pinpad is not asked to
    // complete the sale, and nothing is shown or sent for it.
    const std::string transactionId =
        end ? transactionOf(parseJsonBody(message, *end, *end + 6)) : std::string();
    if (transactionId.empty()) {
        PLog::info("Result ignored after the operation's outcome: FPS without a transaction");
        return;
    }
    if (!state_->reportedTransactions.insert(transactionId).second) {
        // That sale's outcome stands, whatever it was.
        PLog::info("Result ignored after the operation's outcome: FPS of a transaction handled");
        return;
    }
    // A sale the host was not told of: undone with the provider, its
    // completion data as for a completion the pinpad never gave.
    PLog::info("Result after the operation's outcome: the sale is reverted without FNC");
    revertUnreported(
        startConfirmOrRevert(rawValue(PP::PP_CANCEL), "", transactionId, false).record);
}

void MessageHandler::revertUnreported(const std::optional<nlohmann::json>& record)
    MORVANE_EXCLUDES(state_->mutex) {
    // Raised before the hand-over, so that the revert is posted at once.
    addToCounterAsync(1);
    sendRecord(record);
}

bool MessageHandler::terminalResponseIsSuccess(std::uint8_t result,
                                               const std::optional<Bytes>& output,
                                               bool hasReceipt) {
    return result == rawValue(PP::PP_OK) && output && !output->empty() && output->front() == '0' &&
           hasReceipt;
}

Bytes MessageHandler::buildFncResponse(const Bytes& output) {
    const std::string text = JsonText::decodeUtf8(toString(output));
    PLog::info([&] { return "fncString: " + ConfirmationRecord::lengthOnly(text); });
    const std::string response = "?" + text + "||";
    PLog::info([&] { return "FncResponse: " + ConfirmationRecord::lengthOnly(response); });
    Bytes bytes = toBytes(response);
    bytes.front() = 0x00;
    PLog::info([&] { return "FncResponse bytes: " + LogMask::reply(bytes); });
    return bytes;
}

void MessageHandler::paymentSuccessfulAfterFnc(nlohmann::json payload,
                                               const std::optional<nlohmann::json>& record)
    MORVANE_EXCLUDES(state_->mutex) {
    markPaymentSuccessful();
    const auto tpp = state_->get(&State::tpp);
    if (tpp) {
        tpp->paymentSuccessful(payload);
    }
    promptCardRemoval(RMC_APPROVED);
    sendRecord(record);
    sendMessageToApp("FPS");
}

void MessageHandler::paymentFailedAfterFnc(const nlohmann::json& payload,
                                           const std::optional<nlohmann::json>& record,
                                           bool approvalClaimed) MORVANE_EXCLUDES(state_->mutex) {
    bool delivered = true;
    if (approvalClaimed) {
        // The approval's claim was this sale's outcome: the host hears of
        // it as the sale's failure.
        callFailureListener(FailureCall::paymentFailed, payload);
        promptCardRemoval(RMC_FAILED);
    } else {
        delivered = notifyOperationFailed(payload);
    }
    // The sale is undone whatever the host was told.
    sendRecord(record);
    if (delivered) {
        sendMessageToApp(TEXT_CANCELLED);
    }
}

// --- Confirmation hand-over --------------------------------------------------

KeptRecord MessageHandler::startConfirmOrRevert(std::int64_t status, const std::string& output,
                                                const std::string& transactionId, bool isConfirm,
                                                const std::optional<nlohmann::json>& replacing)
    MORVANE_EXCLUDES(state_->mutex) {
    if (transactionId.empty()) {
        // Without the transaction the provider cannot be told anything: a
        // sale reported as reverted stays as the server left it.
        PLog::log(std::nullopt, PLog::LOG_TYPE_ERROR,
                  isConfirm ? "No transaction id in the result: the sale cannot be confirmed "
                              "with the provider"
                            : "No transaction id in the result: the sale cannot be reverted "
                              "with the provider",
                  PLog::NO_NUMBER, std::nullopt);
        return {};
    }
    // The ids of this session's own charge, never those a later charge has
    // stored since.
    std::string marketplaceId;
    std::string sellerId;
    {
        const platform::MutexLock lock(state_->mutex);
        marketplaceId = state_->saleMarketplaceId;
        sellerId = state_->saleSellerId;
    }
    auto record =
        ConfirmationRecord::make(status, output, transactionId, marketplaceId, sellerId, isConfirm);
    PLog::info([&] { return "Api gateway model " + ConfirmationRecord::describe(record); });
    return getTransactionAsyncGateway()->keepAsyncTransaction(record, replacing);
}

void MessageHandler::sendRecord(const std::optional<nlohmann::json>& record)
    MORVANE_EXCLUDES(state_->mutex) {
    if (record) {
        getTransactionAsyncGateway()->sendAsyncTransaction(*record);
    }
}

void MessageHandler::confirmationError() MORVANE_EXCLUDES(state_->mutex) {
    getTransactionAsyncGateway()->confirmationError();
}

// --- Replies, flags and texts ------------------------------------------------

std::shared_ptr<Connection> MessageHandler::connection() const {
    return state_->conn.lock();
}

void MessageHandler::sendResponseCode(int status) MORVANE_EXCLUDES(state_->mutex) {
    if (auto conn = connection()) {
        conn->sendCommandResponseCode(status);
    }
}

void MessageHandler::sendTerminalResponse(int status, const Bytes& bytes)
    MORVANE_EXCLUDES(state_->mutex) {
    if (auto conn = connection()) {
        conn->sendCommandResponse(status, bytes);
    }
}

void MessageHandler::sendBytesToServer(const Bytes& bytes) MORVANE_EXCLUDES(state_->mutex) {
    if (auto conn = connection()) {
        conn->sendToServer(bytes);
    }
}

void MessageHandler::markPaymentSuccessful() MORVANE_EXCLUDES(state_->mutex) {
    if (auto conn = connection()) {
        conn->setPaymentSuccessful(true);
    }
}

void MessageHandler::markPaymentFailed() MORVANE_EXCLUDES(state_->mutex) {
    if (auto conn = connection()) {
        conn->setPaymentFailed(true);
    }
}

std::shared_ptr<OperationOutcome> MessageHandler::outcomeGuard() const {
    if (auto conn = connection()) {
        return conn->outcome();
    }
    // A handler that outlived its session keeps the once-only rule itself.
    return state_->ownOutcome;
}

bool MessageHandler::claimOutcome(std::string_view call) {
    return outcomeGuard()->claim(call);
}

bool MessageHandler::claimIfListening(std::string_view call, bool listening) {
    if (listening) {
        return claimOutcome(call);
    }
    if (!outcomeGuard()->delivered()) {
        return true;
    }
    PLog::info([&] { return "Outcome already delivered: " + std::string(call) + " not called"; });
    return false;
}

bool MessageHandler::isVoidSession() const MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    return state_->voidSession;
}

bool MessageHandler::isPixChargeSession() const MORVANE_EXCLUDES(state_->mutex) {
    return state_->pixSession && !isVoidSession();
}

MessageHandler::FailureCall MessageHandler::failureCall(bool sessionFailure) const
    MORVANE_EXCLUDES(state_->mutex) {
    // Each operation class hands its session one of the two listeners. A
    // PIX charge hears of its session's failure through pixPaymentFailed,
    // of a message the kit cannot read through paymentFailed.
    if (isVoidSession()) {
        return FailureCall::voidFailed;
    }
    return sessionFailure && isPixChargeSession() ? FailureCall::pixFailed
                                                  : FailureCall::paymentFailed;
}

bool MessageHandler::claimFailure(FailureCall call) MORVANE_EXCLUDES(state_->mutex) {
    switch (call) {
        case FailureCall::voidFailed:
            return claimIfListening("voidTransactionFailed", state_->get(&State::vtp) != nullptr);
        case FailureCall::pixFailed:
            return claimOutcome("pixPaymentFailed");
        case FailureCall::paymentFailed:
            break;
    }
    return claimIfListening("paymentFailed", state_->get(&State::tpp) != nullptr);
}

void MessageHandler::callFailureListener(FailureCall call, const nlohmann::json& value)
    MORVANE_EXCLUDES(state_->mutex) {
    if (call == FailureCall::voidFailed) {
        if (const auto vtp = state_->get(&State::vtp)) {
            vtp->voidTransactionFailed(value);
        }
    } else if (const auto tpp = state_->get(&State::tpp)) {
        if (call == FailureCall::pixFailed) {
            tpp->pixPaymentFailed(value);
        } else {
            tpp->paymentFailed(value);
        }
    }
}

void MessageHandler::notifyConnectionFailed() MORVANE_EXCLUDES(state_->mutex) {
    const auto call = failureCall(true);
    if (claimFailure(call)) {
        callFailureListener(call, CONNECTION_ERROR);
    }
}

bool MessageHandler::notifyOperationFailed(const nlohmann::json& value)
    MORVANE_EXCLUDES(state_->mutex) {
    const auto call = failureCall(false);
    if (!claimFailure(call)) {
        // The host, the pinpad and the provider keep what they were told.
        return false;
    }
    callFailureListener(call, value);
    promptCardRemoval(RMC_FAILED);
    return true;
}

void MessageHandler::promptCardRemoval(const char* command) MORVANE_EXCLUDES(state_->mutex) {
    if (isReleased()) {
        // The host let go of the session during the outcome's call: the
        // pinpad belongs to whatever the host does next (its next
        // operation's session, say), which this prompt would cut into. The
        // session's END, if it still comes, closes the pinpad session.
        PLog::info("Card-removal prompt not sent: the session was released");
        return;
    }
    processDefaultCommand(command, true);
}

void MessageHandler::failUnreadable() MORVANE_EXCLUDES(state_->mutex) {
    if (!notifyOperationFailed(MESSAGE_PROCESSING_ERROR)) {
        sendResponseCode(rawValue(PP::PP_COMMERR));
    }
}

int MessageHandler::closeTerminal(const std::string& idleText) MORVANE_EXCLUDES(state_->mutex) {
    auto kept = std::make_shared<int>(0);
    if (state_->tpc) {
        // Only the session's own pinpad session is closed: once a newer one
        // has begun (the next sale's opening), the close is skipped.
        const TerminalProtocolChannel::SessionScope scope(state_->pinpadSession);
        state_->tpc->terminalClose(idleText, [kept](int code) { *kept = code; });
    }
    if (auto conn = connection()) {
        conn->closeConnection(1000);
    }
    return *kept;
}

void MessageHandler::showMessage(const std::string& text, TerminalMessageType code,
                                 const std::optional<std::string>& second)
    MORVANE_EXCLUDES(state_->mutex) {
    const auto apdp = state_->get(&State::apdp);
    if (!apdp) {
        return;
    }
    if (second) {
        apdp->showMessage(text, code, *second);
    } else {
        apdp->showMessage(text, code);
    }
}

void MessageHandler::sendMessageToApp(const std::string& message) MORVANE_EXCLUDES(state_->mutex) {
    const std::string code = subString(message, 0, 3);
    // A pinpad command or a result code is named by its code; any other text
    // (the server's among them) by its length alone.
    const bool mapped = code == "GPN" || code == "RMC" || code == "FPS" || code == "FPF" ||
                        code == "END" || code == "VTS" || code == "VTF";
    PLog::info([&] {
        return "Send message to app: " +
               (mapped ? LogMask::message(message) : LogMask::length(message));
    });
    if (code == "GPN") {
        showMessage(TEXT_ENTER_PIN, TerminalMessageType::enterPin);
    } else if (code == "RMC") {
        showMessage(TEXT_REMOVE_CARD, TerminalMessageType::removeCardPrompt);
    } else if (code == "FPS") {
        showMessage(TEXT_APPROVED, TerminalMessageType::transactionApproved);
    } else if (code == "FPF") {
        showMessage(TEXT_NOT_APPROVED, TerminalMessageType::transactionNotApproved);
    } else if (code == "END") {
        showMessage(TEXT_RELEASED, TerminalMessageType::connectionReleased);
    } else if (code == "VTS") {
        showMessage(getPixTransaction() ? TEXT_PIX_VOID_OK : TEXT_VOID_OK,
                    TerminalMessageType::voidApproved);
    } else if (code == "VTF") {
        if (getPixTransaction()) {
            showMessage(TEXT_PIX_VOID_FAILED, TerminalMessageType::pixVoidFailed);
        } else {
            showMessage(TEXT_VOID_FAILED, TerminalMessageType::plainText);
        }
    } else {
        showMessage(message, TerminalMessageType::plainText);
    }
}

// --- The relay ---------------------------------------------------------------

void MessageHandler::processDefaultCommand(const std::string& command, bool notify)
    MORVANE_EXCLUDES(state_->mutex) {
    PLog::info([&] { return "Process default commnad: " + LogMask::message(command); });
    if (notify) {
        sendMessageToApp(command);
    }
    const std::string code = subString(command, 0, 3);
    const bool isAsync = std::any_of(std::begin(ASYNC_COMMANDS), std::end(ASYNC_COMMANDS),
                                     [&code](const char* async) { return code == async; });
    if (!state_->tpc) {
        return;
    }
    std::weak_ptr<MessageHandler> weak = weak_from_this();
    // The link completes a command before it returns, or not at all when
    // there is no pinpad.
    const auto completed = std::make_shared<bool>(false);
    const TerminalProtocolChannel::SessionScope scope(state_->pinpadSession);
    state_->tpc->sendACommand(
        command, isAsync,
        [weak, command, isAsync, completed](const Bytes& output, std::uint8_t result) {
            *completed = true;
            if (auto self = weak.lock()) {
                self->onPinpadResponse(command, isAsync, output, result);
            }
        });
    if (!*completed) {
        if (scope.refused()) {
            pinpadSessionSuperseded(LogMask::message(command));
        } else {
            pinpadGone(LogMask::message(command));
        }
    }
}

void MessageHandler::pinpadSessionSuperseded(const std::string& what)
    MORVANE_EXCLUDES(state_->mutex) {
    // A newer pinpad session (another operation's opening) holds the pinpad:
    // the command is not sent there, and the server hears that this
    // session's pinpad session is not open.
    PLog::info([&] { return "Pinpad session superseded: " + what + " not sent"; });
    stopWaitingTimer();
    sendResponseCode(rawValue(PP::PP_NOTOPEN));
}

void MessageHandler::pinpadGone(const std::string& what) MORVANE_EXCLUDES(state_->mutex) {
    // Nothing will answer: the server gets the link's code for an answer
    // that never came, and no poll runs on.
    PLog::info([&] { return "Pinpad gone: " + what + " not answered"; });
    stopWaitingTimer();
    sendResponseCode(rawValue(PP::PP_INTERR));
}

void MessageHandler::onPinpadResponse(const std::string& command, bool isAsync, const Bytes& output,
                                      std::uint8_t result) MORVANE_EXCLUDES(state_->mutex) {
    PLog::info([&] {
        return "Sending pinpad response to server. pinpad response " + std::to_string(result);
    });
    const std::string code = subString(command, 0, 3);
    if (isAsync) {
        startPoll(code);
        return;
    }
    if (code == "TLI") {
        sendResponseCode(result);
    } else if (code == "TLR") {
        if (state_->tlrTimer) {
            state_->tlrTimer->invalidate();
        }
        std::weak_ptr<MessageHandler> weak = weak_from_this();
        state_->tlrTimer = platform::RunLoop::main().scheduleTimer(
            std::chrono::milliseconds(TLR_DELAY_MS), false, [weak] {
                if (auto self = weak.lock()) {
                    self->respondToTLR();
                }
            });
    } else {
        sendTerminalResponse(result, output);
    }
}

void MessageHandler::respondToTLR() MORVANE_EXCLUDES(state_->mutex) {
    PLog::info("Respond To TLR");
    if (auto conn = connection()) {
        conn->sendCommandResponseCode(0);
    }
}

void MessageHandler::startPoll(const std::string& code) MORVANE_EXCLUDES(state_->mutex) {
    // At most one poll per handler: a command still being polled gets no
    // reply once another asynchronous command starts.
    std::weak_ptr<MessageHandler> weak = weak_from_this();
    auto timer = platform::RunLoop::main().scheduleTimer(
        std::chrono::milliseconds(POLL_INTERVAL_MS), true, [weak] {
            if (auto self = weak.lock()) {
                self->waitForTerminalResponse();
            }
        });
    std::shared_ptr<platform::RunLoop::Timer> previous;
    {
        const platform::MutexLock lock(state_->mutex);
        previous = std::exchange(state_->timer, std::move(timer));
        state_->polledCode = code;
    }
    if (previous) {
        previous->invalidate();
    }
    // The link holds this command's answer for the poll when another
    // command's exchange meets it (the previous poll's is let go).
    if (state_->tpc) {
        state_->tpc->pollStarted(code);
    }
}

void MessageHandler::stopWaitingTimer() MORVANE_EXCLUDES(state_->mutex) {
    std::shared_ptr<platform::RunLoop::Timer> timer;
    std::string polled;
    {
        const platform::MutexLock lock(state_->mutex);
        timer = state_->timer;
        polled = state_->polledCode;
    }
    if (!timer) {
        return;
    }
    const bool polling = timer->isValid();
    timer->invalidate();
    if (polling && state_->tpc) {
        state_->tpc->pollEnded(polled);
    }
}

void MessageHandler::endPollCancelled() MORVANE_EXCLUDES(state_->mutex) {
    // The host's cancel sent the pinpad CAN: the polled command has ended
    // there and no answer of its own will come. The server hears it was
    // cancelled, and the pinpad is polled no more (its next answers are
    // another session's).
    PLog::info("Polled command ended by the host's cancel");
    stopWaitingTimer();
    sendResponseCode(rawValue(PP::PP_CANCEL));
}

void MessageHandler::waitForTerminalResponse() MORVANE_EXCLUDES(state_->mutex) {
    PLog::info("Wait For Terminal Response");
    if (!state_->tpc) {
        return;
    }
    if (outcomeGuard()->cancelled()) {
        endPollCancelled();
        return;
    }
    std::weak_ptr<MessageHandler> weak = weak_from_this();
    const auto completed = std::make_shared<bool>(false);
    const TerminalProtocolChannel::SessionScope scope(state_->pinpadSession);
    state_->tpc->tryRead(true, 1, 0,
                         [weak, completed](const std::optional<Bytes>& data, std::uint8_t result) {
                             *completed = true;
                             if (auto self = weak.lock()) {
                                 self->onTryRead(data, result);
                             }
                         });
    if (!*completed) {
        const auto timer = state_->get(&State::timer);
        // Only the poll still running is answered: one stopped meanwhile
        // (a lost link) gets nothing.
        if (timer && timer->isValid()) {
            if (scope.refused()) {
                pinpadSessionSuperseded("the polled command");
            } else {
                pinpadGone("the polled command");
            }
        }
    }
}

void MessageHandler::onTryRead(const std::optional<Bytes>& data, std::uint8_t result)
    MORVANE_EXCLUDES(state_->mutex) {
    const auto timer = state_->get(&State::timer);
    if (!timer || !timer->isValid()) {
        // The poll was stopped (lost link) while the pinpad was read: the
        // command gets no reply.
        return;
    }
    PLog::info([&] { return "Try Read, result: " + std::to_string(result); });
    bool ends = false;
    if (result == rawValue(PP::PP_OK)) {
        if (!data) {
            PLog::info("Processing false sbout null");
            ends = true;
        } else {
            const std::string text = toString(*data);
            const auto polled = state_->get(&State::polledCode);
            if (platform::Text::isValidUtf8(text) && subString(text, 0, 3) == "NTM") {
                showNotification(text);
            } else if (AnswerCode::answersAnother(*data, polled)) {
                // The late answer to a command the pinpad was still running
                // (an earlier process's, say): the poll reads on for its
                // own. Named by its code alone: its data may be card data.
                PLog::info([&] {
                    return "Pinpad answer dropped: " + AnswerCode::loggable(*data) +
                           " is not the answer to " + polled;
                });
            } else {
                PLog::info("Processing false, is not NTM command");
                ends = true;
            }
        }
    } else if (result == rawValue(PP::PP_PROCESSING)) {
        PLog::info("PP Processing, result = 1");
    } else if (result == rawValue(PP::PP_NOTIFY)) {
        // Go on polling.
    } else {
        PLog::info("Processing false result diff 1 and 2");
        ends = true;
    }
    if (!ends) {
        return;
    }
    if (!data && outcomeGuard()->cancelled()) {
        // The host's cancel cut this read short (its close interrupts the
        // exchange): as between two reads, the command was cancelled.
        endPollCancelled();
        return;
    }
    PLog::info("Processing false -> Timer invalidate, process terminal response");
    stopWaitingTimer();
    processTerminalResponse(data ? *data : Bytes{}, result);
}

void MessageHandler::showNotification(const std::string& text) MORVANE_EXCLUDES(state_->mutex) {
    auto conn = connection();
    if (!conn) {
        return;
    }
    if (conn->isPaymentSuccessful()) {
        showMessage(TEXT_APPROVED, TerminalMessageType::transactionApproved);
        return;
    }
    if (conn->isPaymentFailed()) {
        return;
    }
    const auto length = toInt(subString(text, 6, 9));
    if (!length || *length < 0) {
        return;
    }
    showMessage(subString(text, 9, 9 + *length), TerminalMessageType::processing);
}

void MessageHandler::processTerminalResponse(const Bytes& data, std::uint8_t result)
    MORVANE_EXCLUDES(state_->mutex) {
    const std::string text = toString(data);
    PLog::info([&] { return "Process terminal response, result: " + std::to_string(result); });
    if (result != rawValue(PP::PP_OK)) {
        sendTerminalResponse(result, data);
        return;
    }
    // A final answer that cannot be read is a failed exchange: it must not
    // reach the server as a success, nor repeat an earlier answer's status.
    const auto status = text.empty() || !platform::Text::isValidUtf8(text)
                            ? std::nullopt
                            : toInt(subString(text, 3, 6));
    if (!status || *status < 0 || *status > 255) {
        PLog::info("Process terminal response: unreadable answer");
        sendResponseCode(rawValue(PP::PP_COMMERR));
        return;
    }
    {
        const platform::MutexLock lock(state_->mutex);
        state_->terminalResponse = static_cast<std::uint8_t>(*status);
    }
    Bytes reply;
    const auto count = static_cast<long long>(platform::Text::characterCount(text));
    if (count > 8) {
        reply = toBytes(subString(text, 9, count));
    }
    sendTerminalResponse(static_cast<int>(*status), reply);
}

}  // namespace morvane
