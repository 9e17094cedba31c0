#include "morvane/api/PeluTerminalVoidPayment.h"

#include <functional>

#include "morvane/api/ChargeOperations.h"
#include "morvane/api/PeluTerminalPayment.h"
#include "morvane/api/TransactionState.h"
#include "morvane/engine/ConfirmationOutbox.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/engine/OperationOutcome.h"
#include "morvane/engine/ServerMessages.h"
#include "morvane/engine/VoidTransactionProtocol.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/PLog.h"
#include "morvane/support/StringExtension.h"
#include "morvane/terminal/Device.h"
#include "morvane/terminal/DevicesManager.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {

namespace {

constexpr const char* kTerminalConnected = "Terminal conectado. Aguarde...";
constexpr const char* kRequestingPixReturn = "Solicitando devolução do Pix. Aguarde...";
constexpr const char* kRequestingPixList = "Solicitando lista de operações Pix Aguarde...";
constexpr const char* kOperationVoid = "VOI";
constexpr const char* kVoidTooLong = "Void not sent: message too long";
constexpr const char* kPixReturnTooLong = "PIX return not sent: message too long";
constexpr long long kTypedCharsChecked = 6;
constexpr std::size_t kCpfLength = 11;
constexpr std::size_t kCnpjLength = 14;

struct VoidArguments {
    std::shared_ptr<OperationOutcome> outcome;
    std::string transactionId;
    std::string marketplaceId;
    std::string sellerId;
};

struct PixByIdArguments {
    std::shared_ptr<OperationOutcome> outcome;
    std::string transactionId;
    std::string endToEnd;
    std::string typed;
    std::string marketplaceId;
    std::string sellerId;
    bool validateDigits = false;
    std::string logId;
};

struct PixByDocumentArguments {
    std::shared_ptr<OperationOutcome> outcome;
    std::string cpfcnpj;
    std::string typed;
    std::string marketplaceId;
    std::string sellerId;
};

// What differs between the two PIX returns once their input is checked.
struct PixReturn {
    std::shared_ptr<OperationOutcome> outcome;
    // The "VIX" frame for the session's pinpad name; none when too long.
    std::function<std::optional<Bytes>(const std::string& terminalName)> compose;
    const char* requestText = "";
    const char* contractLine = "";
    // A return by document hands its document and typed characters to the
    // session's handler.
    std::optional<std::pair<std::string, std::string>> document;
};

// The last `count` characters of `text`, all of it when it is shorter.
std::string lastCharacters(const std::string& text, long long count) {
    const auto length = static_cast<long long>(platform::Text::characterCount(text));
    return length <= count ? text : StringExtension::subString(text, length - count, length);
}

std::optional<Bytes> voidFrame(const VoidArguments& arguments, const std::string& pinpadName) {
    return ServerMessages::cardVoid(
        {arguments.marketplaceId, arguments.sellerId, arguments.transactionId, pinpadName});
}

}  // namespace

// The void object's shared state: what the background set-up of a void or
// PIX return reads and leaves behind.
struct PeluTerminalVoidPayment::State : TransactionState {
    mutable platform::Mutex mutex;
    std::shared_ptr<VoidTransactionProtocol> terminalVoidPaymentListener MORVANE_GUARDED_BY(mutex);
    bool connectBluetooth MORVANE_GUARDED_BY(mutex) = false;

    std::shared_ptr<VoidTransactionProtocol> voidListener() const MORVANE_EXCLUDES(mutex) {
        platform::MutexLock lock(mutex);
        return terminalVoidPaymentListener;
    }

    void setConnectBluetooth(bool value) MORVANE_EXCLUDES(mutex) {
        platform::MutexLock lock(mutex);
        connectBluetooth = value;
    }

    // The set-up's failure of the operation of `outcome`, before any server
    // session had it: the host told (its one outcome, unless a session's
    // end claimed it meanwhile), then the end text (endSetUp).
    void failSetUp(const std::shared_ptr<OperationOutcome>& outcome,
                   const nlohmann::json& value) const MORVANE_EXCLUDES(mutex) {
        if (outcome->claim("voidTransactionFailed")) {
            if (const auto listener = voidListener()) {
                listener->voidTransactionFailed(value);
            }
        }
        endSetUp(outcome);
    }

    // A session that will get no opening message: let go of, its link
    // closed, and the set-up failed. Released before the host is told: a
    // link that ends meanwhile shows nothing.
    void abandon(const std::shared_ptr<Connection>& connection,
                 const std::shared_ptr<OperationOutcome>& outcome,
                 const nlohmann::json& value) const MORVANE_EXCLUDES(mutex) {
        connection->release();
        failSetUp(outcome, value);
    }

    // True when the frame could be composed: it fits its length field.
    // Otherwise `line` is logged, the session (when there is one) abandoned
    // and the set-up failed.
    bool fits(const std::optional<Bytes>& frame, const char* line,
              const std::shared_ptr<OperationOutcome>& outcome,
              const std::shared_ptr<Connection>& connection = nullptr) const
        MORVANE_EXCLUDES(mutex) {
        if (frame) {
            return true;
        }
        PLog::info(line);
        if (connection) {
            abandon(connection, outcome, MessageHandler::MESSAGE_PROCESSING_ERROR);
        } else {
            failSetUp(outcome, MessageHandler::MESSAGE_PROCESSING_ERROR);
        }
        return false;
    }

    static bool isValidCpfCnpj(const std::string& text) {
        const std::size_t length = platform::Text::characterCount(text);
        return length == kCpfLength || length == kCnpjLength;
    }
    static bool isValidTypedChars(const std::string& text) { return !text.empty(); }

    // Hands the new session its listeners (a card void also the card-data
    // listener), marks it as a PIX return or not, and connects it. The
    // answer: whether it got a link.
    bool startSession(Connection& connection, const std::shared_ptr<OperationOutcome>& outcome,
                      bool pixReturn) MORVANE_EXCLUDES(mutex) {
        // The operation's outcome, which its set-up's failures claim too.
        connection.setOutcome(outcome);
        const auto handler = connection.getMessageHandler();
        if (handler) {
            handler->setVoidTransactionListener(voidListener());
        }
        connection.setApplicationDisplayListener(displayListener());
        if (handler && !pixReturn) {
            handler->setExtraCardInformationListener(cardListener());
        }
        // Marked before the link exists: its first events may come at once.
        if (handler) {
            handler->setPixTransaction(pixReturn);
        }
        // The host cannot cancel a void or a return: a server that falls
        // silent ends it in bounded time.
        connection.boundServerSilence();
        const bool connected = connection.connect();
        setConnectBluetooth(!pixReturn);
        return connected;
    }

    // After the opening message went nowhere for want of a session URL (no
    // pinpad selected or listed when the session was made, or no vendor
    // identifier): the host is told instead of being left waiting.
    void noServerLink(const std::shared_ptr<OperationOutcome>& outcome, bool pixReturn) const
        MORVANE_EXCLUDES(mutex) {
        PLog::info(pixReturn ? "PIX return not sent: no server link"
                             : "Void not sent: no server link");
        failSetUp(outcome, PeluTerminalPayment::NO_PINPAD_ERROR);
    }

    // On the operation's queue.
    void runVoidTransaction(const VoidArguments& arguments,
                            const std::shared_ptr<State>& self) const MORVANE_EXCLUDES(mutex);
    void sendVoidContract(TerminalProtocolChannel& tpc, const VoidArguments& arguments)
        MORVANE_EXCLUDES(mutex);
    void sendPixVoidContractById(const PixByIdArguments& arguments) MORVANE_EXCLUDES(mutex);
    void sendPixVoidContractByDocument(const PixByDocumentArguments& arguments)
        MORVANE_EXCLUDES(mutex);
    void sendPixVoidContract(const PixReturn& pixReturn) MORVANE_EXCLUDES(mutex);
};

void PeluTerminalVoidPayment::State::runVoidTransaction(const VoidArguments& arguments,
                                                        const std::shared_ptr<State>& self) const {
    PLog::info("Starting new thread");
    openTerminalConnection();
    const auto device = DevicesManager::shared().getSelectedDevice();
    if (!device) {
        PLog::info("Terminal Selected null");
        failSetUp(arguments.outcome, PeluTerminalPayment::NO_PINPAD_ERROR);
        return;
    }
    if (!fits(voidFrame(arguments, device->getName()), kVoidTooLong, arguments.outcome)) {
        return;
    }
    if (!openTerminalProtocolChannel(
            [&](TerminalProtocolChannel& tpc) { self->sendVoidContract(tpc, arguments); })) {
        // The pinpad never answered the session's opening: the host is told
        // instead of being left waiting.
        PLog::info("Void not started: the pinpad session did not open");
        failSetUp(arguments.outcome, PeluTerminalPayment::NO_PINPAD_ERROR);
    }
}

void PeluTerminalVoidPayment::State::sendVoidContract(TerminalProtocolChannel& tpc,
                                                      const VoidArguments& arguments) {
    PLog::info("Open Terminal Protocol Channel");
    const auto connection = Connection::create(&tpc);
    setConn(connection);
    connection->createMessageHandler();
    const bool connected = startSession(*connection, arguments.outcome, false);
    const auto handler = connection->getMessageHandler();
    showMessage(kTerminalConnected, TerminalMessageType::connecting);

    const auto device = DevicesManager::shared().getSelectedDevice();
    if (!device) {
        PLog::info("Invalid terminal identifier");
        abandon(connection, arguments.outcome, PeluTerminalPayment::NO_PINPAD_ERROR);
        return;
    }
    const auto composed = voidFrame(arguments, device->getName());
    // Checked again: another pinpad, with a longer name, may have been
    // selected meanwhile.
    if (!fits(composed, kVoidTooLong, arguments.outcome, connection)) {
        return;
    }
    const Bytes& frame = *composed;
    PeluTerminalPayment::setCommandRetry(frame);
    if (handler) {
        handler->setOperationInProgress(std::string(kOperationVoid));
    }
    // A reconnect of this session sends this frame again, whatever a later
    // operation leaves in the retry buffer.
    sendOpeningMessage(*connection, frame, "Command: ");
    if (!connected) {
        noServerLink(arguments.outcome, false);
    }
}

void PeluTerminalVoidPayment::State::sendPixVoidContractById(const PixByIdArguments& arguments) {
    if (arguments.validateDigits) {
        if (!isValidTypedChars(arguments.typed)) {
            showMessage(INVALID_TYPED_CHARS_TEXT, TerminalMessageType::pixVoidFailed);
            return;
        }
        if (lastCharacters(arguments.endToEnd, kTypedCharsChecked) != arguments.typed) {
            showMessage(TYPED_CHARS_MISMATCH_TEXT, TerminalMessageType::pixVoidFailed);
            return;
        }
    }
    PixReturn pixReturn;
    pixReturn.outcome = arguments.outcome;
    pixReturn.compose = [arguments](const std::string& terminalName) {
        return ServerMessages::pixReturnById(
            {terminalName, arguments.marketplaceId, arguments.sellerId, arguments.transactionId,
             ServerMessages::hostApplicationVersion(), arguments.logId});
    };
    pixReturn.requestText = kRequestingPixReturn;
    pixReturn.contractLine = "creating contract VIX v1";
    sendPixVoidContract(pixReturn);
}

void PeluTerminalVoidPayment::State::sendPixVoidContractByDocument(
    const PixByDocumentArguments& arguments) {
    if (!isValidCpfCnpj(arguments.cpfcnpj)) {
        showMessage(INVALID_DOCUMENT_TEXT, TerminalMessageType::pixVoidFailed);
        return;
    }
    if (!isValidTypedChars(arguments.typed)) {
        showMessage(INVALID_TYPED_CHARS_TEXT, TerminalMessageType::pixVoidFailed);
        return;
    }
    PixReturn pixReturn;
    pixReturn.outcome = arguments.outcome;
    pixReturn.compose = [arguments](const std::string& terminalName) {
        return ServerMessages::pixReturnByDocument(
            {terminalName, arguments.marketplaceId, arguments.sellerId,
             ServerMessages::hostApplicationVersion(), arguments.cpfcnpj, arguments.typed});
    };
    pixReturn.requestText = kRequestingPixList;
    pixReturn.contractLine = "creating contract VIX v3";
    pixReturn.document = std::make_pair(arguments.cpfcnpj, arguments.typed);
    sendPixVoidContract(pixReturn);
}

void PeluTerminalVoidPayment::State::sendPixVoidContract(const PixReturn& pixReturn) {
    // Checked with the name the session will record, before it exists.
    if (!fits(pixReturn.compose(ChargeOperations::selectedPinpadName()), kPixReturnTooLong,
              pixReturn.outcome)) {
        return;
    }

    const auto connection = Connection::createPix(false);
    setConn(connection);
    connection->createMessageHandlerPix();
    const bool connected = startSession(*connection, pixReturn.outcome, true);
    const auto handler = connection->getMessageHandler();
    showMessage(pixReturn.requestText, TerminalMessageType::pixRequesting);
    PLog::info(pixReturn.contractLine);
    if (pixReturn.document && handler) {
        handler->setPixVoidCpfOrCnpj(pixReturn.document->first);
        handler->setPixVoidLast6CharsTyped(pixReturn.document->second);
    }

    const auto frame = pixReturn.compose(connection->getTerminalName());
    if (!fits(frame, kPixReturnTooLong, pixReturn.outcome, connection)) {
        return;
    }
    sendOpeningMessage(*connection, *frame, "Command PIX: ");
    if (!connected) {
        noServerLink(pixReturn.outcome, true);
    }
}

// --- PeluTerminalVoidPayment -------------------------------------------------

PeluTerminalVoidPayment::PeluTerminalVoidPayment()
    : PeluTerminalVoidPayment(std::make_shared<State>()) {}

PeluTerminalVoidPayment::PeluTerminalVoidPayment(std::shared_ptr<State> state)
    : PeluTerminalTransaction(state), state_(std::move(state)) {
    PLog::info("Init PeluTerminalVoidPayment");
}

PeluTerminalVoidPayment::~PeluTerminalVoidPayment() = default;

void PeluTerminalVoidPayment::setTerminalPaymentListener(
    std::shared_ptr<VoidTransactionProtocol> listener) {
    platform::MutexLock lock(state_->mutex);
    std::swap(state_->terminalVoidPaymentListener, listener);
}

void PeluTerminalVoidPayment::voidTransaction(const std::string& transactionId,
                                              const std::string& marketplaceId,
                                              const std::string& sellerId,
                                              const std::string& /*publishableKey*/) {
    using C = ChargeOperations;
    // An id that the checks below refuse for its bytes is shown escaped, a
    // long one cut.
    PLog::info([&] {
        return "VoidTransaction -> TransactionId: " + C::shownId(transactionId) +
               " - MarketplaceId: " + C::shownId(marketplaceId) +
               " - SellerId: " + C::shownId(sellerId);
    });
    // The three ids go as they are: the frame, with the pinpad selected now,
    // must hold them in its length field.
    const std::string pinpadName = C::selectedPinpadName();
    C::checkIds(
        {{"marketplaceId", marketplaceId, true},
         {"sellerId", sellerId, true},
         {"transactionId", transactionId}},
        [&](const std::vector<std::string>& asIs) {
            return ServerMessages::cardVoid({asIs[0], asIs[1], asIs[2], pinpadName}).has_value();
        },
        true);
    ConfirmationOutbox::shared().arm();
    if (const auto device = DevicesManager::shared().getSelectedDevice()) {
        device->open();
    }
    state_->dispatchSetUp(
        platform::DispatchQueue::create("test", true),
        [state = state_, arguments = VoidArguments{state_->beginOperation(), transactionId,
                                                   marketplaceId, sellerId}] {
            state->runVoidTransaction(arguments, state);
        });
}

bool PeluTerminalVoidPayment::voidTransactionWithTransactionId(
    const std::string& transactionId, const std::string& marketplaceId, const std::string& sellerId,
    const std::string& publishableKey, std::optional<platform::Error>& error) {
    return ChargeOperations::reportingRefusal(
        [&] { voidTransaction(transactionId, marketplaceId, sellerId, publishableKey); }, error);
}

void PeluTerminalVoidPayment::voidPixByTransactionId(
    const std::string& transactionId, const std::string& endToEnd,
    const std::string& typedLastEndToEnd6Chars, const std::string& marketplaceId,
    const std::string& sellerId, bool validateDigits, const std::string& logId) {
    using C = ChargeOperations;
    // The typed characters are the end of the end-to-end id: both masked.
    // An id that the checks below refuse for its bytes is shown escaped, a
    // long one (or a long masked value) cut.
    PLog::info([&] {
        return "VoidTransactionPixById -> TransactionId: " + C::shownId(transactionId) +
               " EndToEnd: " + C::maskedValue(endToEnd) +
               " - TypedLastEndToEnd6Chars: " + C::maskedValue(typedLastEndToEnd6Chars) +
               " - MarketplaceId: " + C::shownId(marketplaceId) +
               " - SellerId: " + C::shownId(sellerId) +
               " - ValidateDigits: " + (validateDigits ? "true" : "false") +
               " - logId: " + C::shownId(logId);
    });
    // Empty ids are accepted. The marketplace, seller and transaction ids go
    // as they are, the log id padded to 50 characters; the frame, with the
    // pinpad selected now (the name its session will have), must hold them
    // in its length field.
    const std::string terminalName = C::selectedPinpadName();
    const std::string version = ServerMessages::hostApplicationVersion();
    C::checkIds(
        {{"marketplaceId", marketplaceId},
         {"sellerId", sellerId},
         {"transactionId", transactionId},
         {"logId", logId, false, ServerMessages::LOG_ID_WIDTH}},
        [&](const std::vector<std::string>& asIs) {
            return ServerMessages::pixReturnById(
                       {terminalName, asIs[0], asIs[1], asIs[2], version, logId})
                .has_value();
        },
        true);
    ConfirmationOutbox::shared().arm();
    state_->dispatchSetUp(
        platform::DispatchQueue::create("pix_id", true),
        [state = state_, arguments = PixByIdArguments{
                             state_->beginOperation(), transactionId, endToEnd,
                             typedLastEndToEnd6Chars, marketplaceId, sellerId, validateDigits,
                             logId}] { state->sendPixVoidContractById(arguments); });
}

bool PeluTerminalVoidPayment::voidPixByTransactionIdWithTransactionId(
    const std::string& transactionId, const std::string& endToEnd,
    const std::string& typedLastEndToEnd6Chars, const std::string& marketplaceId,
    const std::string& sellerId, bool validateDigits, const std::string& logId,
    std::optional<platform::Error>& error) {
    return ChargeOperations::reportingRefusal(
        [&] {
            voidPixByTransactionId(transactionId, endToEnd, typedLastEndToEnd6Chars, marketplaceId,
                                   sellerId, validateDigits, logId);
        },
        error);
}

void PeluTerminalVoidPayment::voidPixByCpf(const std::string& cpfcnpj,
                                           const std::string& typedLastEndToEnd6Chars,
                                           const std::string& marketplaceId,
                                           const std::string& sellerId) {
    using C = ChargeOperations;
    // The document and the typed characters are masked; an id that the
    // checks below refuse for its bytes is shown escaped, a long one cut.
    PLog::info([&] {
        return "VoidTransactionPixByCpf -> Cpfcnpj: " + C::maskedValue(cpfcnpj) +
               " - TypedLastEndToEnd6Chars: " + C::maskedValue(typedLastEndToEnd6Chars) +
               " - MarketplaceId: " + C::shownId(marketplaceId) +
               " - SellerId: " + C::shownId(sellerId);
    });
    // The document and the typed characters go into the message as they
    // are, so their bytes are checked as an id's; their lengths are the
    // return's own checks, on its queue. Their refusal never shows them.
    C::checkIds({{"cpfcnpj", cpfcnpj, false, 0, true},
                 {"typedLastEndToEnd6Chars", typedLastEndToEnd6Chars, false, 0, true}},
                nullptr, true);
    // Empty ids are accepted; both go as they are. The frame, with the
    // pinpad selected now and the document and typed characters given, must
    // hold them in its length field (typed characters too long even with
    // empty ids are no id's fault: they fail the return on its queue).
    const std::string terminalName = C::selectedPinpadName();
    const std::string version = ServerMessages::hostApplicationVersion();
    C::checkIds(
        {{"marketplaceId", marketplaceId}, {"sellerId", sellerId}},
        [&](const std::vector<std::string>& asIs) {
            return ServerMessages::pixReturnByDocument(
                       {terminalName, asIs[0], asIs[1], version, cpfcnpj, typedLastEndToEnd6Chars})
                .has_value();
        },
        true);
    ConfirmationOutbox::shared().arm();
    state_->dispatchSetUp(platform::DispatchQueue::create("pix_cpfcnpj", true),
                          [state = state_, arguments = PixByDocumentArguments{
                                               state_->beginOperation(), cpfcnpj,
                                               typedLastEndToEnd6Chars, marketplaceId, sellerId}] {
                              state->sendPixVoidContractByDocument(arguments);
                          });
}

bool PeluTerminalVoidPayment::voidPixByCpfWithCpfcnpj(const std::string& cpfcnpj,
                                                      const std::string& typedLastEndToEnd6Chars,
                                                      const std::string& marketplaceId,
                                                      const std::string& sellerId,
                                                      std::optional<platform::Error>& error) {
    return ChargeOperations::reportingRefusal(
        [&] { voidPixByCpf(cpfcnpj, typedLastEndToEnd6Chars, marketplaceId, sellerId); }, error);
}

bool PeluTerminalVoidPayment::isValidCpfCnpj(const std::string& text) {
    return State::isValidCpfCnpj(text);
}

bool PeluTerminalVoidPayment::isValidTypedChars(const std::string& text) {
    return State::isValidTypedChars(text);
}

std::shared_ptr<VoidTransactionProtocol> PeluTerminalVoidPayment::terminalVoidPaymentListener()
    const {
    return state_->voidListener();
}

bool PeluTerminalVoidPayment::connectBluetooth() const {
    platform::MutexLock lock(state_->mutex);
    return state_->connectBluetooth;
}

}  // namespace morvane
