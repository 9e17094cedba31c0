#include "morvane/engine/Connection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>

#include "morvane/engine/ApplicationDisplayProtocol.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/engine/OperationOutcome.h"
#include "morvane/engine/TerminalMessageType.h"
#include "morvane/engine/WebsocketComm.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/PLog.h"
#include "morvane/support/StringExtension.h"
#include "morvane/support/Url.h"
#include "morvane/terminal/Device.h"
#include "morvane/terminal/DevicesManager.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {

namespace {

// Command codes after which a reply first shows "Processando...". The test
// looks for the message's first three characters anywhere in their
// concatenation.
constexpr const char* kProcCommands = "GOCGPN";
// The server's requests for card data, which the MessageHandler hands to
// the host's card-data listener; the host answers on the link itself.
constexpr std::string_view kCardDataRequests[] = {"ECL", "ECC", "ECE"};
constexpr int kMaxAttempts = 6;
constexpr auto kReconnectPause = std::chrono::seconds(1);
constexpr const char* kNormalClosure = "Normal Closure";
constexpr int kNormalClosureCode = 1000;

bool isSchemeCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool isUrlCharacter(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
        return true;
    }
    // Unreserved and reserved characters of RFC 3986.
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
    return allowed.find(c) != std::string_view::npos;
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// An absolute URL with a scheme, "://", a non-empty authority and nothing
// but URL characters (percent escapes well formed).
bool isValidAbsoluteUrl(const std::string& url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0 ||
        !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return false;
    }
    for (std::size_t k = 0; k < schemeEnd; ++k) {
        if (!isSchemeCharacter(url[k])) {
            return false;
        }
    }
    const std::size_t authority = schemeEnd + 3;
    const std::size_t authorityEnd = url.find_first_of("/?#", authority);
    if (authorityEnd == authority || authority >= url.size()) {
        return false;
    }
    for (std::size_t k = authority; k < url.size(); ++k) {
        const char c = url[k];
        if (c == '%') {
            if (k + 2 >= url.size() || !isHex(url[k + 1]) || !isHex(url[k + 2])) {
                return false;
            }
            k += 2;
        } else if (!isUrlCharacter(c)) {
            return false;
        }
    }
    return true;
}

std::string upperCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Blocks the calling thread until `deadline` of the kit's clock (a
// FakeClock in tests, advanced by the test).
void pauseUntil(platform::Clock::SteadyTime deadline) {
    const auto clock = platform::Clock::shared();
    if (clock->steadyNow() >= deadline) {
        return;
    }
    platform::Mutex mutex;
    std::condition_variable never;
    platform::UniqueLock lock(mutex);
    clock->waitUntil(lock.native(), never, deadline, [] { return false; });
}

}  // namespace

// The functions of Connection that take State::mutex or call out carry
// MORVANE_EXCLUDES(state_->mutex) on their definitions here, since the
// header cannot name a member of State: the analysis holds the calls that
// follow a definition in this file to it.
struct Connection::State {
    // Guards the fields below it; never held while calling out.
    mutable platform::Mutex mutex;
    std::optional<std::string> host MORVANE_GUARDED_BY(mutex);
    std::string terminalName MORVANE_GUARDED_BY(mutex);
    std::shared_ptr<MessageHandler> messageHandler MORVANE_GUARDED_BY(mutex);
    std::shared_ptr<ApplicationDisplayProtocol> adl MORVANE_GUARDED_BY(mutex);
    std::string messageServer MORVANE_GUARDED_BY(mutex);
    std::shared_ptr<WebsocketComm> wsComm MORVANE_GUARDED_BY(mutex);
    std::optional<Bytes> openingMessage MORVANE_GUARDED_BY(mutex);
    std::shared_ptr<OperationOutcome> outcome MORVANE_GUARDED_BY(mutex) =
        std::make_shared<OperationOutcome>();
    // When the next reconnect attempt may start: 1 s after the previous one
    // opened its link. None before the first.
    std::optional<platform::Clock::SteadyTime> nextAttemptAt MORVANE_GUARDED_BY(mutex);
    // The server's silence bound (boundServerSilence) and its running timer.
    bool silenceBounded MORVANE_GUARDED_BY(mutex) = false;
    bool silenceArmed MORVANE_GUARDED_BY(mutex) = false;
    std::shared_ptr<platform::RunLoop::Timer> silenceTimer MORVANE_GUARDED_BY(mutex);
    // The server asked the host for card data, and the host has not
    // answered yet: the kit waits for the host, not for the server.
    bool cardDataAsked MORVANE_GUARDED_BY(mutex) = false;
    // The session itself, from its release until its link has ended: its
    // owner has let go of it, and the server's END may still come on that
    // link (see release).
    std::shared_ptr<Connection> lingering MORVANE_GUARDED_BY(mutex);

    std::atomic<TerminalProtocolChannel*> tpc{nullptr};
    // The pinpad session the session belongs to (see pinpadSession()).
    const std::uint64_t pinpadSession = TerminalProtocolChannel::shared().callerPinpadSession();
    // Number of the next reconnect attempt; never reset.
    std::atomic<int> i{1};
    std::atomic<bool> paymentSuccessful{false};
    std::atomic<bool> paymentFailed{false};
    std::atomic<bool> sessionEnded{false};
    // The operation object let go of the session (destroyed, or a new
    // operation's session took its place): it reconnects no more and calls
    // no listener.
    std::atomic<bool> released{false};
    // The session's end without "END" was handled: its end signal, the
    // pinpad's release and the failure, once.
    std::atomic<bool> closedDown{false};
    // Transport errors being handled on a link's worker (waiting for their
    // attempt, announcing it, waiting for the pinpad's display, opening the
    // new link and resending): while there are any, the current link's end
    // is no reason to give up; each that is done looks again
    // (reconnectDone).
    std::atomic<int> reconnectsPending{0};
};

Connection::Connection(TerminalProtocolChannel*) : state_(std::make_unique<State>()) {}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::create(TerminalProtocolChannel* tpc) {
    std::shared_ptr<Connection> connection(new Connection(tpc));
    PLog::info("Connection init with terminal protocol channel- PIX");
    connection->setupInitialConnection();
    connection->state_->tpc = tpc;
    return connection;
}

std::shared_ptr<Connection> Connection::createPix(bool) {
    std::shared_ptr<Connection> connection(new Connection(nullptr));
    connection->setupInitialConnection();
    return connection;
}

void Connection::setupInitialConnection() MORVANE_EXCLUDES(state_->mutex) {
    PLog::info("SetupInitialConnection");
    if (const auto deviceId = getDeviceId()) {
        if (const auto name = getSelectedTerminalName()) {
            std::string host = Url::terminalSocketUrl() + upperCase(*deviceId) + "/" +
                               Url::encodePathSegment(*name);
            const platform::MutexLock lock(state_->mutex);
            state_->terminalName = *name;
            state_->host = std::move(host);
        }
    }
    resetState();
}

void Connection::resetState() MORVANE_EXCLUDES(state_->mutex) {
    std::shared_ptr<WebsocketComm> wsComm;
    std::shared_ptr<MessageHandler> handler;
    std::shared_ptr<ApplicationDisplayProtocol> adl;
    {
        const platform::MutexLock lock(state_->mutex);
        wsComm.swap(state_->wsComm);
        handler.swap(state_->messageHandler);
        adl.swap(state_->adl);
    }
    state_->tpc = nullptr;
    state_->paymentSuccessful = false;
    state_->paymentFailed = false;
}

std::optional<std::string> Connection::getDeviceId() {
    auto id = platform::HostApplication::vendorIdentifier();
    if (!id) {
        PLog::info("Device UUID could not be registered");
    }
    return id;
}

std::optional<std::string> Connection::getSelectedTerminalName() MORVANE_EXCLUDES(state_->mutex) {
    const auto device = DevicesManager::shared().getSelectedDevice();
    if (!device) {
        PLog::info("Invalid terminal identifier");
        return std::nullopt;
    }
    return device->getName();
}

std::string Connection::getTerminalName() const MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    return state_->terminalName;
}

std::optional<std::string> Connection::getHost() const MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    return state_->host;
}

std::shared_ptr<MessageHandler> Connection::getMessageHandler() const
    MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    return state_->messageHandler;
}

void Connection::createMessageHandler() MORVANE_EXCLUDES(state_->mutex) {
    PLog::info("Create Message Handler");
    auto handler = MessageHandler::create(state_->tpc.load(), shared_from_this());
    std::shared_ptr<MessageHandler> previous;
    const platform::MutexLock lock(state_->mutex);
    previous = std::exchange(state_->messageHandler, std::move(handler));
}

void Connection::createMessageHandlerPix() MORVANE_EXCLUDES(state_->mutex) {
    auto handler = MessageHandler::create(shared_from_this());
    std::shared_ptr<MessageHandler> previous;
    const platform::MutexLock lock(state_->mutex);
    previous = std::exchange(state_->messageHandler, std::move(handler));
}

void Connection::setApplicationDisplayListener(std::shared_ptr<ApplicationDisplayProtocol> adl)
    MORVANE_EXCLUDES(state_->mutex) {
    std::shared_ptr<MessageHandler> handler;
    {
        const platform::MutexLock lock(state_->mutex);
        if (state_->released) {
            // A released session keeps no listener.
            return;
        }
        state_->adl = adl;
        handler = state_->messageHandler;
    }
    if (adl && handler) {
        handler->setApplicationDisplayListener(adl);
    }
}

bool Connection::connect() MORVANE_EXCLUDES(state_->mutex) {
    const auto host = getHost();
    if (!host || !isValidAbsoluteUrl(*host)) {
        return false;
    }
    const std::weak_ptr<Connection> self = weak_from_this();
    auto link = WebsocketComm::create(*host, self, self);
    std::shared_ptr<WebsocketComm> previous;
    {
        const platform::MutexLock lock(state_->mutex);
        previous = std::exchange(state_->wsComm, link);
    }
    link->open();
    PLog::info("Connect");
    // The link starts connecting as it is made: one refused at once may
    // have ended (and its reconnect given up) before it became the
    // session's, when nothing could yet tell it was the current one.
    closeDownIfLinkEnded("its link ended");
    return true;
}

std::shared_ptr<WebsocketComm> Connection::wsComm() const MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    return state_->wsComm;
}

void Connection::setOpeningMessage(const Bytes& message) MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    state_->openingMessage = message;
}

void Connection::onMessage(const std::string& response) MORVANE_EXCLUDES(state_->mutex) {
    if (state_->released) {
        // Nobody listens to it, and nothing of it is relayed or answered;
        // but its END still puts the pinpad back to idle.
        const auto handler = getMessageHandler();
        if (handler && StringExtension::subString(response, 0, 3) == "END") {
            handler->endReleasedSession();
        } else {
            PLog::info("Message for a released session: not handled");
        }
        return;
    }
    std::shared_ptr<MessageHandler> handler;
    {
        const platform::MutexLock lock(state_->mutex);
        state_->messageServer = response;
        handler = state_->messageHandler;
    }
    PLog::info("Message from websocket");
    // The kit has something to do: its next message re-arms the bound.
    stopSilenceBound();
    if (handler) {
        const std::string code = StringExtension::subString(response, 0, 3);
        if (handler->hasExtraCardInformationListener() &&
            std::find(std::begin(kCardDataRequests), std::end(kCardDataRequests), code) !=
                std::end(kCardDataRequests)) {
            // Marked before the host is asked: it may answer from inside
            // the call.
            const platform::MutexLock lock(state_->mutex);
            state_->cardDataAsked = true;
        }
        handler->handleServerMessage(response);
    }
}

void Connection::sendCommandResponseCode(int code) MORVANE_EXCLUDES(state_->mutex) {
    PLog::info("Send command response code to server");
    sendToServer(Bytes{static_cast<std::uint8_t>(code)});
}

void Connection::sendCommandResponse(int code, const Bytes& bytes) MORVANE_EXCLUDES(state_->mutex) {
    PLog::info("Send command response code and bytes to server");
    Bytes reply;
    reply.reserve(bytes.size() + 1);
    reply.push_back(static_cast<std::uint8_t>(code));
    reply.insert(reply.end(), bytes.begin(), bytes.end());
    sendToServer(reply);
}

void Connection::sendToServer(const Bytes& bytes) MORVANE_EXCLUDES(state_->mutex) {
    checkProcess();
    if (const auto link = wsComm()) {
        link->sendBytes(bytes, WebsocketComm::Content::Reply);
    }
}

void Connection::checkProcess() MORVANE_EXCLUDES(state_->mutex) {
    PLog::info("Check process");
    if (outcome()->delivered()) {
        // After the outcome nothing more is shown for the server's commands,
        // on the host or on the pinpad.
        return;
    }
    std::string last;
    std::shared_ptr<ApplicationDisplayProtocol> adl;
    {
        const platform::MutexLock lock(state_->mutex);
        last = state_->messageServer;
        adl = state_->adl;
    }
    // The last message may be long (a result with its receipts): only its
    // first three characters matter.
    if (platform::Text::characters(last, 3).size() <= 2) {
        return;
    }
    const std::string code = StringExtension::subString(last, 0, 3);
    if (std::string_view(kProcCommands).find(code) == std::string_view::npos) {
        return;
    }
    const std::string text = "Processando...";
    if (adl) {
        adl->showMessage(text, TerminalMessageType::processing);
    }
    if (auto* tpc = state_->tpc.load()) {
        const TerminalProtocolChannel::SessionScope scope(pinpadSession());
        tpc->terminalDisplay(text, [](int) {});
    }
}

void Connection::closeConnection(std::optional<int> code) MORVANE_EXCLUDES(state_->mutex) {
    PLog::info("Close Connection");
    if (!code) {
        return;
    }
    if (const auto link = wsComm()) {
        link->close(*code, kNormalClosure);
    }
}

std::uint64_t Connection::pinpadSession() const {
    return state_->pinpadSession;
}

bool Connection::isPaymentSuccessful() const {
    return state_->paymentSuccessful;
}

void Connection::setPaymentSuccessful(bool value) {
    state_->paymentSuccessful = value;
}

bool Connection::isReleased() const {
    return state_->released;
}

bool Connection::isOver() const {
    return state_->released || state_->sessionEnded || state_->closedDown;
}

bool Connection::isPaymentFailed() const {
    return state_->paymentFailed;
}

void Connection::setPaymentFailed(bool value) {
    state_->paymentFailed = value;
}

void Connection::setOutcome(std::shared_ptr<OperationOutcome> outcome)
    MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    state_->outcome.swap(outcome);
}

std::shared_ptr<OperationOutcome> Connection::outcome() const MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    return state_->outcome;
}

bool Connection::claimOutcome(std::string_view call) MORVANE_EXCLUDES(state_->mutex) {
    return outcome()->claim(call);
}

void Connection::markSessionEnded() {
    state_->sessionEnded = true;
    stopSilenceBound();
}

void Connection::boundServerSilence() MORVANE_EXCLUDES(state_->mutex) {
    const platform::MutexLock lock(state_->mutex);
    state_->silenceBounded = true;
}

void Connection::messageSent(WebsocketComm::Content content) MORVANE_EXCLUDES(state_->mutex) {
    if (content == WebsocketComm::Content::CardData) {
        // The host answered: the kit waits for the server again.
        const platform::MutexLock lock(state_->mutex);
        state_->cardDataAsked = false;
    }
    armSilenceBound();
}

bool Connection::waitsForServerAlone() const MORVANE_EXCLUDES(state_->mutex) {
    const auto handler = getMessageHandler();
    if (handler && handler->isPollingPinpad()) {
        return false;
    }
    const platform::MutexLock lock(state_->mutex);
    return !state_->cardDataAsked;
}

void Connection::armSilenceBound() MORVANE_EXCLUDES(state_->mutex) {
    if (isOver()) {
        return;
    }
    {
        const platform::MutexLock lock(state_->mutex);
        if (!state_->silenceBounded) {
            return;
        }
    }
    if (!waitsForServerAlone()) {
        // A message sent while the pinpad runs a command (a reply to a
        // server's text during a card read, say) or while the host is asked
        // for card data: the server owes the kit nothing until that wait is
        // over, and the message that ends it (the command's reply, the
        // host's answer) arms the bound.
        PLog::info("Server silence not bounded while the kit waits for the pinpad or the host");
        return;
    }
    std::shared_ptr<platform::RunLoop::Timer> previous;
    bool first = false;
    {
        const platform::MutexLock lock(state_->mutex);
        previous = std::move(state_->silenceTimer);
        first = !std::exchange(state_->silenceArmed, true);
    }
    if (previous) {
        previous->invalidate();
    }
    if (first) {
        PLog::info([] {
            return "Server silence bounded: the session ends when the server says nothing for " +
                   std::to_string(QUIET_SERVER_LIMIT.count()) + " s after the kit's last message";
        });
    }
    auto timer = platform::RunLoop::main().scheduleTimer(QUIET_SERVER_LIMIT, false,
                                                         [weak = weak_from_this()] {
                                                             if (const auto self = weak.lock()) {
                                                                 self->serverFellSilent();
                                                             }
                                                         });
    {
        const platform::MutexLock lock(state_->mutex);
        // A later message's timer replaces this one.
        previous = std::exchange(state_->silenceTimer, std::move(timer));
    }
    if (previous) {
        previous->invalidate();
    }
}

void Connection::stopSilenceBound() MORVANE_EXCLUDES(state_->mutex) {
    std::shared_ptr<platform::RunLoop::Timer> timer;
    {
        const platform::MutexLock lock(state_->mutex);
        timer = std::move(state_->silenceTimer);
    }
    if (timer) {
        timer->invalidate();
    }
}

void Connection::serverFellSilent() MORVANE_EXCLUDES(state_->mutex) {
    // The main thread.
    if (isOver()) {
        return;
    }
    if (!waitsForServerAlone()) {
        // A wait for the pinpad or the host began after the bound was armed
        // (the host's answer and a command's start crossing): its end arms
        // the bound again.
        PLog::info("Server silence not bounded while the kit waits for the pinpad or the host");
        return;
    }
    PLog::info([] {
        return "Server silent for " + std::to_string(QUIET_SERVER_LIMIT.count()) +
               " s after the kit's last message: the session is given up";
    });
    closeConnection(kNormalClosureCode);
    closeDown("the server sent nothing in time");
}

void Connection::release() MORVANE_EXCLUDES(state_->mutex) {
    std::shared_ptr<ApplicationDisplayProtocol> adl;
    {
        const platform::MutexLock lock(state_->mutex);
        if (state_->released.exchange(true)) {
            return;
        }
        // Nobody listens to a released session: its listeners go (after the
        // lock), from inside a listener call too, so that the rest of that
        // call's handling shows nothing either.
        adl.swap(state_->adl);
        // It lives on, silent, while its link has not ended, so that a
        // server's END on that link still reaches it (a reference held only
        // by the link's events would be gone). Set under the lock against
        // linkEnded, which lets it go.
        if (state_->wsComm && !state_->wsComm->hasEnded() && !state_->sessionEnded &&
            !state_->closedDown) {
            state_->lingering = shared_from_this();
        }
    }
    PLog::info("Session released");
    if (const auto handler = getMessageHandler()) {
        handler->sessionReleased();
    }
    stopSilenceBound();
    // A command it still polls is no longer anyone's: the pinpad's next
    // answers belong to the session that replaces it.
    if (const auto handler = getMessageHandler()) {
        handler->stopWaitingTimer();
    }
    // Nobody listens to a released session: a link it still has is closed,
    // so that the server does not wait on replies that never come.
    if (!state_->sessionEnded && !state_->closedDown) {
        closeConnection(kNormalClosureCode);
    }
}

void Connection::closeDown(const char* why) MORVANE_EXCLUDES(state_->mutex) {
    if (state_->released || state_->sessionEnded || state_->closedDown.exchange(true)) {
        return;
    }
    PLog::info([&] { return std::string("Session over: ") + why; });
    stopSilenceBound();
    std::shared_ptr<ApplicationDisplayProtocol> adl;
    {
        const platform::MutexLock lock(state_->mutex);
        adl = state_->adl;
    }
    // First the pinpad's clean-up: it is released with the outcome; after an
    // approval or the host's cancel it keeps their texts.
    // Only its own pinpad session is closed: once a newer one has begun (the
    // next sale's opening), the close is skipped.
    auto* tpc = state_->tpc.load();
    if (tpc && !state_->paymentSuccessful && !outcome()->cancelled()) {
        const TerminalProtocolChannel::SessionScope scope(pinpadSession());
        tpc->terminalClose("Erro de conexao", [](int) {});
    }
    if (const auto handler = getMessageHandler()) {
        handler->stopWaitingTimer();
        // Then the outcome, so that the host may start its next operation
        // from inside the call with the pinpad free.
        if (!state_->paymentSuccessful && !outcome()->delivered()) {
            PLog::info([&] { return std::string("Session given up: ") + why; });
            handler->notifyConnectionFailed();
        }
    }
    // Last the session's end text, as "CONEXÃO LIBERADA" is at the END:
    // nothing of this session comes after it, the host's cancel's
    // paymentAborted included. The operation's one end text: none when
    // the set-up that abandoned the session has shown it.
    if (adl) {
        const auto ended = outcome();
        ended->afterOutcome([weak = weak_from_this(), adl, ended] {
            const auto self = weak.lock();
            if ((!self || !self->isReleased()) && ended->claimEndText()) {
                adl->showMessage(OperationOutcome::FAILED_TEXT,
                                 TerminalMessageType::connectionFailed);
            }
        });
    }
}

void Connection::closeDownIfLinkEnded(const char* why) MORVANE_EXCLUDES(state_->mutex) {
    const auto link = wsComm();
    if (!link || !link->hasEnded() || state_->reconnectsPending.load() > 0) {
        return;
    }
    if (platform::RunLoop::isMainThread()) {
        closeDown(why);
        return;
    }
    // The failure call comes on the main thread, as at the link's end.
    platform::RunLoop::main().post([self = shared_from_this(), why] { self->closeDown(why); });
}

bool Connection::mayReconnect() const MORVANE_EXCLUDES(state_->mutex) {
    return !state_->released && !state_->paymentSuccessful && !state_->sessionEnded &&
           !outcome()->delivered();
}

void Connection::waitForAttemptSlot() MORVANE_EXCLUDES(state_->mutex) {
    std::optional<platform::Clock::SteadyTime> at;
    {
        const platform::MutexLock lock(state_->mutex);
        at = state_->nextAttemptAt;
    }
    if (at) {
        pauseUntil(*at);
    }
}

void Connection::retryConnection() MORVANE_EXCLUDES(state_->mutex) {
    // The link's worker thread. The announcement and the reconnect run right
    // here: the caller waits for them, and the worker is held for the
    // previous attempt's pause, the pinpad display and this attempt's pause.
    const auto keepAlive = shared_from_this();
    // The command being polled was the lost link's: its answer has nowhere
    // to go. Stopped before a new link exists, whose commands are its own.
    if (const auto handler = getMessageHandler()) {
        handler->stopWaitingTimer();
    }
    if (mayReconnect()) {
        state_->reconnectsPending.fetch_add(1);
        waitForAttemptSlot();
        // The outcome (or the release) may have come while this worker
        // waited.
        if (!mayReconnect()) {
            logNoReconnect();
            reconnectDone("its link ended");
        } else if (const int attempt = state_->i.load(); attempt <= kMaxAttempts) {
            PLog::info([&] { return "Retry Connection: " + std::to_string(attempt); });
            if (!announceReconnect(attempt)) {
                // Without a pinpad link (PIX sessions), or with a pinpad that
                // did not show the announcement, nothing reconnects: the
                // announcement is the session's last word.
                reconnectDone("no reconnect without the pinpad's display");
            }
        } else {
            // The reconnects are spent: the session's end (closeDown) tells
            // the host, once, after the outcome.
            PLog::info("ErrorConnection");
            reconnectDone("no reconnect left");
        }
    } else if (state_->released || (!state_->paymentSuccessful && outcome()->delivered())) {
        logNoReconnect();
    }
}

void Connection::reconnectDone(const char* why) MORVANE_EXCLUDES(state_->mutex) {
    state_->reconnectsPending.fetch_sub(1);
    // A link that ended while this reconnect ran (the new link refused as
    // it was made or as the opening message went, the old one when nothing
    // replaced it) found the reconnect pending and left the session's end
    // to it.
    closeDownIfLinkEnded(why);
}

void Connection::logNoReconnect() const MORVANE_EXCLUDES(state_->mutex) {
    PLog::info(state_->released ? "No reconnect: the session was released"
                                : "No reconnect: the operation has its outcome");
}

bool Connection::announceReconnect(int attempt) MORVANE_EXCLUDES(state_->mutex) {
    if (state_->released) {
        return false;
    }
    const std::string text = "Reconectando " + std::to_string(attempt);
    std::shared_ptr<ApplicationDisplayProtocol> adl;
    {
        const platform::MutexLock lock(state_->mutex);
        adl = state_->adl;
    }
    if (adl) {
        adl->showMessage(text, TerminalMessageType::reconnecting);
    }
    // Without a pinpad link (PIX sessions) the attempt is only announced.
    auto* tpc = state_->tpc.load();
    if (!tpc) {
        return false;
    }
    // The display's completion runs before terminalDisplay returns, or not
    // at all when no pinpad answers.
    // On the session's own pinpad session: a newer one's pinpad shows no
    // announcement of this session.
    bool shown = false;
    const TerminalProtocolChannel::SessionScope scope(pinpadSession());
    tpc->terminalDisplay(text, [this, &shown](int) {
        shown = true;
        reconnectAfterDisplay();
    });
    if (!shown && scope.refused()) {
        // The pinpad is another session's now, but this session's server
        // may still have its result: it reconnects without the text.
        PLog::info("Reconnect not shown on the pinpad: a newer pinpad session holds it");
        reconnectAfterDisplay();
        return true;
    }
    return shown;
}

void Connection::reconnectAfterDisplay() MORVANE_EXCLUDES(state_->mutex) {
    if (!mayReconnect()) {
        // The outcome (or the release) came while the pinpad showed the
        // announcement.
        logNoReconnect();
        reconnectDone("its link ended");
        return;
    }
    state_->i.fetch_add(1);
    const auto pauseEnds = platform::Clock::shared()->steadyNow() + kReconnectPause;
    {
        const platform::MutexLock lock(state_->mutex);
        state_->nextAttemptAt = pauseEnds;
    }
    if (connect()) {
        // A card charge or card void resends its own opening message; never
        // the class-wide retry buffer, which a later operation may have
        // replaced with its own message.
        const auto handler = getMessageHandler();
        const auto operation = handler ? handler->getOperationInProgress() : std::nullopt;
        std::optional<Bytes> resend;
        if (operation == "CHR" || operation == "VOI") {
            const platform::MutexLock lock(state_->mutex);
            resend = state_->openingMessage;
        }
        if (resend) {
            if (const auto link = wsComm()) {
                link->sendBytes(*resend, WebsocketComm::Content::Message);
            }
        }
    }
    // The new link (or none) is the session's now: its end counts, even one
    // that came already.
    reconnectDone("its link ended");
    pauseUntil(pauseEnds);
}

void Connection::connectionError() {
    // The link's end follows (linkEnded), which tells whether the session
    // is over: a reconnect may already have replaced the link.
    PLog::info("Connection Error");
}

void Connection::linkEnded(std::uint64_t serial) MORVANE_EXCLUDES(state_->mutex) {
    // The main thread, after every other event of that link, which
    // hasEnded() now tells. A link that a reconnect has replaced is no
    // longer the session's; a reconnect still running may yet bring the
    // result, and looks again once it is done.
    std::shared_ptr<Connection> lingering;
    {
        const platform::MutexLock lock(state_->mutex);
        // A released session is freed once its own link has ended (after
        // this call: `lingering` goes last).
        if (state_->wsComm && state_->wsComm->serial() == serial) {
            lingering.swap(state_->lingering);
        }
    }
    closeDownIfLinkEnded("its link ended");
}

}  // namespace morvane
