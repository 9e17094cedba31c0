#include "morvane/api/PeluTerminalPayment.h"

#include <charconv>
#include <cmath>

#include "morvane/api/ChargeOperations.h"
#include "morvane/api/MetadataManager.h"
#include "morvane/api/TransactionState.h"
#include "morvane/engine/ConfirmationOutbox.h"
#include "morvane/engine/ConfirmationRecord.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/LogMask.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/engine/OperationOutcome.h"
#include "morvane/engine/ServerMessages.h"
#include "morvane/engine/TerminalPaymentProtocol.h"
#include "morvane/engine/WebsocketComm.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/PLog.h"
#include "morvane/support/Url.h"
#include "morvane/support/UserDefaultsUtils.h"
#include "morvane/terminal/Device.h"
#include "morvane/terminal/DevicesManager.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {

namespace {

struct RetryBuffer {
    platform::Mutex mutex;
    std::optional<Bytes> bytes MORVANE_GUARDED_BY(mutex);
};

// Never destroyed: an operation's set-up may still run while the process
// exits.
RetryBuffer& retryBuffer() {
    static auto* const buffer = new RetryBuffer;
    return *buffer;
}

constexpr const char* kConnectingToTerminal = "Conectando ao terminal. Aguarde.";
constexpr const char* kTerminalConnected = "Terminal conectado. Aguarde...";
constexpr const char* kSynchronising = "Sincronizando...";
constexpr const char* kRequestingPixCode = "Solicitando Código de Pagamento. Aguarde...";
constexpr const char* kOperationCharge = "CHR";
constexpr int kNormalClosure = 1000;

// 2^64 as a double: the first amount in cents that no unsigned 64-bit
// integer holds.
constexpr double kTwoTo64 = 18446744073709551616.0;

// What a charge needs after its arguments have been checked.
struct ChargeArguments {
    std::shared_ptr<OperationOutcome> outcome;
    std::uint64_t cents = 0;
    std::int64_t paymentOption = 0;
    std::int64_t instalments = 0;
    std::string marketplaceId;
    std::string sellerId;
    std::string publishableKey;
};

// What a PIX charge needs after its amount has been checked.
struct PixArguments {
    std::shared_ptr<OperationOutcome> outcome;
    std::uint64_t cents = 0;
    std::string marketplaceId;
    std::string sellerId;
    std::string publishableKey;
    std::optional<std::string> referenceId;
};

// How a refused argument is reported: with an error line (card charge) or
// without one (PIX charge).
enum class Refusal { Logged, Silent };

[[noreturn]] void refuse(const std::string& line, platform::Error error,
                         Refusal refusal = Refusal::Logged) {
    if (refusal == Refusal::Logged) {
        PLog::error(line, error);
    }
    throw platform::ErrorException(std::move(error));
}

// Amount in cents: x100 in double precision, rounded half away from zero;
// refuses an amount that is not finite, negative or above MAX_VALUE.
std::uint64_t checkedCents(double valueToCharge, Refusal refusal);

// A refused argument's error: the value and the limit, and a description
// that names the argument and says why.
platform::Error argumentError(const char* domain, long long code, const nlohmann::json& value,
                              std::int64_t maxValue, const std::string& description) {
    return platform::Error(domain, code,
                           {{"value", value},
                            {"max value", maxValue},
                            {platform::Error::kLocalizedDescriptionKey, description}});
}

// A whole number outside 0 to `max`, refused with its limit.
void checkRange(std::int64_t value, std::int64_t max, const char* name, const char* line,
                const char* domain, long long code) {
    if (value < 0 || value > max) {
        refuse(line,
               argumentError(domain, code, value, max,
                             std::string(name) + " is out of range: " + std::to_string(value) +
                                 ", from 0 to " + std::to_string(max)));
    }
}

void checkInstalments(std::int64_t instalments) {
    checkRange(instalments, PeluTerminalPayment::MAX_INSTALLMENTS, "iNumberOfInstallments",
               "Number of installments invalid", PeluTerminalPayment::INVALID_INSTALLMENTS_DOMAIN,
               PeluTerminalPayment::INVALID_INSTALLMENTS_CODE);
}

void checkPaymentOption(std::int64_t option) {
    checkRange(option, PeluTerminalPayment::MAX_PAYMENT_OPTION, "paymentOption",
               "Payment option invalid", PeluTerminalPayment::INVALID_PAYMENT_OPTION_DOMAIN,
               PeluTerminalPayment::INVALID_PAYMENT_OPTION_CODE);
}

}  // namespace

namespace {

// How many characters of a value a log line or a refusal shows.
constexpr std::size_t kShownCharacters = 64;

// A value cut to its first kShownCharacters characters (already in its
// shown form), with the length of the whole.
std::string cutValue(const std::string& head, std::size_t characters) {
    return "\"" + head + "\u2026\" (" + std::to_string(characters) + " characters)";
}

// The id as shownId shows a value it does not cut.
std::string shownWhole(std::string_view id) {
    if (platform::Text::isValidUtf8(id) && !platform::Text::hasControlCharacter(id)) {
        return std::string(id);
    }
    return platform::Text::escaped(id);
}

// An id that its field cannot hold: its length and the most its field
// takes, both in characters.
std::string tooLongFault(std::size_t characters, std::size_t most) {
    return "is too long for its field: " + std::to_string(characters) + " characters, at most " +
           std::to_string(most);
}

// Why an id cannot go into its message ("is empty", ...), or "" for none.
std::string idFault(const ChargeOperations::IdArgument& id) {
    // A card sale's confirmation is posted to a path of its ids: one that
    // is empty or cannot stand as one segment would leave it unconfirmed.
    if (id.pathSegment && id.value.empty()) {
        return "is empty";
    }
    // The ids are kept as JSON text (the persisted keys, the confirmation
    // records), which holds UTF-8 alone; a control character would reach
    // the server and the log as it is.
    if (!platform::Text::isValidUtf8(id.value)) {
        return "is not valid UTF-8";
    }
    if (platform::Text::hasControlCharacter(id.value)) {
        return "holds a control character";
    }
    if (id.pathSegment && !Url::isPathSegment(id.value)) {
        return "is not one path segment";
    }
    // Padding would cut a longer id silently: the server would get another.
    if (id.width > 0) {
        const std::size_t characters = platform::Text::characterCount(id.value);
        if (characters > id.width) {
            return tooLongFault(characters, id.width);
        }
    }
    return {};
}

// The error line ("Id invalid: " and the description, then the error) and
// the error say the same: the argument's name and `fault`.
[[noreturn]] void refuseId(const ChargeOperations::IdArgument& id, const std::string& fault,
                           bool logged) {
    const std::string description = std::string(id.name) + " " + fault;
    nlohmann::json userInfo = {{"name", id.name}};
    if (!id.secret) {
        userInfo["value"] = ChargeOperations::shownId(id.value);
    }
    userInfo[platform::Error::kLocalizedDescriptionKey] = description;
    refuse("Id invalid: " + description,
           platform::Error(PeluTerminalPayment::INVALID_ID_DOMAIN,
                           PeluTerminalPayment::INVALID_ID_CODE, std::move(userInfo)),
           logged ? Refusal::Logged : Refusal::Silent);
}

// The most bytes that the as-is id at `at` may take, with the ones before it
// as given and none after it: `tooMany` bytes do not fit, an empty id does.
// Fillers of growing length are tried from one byte up, so that none is
// much longer than the message's bound, whatever the id's length.
std::size_t roomFor(std::vector<std::string>& upTo, std::size_t at, std::size_t tooMany,
                    const ChargeOperations::MessageFits& fits) {
    std::size_t fitting = 0;
    std::size_t notFitting = tooMany;
    for (std::size_t probe = 1; probe < notFitting; probe *= 2) {
        upTo[at].assign(probe, 'x');
        if (!fits(upTo)) {
            notFitting = probe;
            break;
        }
        fitting = probe;
    }
    while (notFitting - fitting > 1) {
        const std::size_t probe = fitting + (notFitting - fitting) / 2;
        upTo[at].assign(probe, 'x');
        if (fits(upTo)) {
            fitting = probe;
        } else {
            notFitting = probe;
        }
    }
    return fitting;
}

// How many of the id's first characters `bytes` hold.
std::size_t charactersWithin(std::string_view id, std::size_t bytes) {
    std::size_t count = 0;
    std::size_t used = 0;
    for (const auto& character : platform::Text::characters(id, bytes + 1)) {
        used += character.size();
        if (used > bytes) {
            break;
        }
        ++count;
    }
    return count;
}

}  // namespace

void ChargeOperations::checkIds(const std::vector<IdArgument>& ids, const MessageFits& fits,
                                bool logged) {
    for (const auto& id : ids) {
        if (const std::string fault = idFault(id); !fault.empty()) {
            refuseId(id, fault, logged);
        }
    }
    std::vector<const IdArgument*> asIsIds;
    std::vector<std::string> asIs;
    for (const auto& id : ids) {
        if (id.width == 0) {
            asIsIds.push_back(&id);
            asIs.emplace_back(id.value);
        }
    }
    if (!fits || fits(asIs)) {
        return;
    }
    // The as-is ids have no length of their own: the message's length field
    // is what bounds them. The first one with which it no longer fits is too
    // long for the values the call has; the refusal says how many of its
    // characters would fit.
    std::vector<std::string> upTo(asIs.size());
    if (!fits(upTo)) {
        return;
    }
    for (std::size_t i = 0; i < asIs.size(); ++i) {
        upTo[i] = asIs[i];
        if (!fits(upTo)) {
            const std::string_view value = asIsIds[i]->value;
            const std::size_t room = roomFor(upTo, i, value.size(), fits);
            refuseId(
                *asIsIds[i],
                tooLongFault(platform::Text::characterCount(value), charactersWithin(value, room)),
                logged);
        }
    }
}

std::string ChargeOperations::shownId(std::string_view id) {
    const std::string_view head = platform::Text::prefix(id, kShownCharacters);
    if (head.size() == id.size()) {
        return shownWhole(id);
    }
    return cutValue(shownWhole(head), platform::Text::characterCount(id));
}

std::string ChargeOperations::maskedValue(std::string_view value) {
    const std::size_t characters = platform::Text::characterCount(value);
    if (characters <= kShownCharacters) {
        return std::string(characters, '*');
    }
    return cutValue(std::string(kShownCharacters, '*'), characters);
}

std::string ChargeOperations::selectedPinpadName() {
    const auto device = DevicesManager::shared().getSelectedDevice();
    return device ? device->getName() : std::string();
}

const nlohmann::json PeluTerminalPayment::NO_PINPAD_ERROR = {
    {"error",
     {{"i18n_checkout_message_explanation", "Nenhum terminal configurado"},
      {"message", "Configure sua maquininha e tente novamente"}}}};

// The payment object's shared state: what the background set-up of a charge
// reads and leaves behind.
struct PeluTerminalPayment::State : TransactionState {
    mutable platform::Mutex mutex;
    std::shared_ptr<TerminalPaymentProtocol> terminalPaymentListener MORVANE_GUARDED_BY(mutex);
    std::optional<std::string> sMarketplaceId MORVANE_GUARDED_BY(mutex);
    std::optional<std::string> sPublishableKey MORVANE_GUARDED_BY(mutex);
    std::optional<std::string> sSellerId MORVANE_GUARDED_BY(mutex);
    bool connectBluetooth MORVANE_GUARDED_BY(mutex) = false;

    std::shared_ptr<TerminalPaymentProtocol> paymentListener() const MORVANE_EXCLUDES(mutex) {
        platform::MutexLock lock(mutex);
        return terminalPaymentListener;
    }

    // True (with a log line) when the host cancelled the charge, or it had
    // its outcome otherwise, before the set-up reached `step`.
    static bool endedBefore(const OperationOutcome& outcome, const char* step) {
        if (!outcome.delivered()) {
            return false;
        }
        PLog::info([&] { return std::string("Charge ended before ") + step; });
        return true;
    }

    void notifyFailed(const nlohmann::json& value) const MORVANE_EXCLUDES(mutex) {
        if (const auto listener = paymentListener()) {
            listener->paymentFailed(value);
        }
    }

    void storeIds(const std::string& marketplaceId, const std::string& sellerId,
                  const std::string& publishableKey) MORVANE_EXCLUDES(mutex) {
        platform::MutexLock lock(mutex);
        sMarketplaceId = marketplaceId;
        sSellerId = sellerId;
        sPublishableKey = publishableKey;
    }

    // On the background queue: the charge's set-up, then, when the set-up
    // itself ended the charge (a cancel, a failure), its end text.
    void runCardCharge(const ChargeArguments& arguments, const std::shared_ptr<State>& self) const
        MORVANE_EXCLUDES(mutex) {
        if (!setUpCardCharge(arguments, self)) {
            endSetUp(arguments.outcome);
        }
    }
    void runPixCharge(const PixArguments& arguments) MORVANE_EXCLUDES(mutex) {
        if (!setUpPixCharge(arguments)) {
            endSetUp(arguments.outcome);
        }
    }
    // The set-ups: true once the opening message has gone out on a server
    // link, whose session has the charge from then on (its end text
    // included); false when the set-up ended the charge.
    bool setUpCardCharge(const ChargeArguments& arguments, const std::shared_ptr<State>& self) const
        MORVANE_EXCLUDES(mutex);
    bool onCardChannelOpened(TerminalProtocolChannel& tpc, const ChargeArguments& arguments)
        MORVANE_EXCLUDES(mutex);
    bool setUpPixCharge(const PixArguments& arguments) MORVANE_EXCLUDES(mutex);
    // The session of a charge that ended (a cancel, a set-up failure)
    // before its opening message: let go of and closed, so that its end
    // shows nothing more. The charge's end text is the set-up's (endSetUp).
    static void abandonSession(Connection& connection) {
        // A confirm it took to carry was never sent: the next tick posts it.
        ConfirmationOutbox::shared().uncarry(&connection);
        connection.release();
        connection.closeConnection(kNormalClosure);
    }

    // A composed opening message, or why there is none.
    struct Command {
        std::string text;  // empty: none
        // No message: it would not fit its length field (else: no pinpad).
        bool tooLong = false;
    };
    Command buildChargeCommand(const std::shared_ptr<Connection>& connection, std::uint64_t amount,
                               std::int64_t paymentOption, std::int64_t instalments,
                               const std::string& marketplaceId, const std::string& sellerId,
                               const std::optional<std::string>& metadata) const
        MORVANE_EXCLUDES(mutex);
    // The set-up's end when its message does not fit: nothing is sent or
    // kept, the session is abandoned (its link closed) and the host told
    // (paymentFailed, or pixPaymentFailed for a PIX charge); the end text
    // follows (endSetUp).
    void tooLongToSend(Connection& connection, bool pix) const MORVANE_EXCLUDES(mutex);
    // The message with the held confirm ahead of it, or "" when none rides.
    // With a `session`, the confirm is taken for it (ConfirmationOutbox::
    // carryConfirm) before "Sincronizando..." is shown; without one it is
    // only looked at.
    // With the charge's `outcome`, the text is a set-up step (see
    // showSetUpText): not shown after a cancel.
    std::string prefixPendingFnc(const std::string& command,
                                 const std::shared_ptr<Connection>& session = nullptr,
                                 const OperationOutcome* outcome = nullptr) const
        MORVANE_EXCLUDES(mutex);
    void requestCancel() const MORVANE_EXCLUDES(mutex);
    // The pinpad session the cancel of `outcome`'s charge closes: the one
    // its opening began; else that of its server session (a PIX charge's);
    // else, for a charge cancelled before either, the newest.
    std::uint64_t cancelledPinpadSession(const OperationOutcome& outcome) const
        MORVANE_EXCLUDES(mutex);

    // Never empty unless too long.
    Command buildPixCommand(const std::shared_ptr<Connection>& connection, std::uint64_t amount,
                            const std::string& marketplaceId, const std::string& sellerId,
                            const std::optional<std::string>& referenceId,
                            const std::optional<std::string>& metadata) const
        MORVANE_EXCLUDES(mutex);
};

bool PeluTerminalPayment::State::setUpCardCharge(const ChargeArguments& arguments,
                                                 const std::shared_ptr<State>& self) const {
    PLog::info("Open terminal connection");
    if (!showSetUpText(*arguments.outcome, kConnectingToTerminal,
                       TerminalMessageType::connecting)) {
        PLog::info("Charge ended before its set-up");
        return false;
    }
    if (!DevicesManager::shared().getSelectedDevice()) {
        PLog::info("Terminal selected null");
        if (arguments.outcome->claim("paymentFailed")) {
            notifyFailed(NO_PINPAD_ERROR);
        }
        return false;
    }
    bool sent = false;
    const auto opening = openSetUpChannel(*arguments.outcome, [&](TerminalProtocolChannel& tpc) {
        sent = self->onCardChannelOpened(tpc, arguments);
    });
    if (opening == ChannelOpening::ended) {
        // The host cancelled before or while the pinpad answered: the
        // cancel's close ends the pinpad session, and paymentAborted is the
        // charge's outcome.
        PLog::info("Charge ended before its pinpad session");
    } else if (opening == ChannelOpening::notOpened) {
        // The pinpad never answered the session's opening (it went away, or
        // stays silent): the host is told instead of being left waiting.
        PLog::info("Charge not started: the pinpad session did not open");
        if (arguments.outcome->claim("paymentFailed")) {
            notifyFailed(NO_PINPAD_ERROR);
        }
    }
    return sent;
}

bool PeluTerminalPayment::State::onCardChannelOpened(TerminalProtocolChannel& tpc,
                                                     const ChargeArguments& arguments) {
    PLog::info("Open Terminal Protocol Channel");
    if (endedBefore(*arguments.outcome, "its server session")) {
        // A cancel's own close puts the pinpad session back to idle, and is
        // the pinpad's last text; the set-up sends it nothing more.
        if (!arguments.outcome->cancelled()) {
            tpc.terminalClose(CANCEL_IDLE_TEXT, [](int) {});
        }
        return false;
    }
    storeIds(arguments.marketplaceId, arguments.sellerId, arguments.publishableKey);

    const auto connection = Connection::create(&tpc);
    connection->setOutcome(arguments.outcome);
    setConn(connection);
    connection->createMessageHandler();
    if (const auto handler = connection->getMessageHandler()) {
        handler->setTerminalPaymentListener(paymentListener());
        handler->setExtraCardInformationListener(cardListener());
        // The sale's records carry this charge's ids, whatever a later
        // charge stores.
        handler->setSaleIds(arguments.marketplaceId, arguments.sellerId);
    }
    connection->setApplicationDisplayListener(displayListener());

    bool connected = false;
    if (!runSetUpStep(*arguments.outcome, false, [&] { connected = connection->connect(); })) {
        PLog::info("Charge ended before its server link");
        connection->release();
        return false;
    }
    {
        platform::MutexLock lock(mutex);
        connectBluetooth = true;
    }
    if (!showSetUpText(*arguments.outcome, kTerminalConnected, TerminalMessageType::connecting)) {
        PLog::info("Charge ended before its opening message");
        abandonSession(*connection);
        return false;
    }

    // The charge's metadata never reaches the wire: the message carries
    // none ("000000").
    const std::int64_t option =
        ServerMessages::chargeOption(arguments.paymentOption, arguments.instalments);
    const Command command =
        buildChargeCommand(connection, arguments.cents, option, arguments.instalments,
                           arguments.marketplaceId, arguments.sellerId, std::nullopt);
    const std::string& message = command.text;
    if (command.tooLong) {
        // Checked at the call with the pinpad selected then; another one,
        // with a longer name, or another host version may have come since.
        tooLongToSend(*connection, false);
        return false;
    }
    if (message.empty()) {
        // The pinpad went away between the steps. A pending confirmation
        // alone would open no sale on the server, and a retry buffer that
        // holds it would be sent again by a reconnect: nothing is sent or
        // kept, the host is told, and the session's link is closed.
        PLog::info("Charge not sent: no terminal");
        // Abandoned before the host is told: a link that ends meanwhile
        // shows nothing.
        abandonSession(*connection);
        if (connection->claimOutcome("paymentFailed")) {
            notifyFailed(NO_PINPAD_ERROR);
        }
        return false;
    }

    // A cancel that came while "Terminal conectado" was shown: no
    // synchronising text either.
    if (endedBefore(*arguments.outcome, "its opening message")) {
        abandonSession(*connection);
        return false;
    }
    // The confirm to carry is taken (and marked carried) before any call to
    // the host: no tick posts it from now on while the session runs, and
    // its END lets it go.
    const std::string prefixed =
        prefixPendingFnc(message, connected ? connection : nullptr, arguments.outcome.get());
    const std::string text = prefixed.empty() ? message : prefixed;
    PLog::info([&] { return "CHR string: " + LogMask::message(text); });

    const Bytes bytes = toBytes(text);
    // The last check: a cancel that came while the texts above were shown
    // ends the charge before the server hears of the sale.
    if (!runSetUpStep(*arguments.outcome, false, [&] {
            PeluTerminalPayment::setCommandRetry(bytes);
            sendOpeningMessage(*connection, bytes, "Command: ");
        })) {
        PLog::info("Charge ended before its opening message");
        abandonSession(*connection);
        return false;
    }
    if (!connected) {
        // No session URL (no vendor identifier, or no pinpad when the
        // session was made): the message went nowhere. The host is told
        // instead of being left waiting. No server had the charge, so the
        // end text is the set-up's, also after a cancel that came while the
        // message went nowhere.
        PLog::info("Charge not sent: no server link");
        if (connection->claimOutcome("paymentFailed")) {
            notifyFailed(NO_PINPAD_ERROR);
        }
        return false;
    }
    return true;
}

void PeluTerminalPayment::State::tooLongToSend(Connection& connection, bool pix) const {
    PLog::info(pix ? "PIX charge not sent: message too long" : "Charge not sent: message too long");
    // Abandoned before the host is told: a link that ends meanwhile shows
    // nothing.
    abandonSession(connection);
    const bool deliver = connection.claimOutcome(pix ? "pixPaymentFailed" : "paymentFailed");
    if (const auto listener = deliver ? paymentListener() : nullptr) {
        if (pix) {
            listener->pixPaymentFailed(MessageHandler::MESSAGE_PROCESSING_ERROR);
        } else {
            listener->paymentFailed(MessageHandler::MESSAGE_PROCESSING_ERROR);
        }
    }
}

PeluTerminalPayment::State::Command PeluTerminalPayment::State::buildChargeCommand(
    const std::shared_ptr<Connection>& connection, std::uint64_t amount, std::int64_t paymentOption,
    std::int64_t instalments, const std::string& marketplaceId, const std::string& sellerId,
    const std::optional<std::string>& metadata) const {
    const auto device = DevicesManager::shared().getSelectedDevice();
    if (!device) {
        PLog::info("Invalid terminal identifier");
        return {};
    }
    ServerMessages::Charge fields;
    fields.paymentOption = paymentOption;
    fields.instalments = instalments;
    fields.amountCents = amount;
    fields.marketplaceId = marketplaceId;
    fields.sellerId = sellerId;
    fields.pinpadName = device->getName();
    fields.time = platform::Clock::shared()->wallNow();
    fields.applicationVersion = ServerMessages::hostApplicationVersion();
    fields.metadata = metadata;
    const auto message = ServerMessages::charge(fields);
    if (!message) {
        return {{}, true};
    }

    if (connection) {
        if (const auto handler = connection->getMessageHandler()) {
            handler->setOperationInProgress(std::string(kOperationCharge));
        }
    }
    // The line shows the message's code and length; its fields are the
    // server's business.
    PLog::info([&] { return "Command String: " + LogMask::message(*message); });
    return {toString(*message)};
}

std::string PeluTerminalPayment::State::prefixPendingFnc(const std::string& command,
                                                         const std::shared_ptr<Connection>& session,
                                                         const OperationOutcome* outcome) const {
    // Only an earlier sale's confirm rides ahead of the charge (never a
    // revert, never one whose post awaits its answer): the outbox's held
    // confirm.
    auto& outbox = ConfirmationOutbox::shared();
    const auto record = session ? outbox.carryConfirm(session) : outbox.confirmToCarry();
    if (!record) {
        return {};
    }
    const auto prefixed = ServerMessages::withPendingFnc(*record, toBytes(command));
    if (!prefixed) {
        // No integer status and text completion, or one too long for its
        // field: the charge goes alone, and the outbox's timer posts the
        // confirm.
        PLog::info("Pending FNC not carried ahead of the charge");
        if (session) {
            outbox.uncarry(session.get());
        }
        return {};
    }
    // The completion data is the pinpad's: only its length is logged.
    const auto completion = ServerMessages::fncCompletion((*record)["status"].get<std::int64_t>(),
                                                          (*record)["d"].get<std::string>());
    PLog::info([&] { return "Fnc string:" + LogMask::message(completion.value_or("")); });
    PLog::info(
        [&] { return "Encontrada carona FNC pendente a enviar:" + LogMask::message(*prefixed); });
    if (outcome) {
        // Not shown after a cancel: the charge then ends before its message.
        showSetUpText(*outcome, kSynchronising, TerminalMessageType::processing);
    } else {
        showMessage(kSynchronising, TerminalMessageType::processing);
    }
    return toString(*prefixed);
}

bool PeluTerminalPayment::State::setUpPixCharge(const PixArguments& arguments) {
    if (endedBefore(*arguments.outcome, "its set-up")) {
        return false;
    }
    storeIds(arguments.marketplaceId, arguments.sellerId, arguments.publishableKey);

    const auto connection = Connection::createPix(false);
    connection->setOutcome(arguments.outcome);
    setConn(connection);
    connection->createMessageHandlerPix();
    if (const auto handler = connection->getMessageHandler()) {
        handler->setTerminalPaymentListener(paymentListener());
        handler->setSaleIds(arguments.marketplaceId, arguments.sellerId);
    }
    connection->setApplicationDisplayListener(displayListener());

    // Each step that reaches the network or the host runs as the card
    // charge's do: after a cancel nothing is sent, shown or called, and a
    // link just opened is closed.
    bool connected = false;
    if (!runSetUpStep(*arguments.outcome, false, [&] { connected = connection->connect(); })) {
        PLog::info("PIX charge ended before its server link");
        connection->release();
        return false;
    }
    if (!showSetUpText(*arguments.outcome, kRequestingPixCode,
                       TerminalMessageType::pixRequesting)) {
        PLog::info("PIX charge ended before its opening message");
        abandonSession(*connection);
        return false;
    }

    // The charge's metadata never reaches the wire: the message carries
    // none ("000000").
    PLog::info("montando contrato PIX");
    const Command command =
        buildPixCommand(connection, arguments.cents, arguments.marketplaceId, arguments.sellerId,
                        arguments.referenceId, std::nullopt);
    if (command.tooLong) {
        // Checked at the call with the pinpad selected then, as for a card
        // charge.
        tooLongToSend(*connection, true);
        return false;
    }
    const Bytes bytes = toBytes(command.text);
    // The last check and the send are one step: a cancel that comes before
    // it ends the charge before the server hears of it; one that comes
    // while the message leaves waits for it.
    if (!runSetUpStep(*arguments.outcome, false, [&] {
            PeluTerminalPayment::setCommandRetry(bytes);
            sendOpeningMessage(*connection, bytes, "Command PIX: ");
        })) {
        PLog::info("PIX charge ended before its opening message");
        abandonSession(*connection);
        return false;
    }
    if (!connected) {
        // No session URL (no pinpad selected or listed, or no vendor
        // identifier): the message went nowhere. The host is told instead
        // of being left waiting for a payment code.
        PLog::info("PIX charge not sent: no server link");
        if (connection->claimOutcome("pixPaymentFailed")) {
            if (const auto listener = paymentListener()) {
                listener->pixPaymentFailed(NO_PINPAD_ERROR);
            }
        }
        return false;
    }
    return true;
}

PeluTerminalPayment::State::Command PeluTerminalPayment::State::buildPixCommand(
    const std::shared_ptr<Connection>& connection, std::uint64_t amount,
    const std::string& marketplaceId, const std::string& sellerId,
    const std::optional<std::string>& referenceId,
    const std::optional<std::string>& metadata) const {
    ServerMessages::Pix fields;
    fields.amountCents = amount;
    fields.terminalName = connection ? connection->getTerminalName() : std::string();
    fields.marketplaceId = marketplaceId;
    fields.sellerId = sellerId;
    fields.time = platform::Clock::shared()->wallNow();
    fields.referenceId = referenceId;
    fields.applicationVersion = ServerMessages::hostApplicationVersion();
    fields.metadata = metadata;
    const auto message = ServerMessages::pix(fields);
    if (!message) {
        return {{}, true};
    }
    PLog::info([&] { return "Command String Pix: " + LogMask::message(*message); });
    return {toString(*message)};
}

std::uint64_t PeluTerminalPayment::State::cancelledPinpadSession(
    const OperationOutcome& outcome) const {
    if (const auto opened = outcome.pinpadSession(); opened != 0) {
        return opened;
    }
    if (const auto connection = conn(); connection && connection->outcome().get() == &outcome) {
        return connection->pinpadSession();
    }
    return TerminalProtocolChannel::shared().newestPinpadSession();
}

void PeluTerminalPayment::State::requestCancel() const {
    PLog::info("Request Cancel");
    // The charge started last, whether its set-up is still running or its
    // session is; never the session of an earlier charge.
    auto outcome = operationOutcome();
    if (!outcome) {
        // No charge started on this object: a session handed to it with a
        // link is the one to cancel; without one the cancel only logs.
        const auto connection = conn();
        if (!connection || !connection->wsComm()) {
            return;
        }
        outcome = connection->outcome();
    }
    // The abort is the charge's outcome unless it had one: then the pinpad
    // is only put back to idle and told CAN, and the host keeps what it was
    // told. It is claimed before the close, so that whatever comes meanwhile
    // finds the charge ended: a set-up still running stops at its next step
    // (and a step it had started is waited for, its pinpad exchange cut),
    // so that nothing of it reaches the pinpad after the close; a session
    // that runs reconnects no more, and a sale its server still approves is
    // reverted. An END that comes during the close shows its end text once
    // paymentAborted has returned. With no pinpad selected or listed (one
    // unplugged mid-sale) there is nothing to close: the charge ends at
    // once all the same, whatever its server waits for.
    const bool aborted = outcome->claimCancel();
    if (aborted) {
        waitForSetUpSteps(*outcome);
    }
    if (DevicesManager::shared().getSelectedDevice()) {
        // Only the charge's own pinpad session is closed: once a newer one
        // has begun (the next sale's opening), the close and its CAN are
        // skipped, so that they cut nothing of it.
        auto& channel = TerminalProtocolChannel::shared();
        const TerminalProtocolChannel::SessionScope scope(cancelledPinpadSession(*outcome));
        channel.terminalClose(CANCEL_IDLE_TEXT, [&](int) { channel.abort(); });
    } else {
        PLog::info("Cancel: no pinpad to close");
    }
    if (!aborted) {
        return;
    }
    // Reported however the listener returns.
    struct Reported {
        OperationOutcome& outcome;
        ~Reported() { outcome.cancelReported(); }
    } reported{*outcome};
    if (const auto listener = paymentListener()) {
        listener->paymentAborted();
    }
}

// --- PeluTerminalPayment -----------------------------------------------------

PeluTerminalPayment::PeluTerminalPayment() : PeluTerminalPayment(std::make_shared<State>()) {}

PeluTerminalPayment::PeluTerminalPayment(std::shared_ptr<State> state)
    : PeluTerminalTransaction(state), state_(std::move(state)) {
    PLog::info("Init PeluTerminalPayment");
}

PeluTerminalPayment::~PeluTerminalPayment() = default;

void PeluTerminalPayment::setTerminalPaymentListener(
    std::shared_ptr<TerminalPaymentProtocol> listener) {
    platform::MutexLock lock(state_->mutex);
    std::swap(state_->terminalPaymentListener, listener);
}

void PeluTerminalPayment::charge(double valueToCharge, PaymentType paymentOption,
                                 std::int64_t iNumberOfInstallments,
                                 const std::string& marketplaceId, const std::string& sellerId,
                                 const std::string& publishableKey) {
    ChargeOperations::chargeWithMetadata(*this, valueToCharge, rawValue(paymentOption),
                                         iNumberOfInstallments, marketplaceId, sellerId,
                                         publishableKey, std::nullopt);
}

bool PeluTerminalPayment::chargeWithValueToCharge(double valueToCharge, std::int64_t paymentOption,
                                                  std::int64_t iNumberOfInstallments,
                                                  const std::string& marketplaceId,
                                                  const std::string& sellerId,
                                                  const std::string& publishableKey,
                                                  std::optional<platform::Error>& error) {
    return ChargeOperations::reportingRefusal(
        [&] {
            ChargeOperations::chargeWithMetadata(*this, valueToCharge, paymentOption,
                                                 iNumberOfInstallments, marketplaceId, sellerId,
                                                 publishableKey, std::nullopt);
        },
        error);
}

void ChargeOperations::chargeWithMetadata(PeluTerminalPayment& payment, double valueToCharge,
                                          std::int64_t paymentOption,
                                          std::int64_t iNumberOfInstallments,
                                          const std::string& marketplaceId,
                                          const std::string& sellerId,
                                          const std::string& publishableKey,
                                          const std::optional<std::string>& metadata) {
    using P = PeluTerminalPayment;
    // Each id as shownId shows it: escaped when the checks below would
    // refuse it for its bytes, cut when long. The metadata, the kit's own
    // text, is what this line is for: it goes whole.
    PLog::info([&] {
        return "charge -> ValueToCharge: " + P::amountText(valueToCharge) +
               " - PaymentType: " + std::to_string(paymentOption) +
               " - MarketplaceId: " + shownId(marketplaceId) + " - SellerId: " + shownId(sellerId) +
               " - Metadata: " + metadata.value_or("nil");
    });

    // Every check comes first: a refused charge must leave the persisted
    // keys alone, or it would stop the retries of an earlier sale's pending
    // confirmation.
    ChargeArguments arguments;
    arguments.cents = P::centsToCharge(valueToCharge);
    checkInstalments(iNumberOfInstallments);
    checkPaymentOption(paymentOption);
    // The ids go as they are: the message, composed with the pinpad selected
    // now, must hold them in its length field. The message sent carries no
    // metadata.
    ServerMessages::Charge fields;
    fields.paymentOption = ServerMessages::chargeOption(paymentOption, iNumberOfInstallments);
    fields.instalments = iNumberOfInstallments;
    fields.amountCents = arguments.cents;
    fields.pinpadName = selectedPinpadName();
    fields.time = platform::Clock::shared()->wallNow();
    fields.applicationVersion = ServerMessages::hostApplicationVersion();
    checkIds(
        {{"marketplaceId", marketplaceId, true}, {"sellerId", sellerId, true}},
        [&](const std::vector<std::string>& asIs) {
            fields.marketplaceId = asIs[0];
            fields.sellerId = asIs[1];
            return ServerMessages::charge(fields).has_value();
        },
        true);
    arguments.paymentOption = paymentOption;
    arguments.instalments = iNumberOfInstallments;
    arguments.marketplaceId = marketplaceId;
    arguments.sellerId = sellerId;
    arguments.publishableKey = publishableKey;

    {
        // One file write for the three keys.
        UserDefaultsUtils::Batch batch;
        UserDefaultsUtils::set(marketplaceId, UserDefaultsUtils::marketplaceIdKey);
        UserDefaultsUtils::set(sellerId, UserDefaultsUtils::sellerIdKey);
        UserDefaultsUtils::set(false, UserDefaultsUtils::timerCanExecuteKey);
    }
    // What an earlier process left to confirm or revert is posted from now
    // on; a held confirm may also ride ahead of this charge's message.
    ConfirmationOutbox::shared().arm();

    if (const auto device = DevicesManager::shared().getSelectedDevice()) {
        device->open();
    }

    arguments.outcome = payment.state_->beginOperation();
    const auto& state = payment.state_;
    state->dispatchSetUp(
        platform::DispatchQueue::global(platform::QualityOfService::UserInitiated),
        [state, arguments = std::move(arguments)] { state->runCardCharge(arguments, state); });
}

void PeluTerminalPayment::chargepix(double valueToCharge, const std::string& marketplaceId,
                                    const std::string& sellerId, const std::string& publishableKey,
                                    const std::optional<std::string>& referenceId) {
    ChargeOperations::chargePixWithMetadata(*this, valueToCharge, marketplaceId, sellerId,
                                            publishableKey, referenceId, std::nullopt);
}

bool PeluTerminalPayment::chargepixWithValueToCharge(double valueToCharge,
                                                     const std::string& marketplaceId,
                                                     const std::string& sellerId,
                                                     const std::string& publishableKey,
                                                     const std::optional<std::string>& referenceId,
                                                     std::optional<platform::Error>& error) {
    return ChargeOperations::reportingRefusal(
        [&] { chargepix(valueToCharge, marketplaceId, sellerId, publishableKey, referenceId); },
        error);
}

void ChargeOperations::chargePixWithMetadata(PeluTerminalPayment& payment, double valueToCharge,
                                             const std::string& marketplaceId,
                                             const std::string& sellerId,
                                             const std::string& publishableKey,
                                             const std::optional<std::string>& referenceId,
                                             const std::optional<std::string>& metadata) {
    // The ids as shownId shows them, as for a card charge.
    PLog::info([&] {
        return "charge pix -> ValueToCharge: " + PeluTerminalPayment::amountText(valueToCharge) +
               " - MarketplaceId: " + shownId(marketplaceId) + " - SellerId: " + shownId(sellerId) +
               " - Metadata: " + metadata.value_or("nil");
    });

    // The checks come first: a refused charge records no metadata. Its
    // refusals write no error line.
    PixArguments arguments;
    arguments.cents = checkedCents(valueToCharge, Refusal::Silent);
    // Empty ids are accepted. The marketplace and seller ids go as they are,
    // the reference id padded to 50 characters; the message, composed with
    // the pinpad selected now (the name its session will have), must hold
    // them in its length field.
    ServerMessages::Pix fields;
    fields.amountCents = arguments.cents;
    fields.terminalName = selectedPinpadName();
    fields.time = platform::Clock::shared()->wallNow();
    fields.referenceId = referenceId;
    fields.applicationVersion = ServerMessages::hostApplicationVersion();
    std::vector<IdArgument> ids = {{"marketplaceId", marketplaceId}, {"sellerId", sellerId}};
    if (referenceId) {
        ids.push_back({"referenceId", *referenceId, false, ServerMessages::REFERENCE_ID_WIDTH});
    }
    checkIds(
        ids,
        [&](const std::vector<std::string>& asIs) {
            fields.marketplaceId = asIs[0];
            fields.sellerId = asIs[1];
            return ServerMessages::pix(fields).has_value();
        },
        false);
    arguments.marketplaceId = marketplaceId;
    arguments.sellerId = sellerId;
    arguments.publishableKey = publishableKey;
    arguments.referenceId = referenceId;

    auto& recorded = MetadataManager::sharedInstance();
    recorded.addMetadata("marketplaceId", marketplaceId);
    recorded.addMetadata("sellerId", sellerId);
    ConfirmationOutbox::shared().arm();

    arguments.outcome = payment.state_->beginOperation();

    const auto& state = payment.state_;
    state->dispatchSetUp(
        platform::DispatchQueue::global(platform::QualityOfService::UserInitiated),
        [state, arguments = std::move(arguments)] { state->runPixCharge(arguments); });
}

std::string PeluTerminalPayment::buildPixCommand(std::uint64_t amount,
                                                 const std::string& marketplaceId,
                                                 const std::string& sellerId,
                                                 const std::optional<std::string>& referenceId,
                                                 const std::optional<std::string>& metadata) {
    return state_
        ->buildPixCommand(state_->conn(), amount, marketplaceId, sellerId, referenceId, metadata)
        .text;
}

std::string PeluTerminalPayment::prefixPendingFnc(const std::string& command) {
    return state_->prefixPendingFnc(command);
}

std::string PeluTerminalPayment::buildChargeCommand(
    std::uint64_t amount, std::int64_t paymentOption, std::int64_t instalments,
    const std::string& marketplaceId, const std::string& sellerId,
    const std::string& /*publishableKey*/, const std::optional<std::string>& metadata) {
    return state_
        ->buildChargeCommand(state_->conn(), amount, paymentOption, instalments, marketplaceId,
                             sellerId, metadata)
        .text;
}

void PeluTerminalPayment::requestCancel() {
    state_->requestCancel();
    cancelConnection();
}

std::optional<nlohmann::json> PeluTerminalPayment::getLastTransactionDetails() {
    const auto connection = conn();
    if (!connection) {
        return std::nullopt;
    }
    const auto handler = connection->getMessageHandler();
    if (!handler) {
        return std::nullopt;
    }
    return handler->getLastTransactionDetails();
}

std::optional<Bytes> PeluTerminalPayment::getCommandRetry() {
    PLog::info("Get Command Retry");
    return commandRetry();
}

std::optional<Bytes> PeluTerminalPayment::commandRetry() {
    auto& buffer = retryBuffer();
    platform::MutexLock lock(buffer.mutex);
    return buffer.bytes;
}

void PeluTerminalPayment::setCommandRetry(std::optional<Bytes> bytes) {
    auto& buffer = retryBuffer();
    std::optional<Bytes> previous;
    {
        platform::MutexLock lock(buffer.mutex);
        previous.swap(buffer.bytes);
        buffer.bytes = std::move(bytes);
    }
}

std::uint64_t PeluTerminalPayment::centsToCharge(double valueToCharge) {
    return checkedCents(valueToCharge, Refusal::Logged);
}

namespace {

// Whole cents as an integer in a refusal; cents beyond 64 bits (or beyond
// double range) keep their floating value.
nlohmann::json centsValue(double cents) {
    constexpr double kMinusTwoTo63 = -9223372036854775808.0;
    if (cents < 0) {
        return cents >= kMinusTwoTo63 ? nlohmann::json(static_cast<std::int64_t>(cents))
                                      : nlohmann::json(cents);
    }
    return cents < kTwoTo64 ? nlohmann::json(static_cast<std::uint64_t>(cents))
                            : nlohmann::json(cents);
}

std::uint64_t checkedCents(double valueToCharge, Refusal refusal) {
    using P = PeluTerminalPayment;
    // Each refusal names the limit as MAX_VALUE states it: in cents.
    const std::string limit = "from 0 to " + std::to_string(P::MAX_VALUE) + " cents";
    if (!std::isfinite(valueToCharge)) {
        const std::string shown = P::amountText(valueToCharge);
        refuse("Value charge invalid",
               argumentError(P::INVALID_VALUE_DOMAIN, P::INVALID_VALUE_CODE, shown, P::MAX_VALUE,
                             "valueToCharge is not a finite number: " + shown + ", " + limit),
               refusal);
    }
    // std::round rounds halves away from zero.
    const double cents = std::round(valueToCharge * 100.0);
    if (cents < 0) {
        // In cents, as the limit beside it and as the refusal above the
        // maximum names both.
        const nlohmann::json value = centsValue(cents);
        refuse("Value charge invalid",
               argumentError(P::INVALID_VALUE_DOMAIN, P::INVALID_VALUE_CODE, value, P::MAX_VALUE,
                             "valueToCharge is negative: " + value.dump() + " cents, " + limit),
               refusal);
    }
    if (cents > static_cast<double>(P::MAX_VALUE)) {
        const nlohmann::json value = centsValue(cents);
        refuse("Value charge > Max value",
               argumentError(P::MAX_VALUE_DOMAIN, P::MAX_VALUE_CODE, value, P::MAX_VALUE,
                             "valueToCharge is above its maximum: " + value.dump() +
                                 " cents, at most " + std::to_string(P::MAX_VALUE) + " cents"),
               refusal);
    }
    // A tiny negative amount rounds to -0.0, which is 0 cents.
    return static_cast<std::uint64_t>(cents);
}

}  // namespace

std::string PeluTerminalPayment::amountText(double valueToCharge) {
    if (std::isnan(valueToCharge)) {
        return "nan";
    }
    if (std::isinf(valueToCharge)) {
        return valueToCharge < 0 ? "-inf" : "inf";
    }
    const double magnitude = std::fabs(valueToCharge);
    const bool fixed = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, valueToCharge,
                      fixed ? std::chars_format::fixed : std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    if (fixed && text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::shared_ptr<TerminalPaymentProtocol> PeluTerminalPayment::terminalPaymentListener() const {
    return state_->paymentListener();
}

std::optional<std::string> PeluTerminalPayment::sMarketplaceId() const {
    platform::MutexLock lock(state_->mutex);
    return state_->sMarketplaceId;
}

std::optional<std::string> PeluTerminalPayment::sSellerId() const {
    platform::MutexLock lock(state_->mutex);
    return state_->sSellerId;
}

bool PeluTerminalPayment::connectBluetooth() const {
    platform::MutexLock lock(state_->mutex);
    return state_->connectBluetooth;
}

}  // namespace morvane
