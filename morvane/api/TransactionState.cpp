#include "morvane/api/TransactionState.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "morvane/engine/ApplicationDisplayProtocol.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/LogMask.h"
#include "morvane/engine/OperationOutcome.h"
#include "morvane/engine/ServerMessages.h"
#include "morvane/engine/WebsocketComm.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/support/PLog.h"
#include "morvane/terminal/BtAccessoryDevice.h"
#include "morvane/terminal/Device.h"
#include "morvane/terminal/DevicesManager.h"
#include "morvane/terminal/PP.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {

namespace {

constexpr const char* kConnectingToTerminal = "Conectando ao terminal. Aguarde.";
constexpr const char* kConnecting = "Conectando...";

bool isAscii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// The error line of a pinpad session whose opening nothing answered,
// naming the pinpad and, for an accessory, its device path.
void logNotOpened() {
    if (!PLog::enabled()) {
        return;
    }
    std::string pinpad = "no pinpad";
    if (const auto device = DevicesManager::shared().getSelectedDevice()) {
        pinpad = device->getName();
        if (const auto* accessory = dynamic_cast<const BtAccessoryDevice*>(device.get())) {
            if (const std::string stream = accessory->streamName(); !stream.empty()) {
                pinpad += " on " + stream;
            }
        }
    }
    PLog::log(std::nullopt, PLog::LOG_TYPE_ERROR,
              "Pinpad session not opened for " + pinpad + ": no answer to its opening (OPN)",
              PLog::NO_NUMBER, std::nullopt);
}

// The link of the session, if the session has one.
std::shared_ptr<WebsocketComm> linkOf(const std::shared_ptr<Connection>& connection) {
    return connection ? connection->wsComm() : nullptr;
}

}  // namespace

TransactionState::~TransactionState() {
    std::shared_ptr<Connection> connection;
    {
        platform::MutexLock lock(mutex_);
        connection = std::move(conn_);
    }
    // The object that started the operation is gone: its session stops.
    if (connection) {
        connection->release();
    }
}

std::shared_ptr<ApplicationDisplayProtocol> TransactionState::displayListener() const {
    platform::MutexLock lock(mutex_);
    return displayListener_;
}

void TransactionState::setDisplayListener(std::shared_ptr<ApplicationDisplayProtocol> listener) {
    platform::MutexLock lock(mutex_);
    std::swap(displayListener_, listener);
    // The previous listener goes with `listener`, after the lock.
}

std::shared_ptr<ExtraCardInformationProtocol> TransactionState::cardListener() const {
    platform::MutexLock lock(mutex_);
    return cardListener_;
}

void TransactionState::setCardListener(std::shared_ptr<ExtraCardInformationProtocol> listener) {
    platform::MutexLock lock(mutex_);
    std::swap(cardListener_, listener);
}

std::shared_ptr<Connection> TransactionState::conn() const {
    platform::MutexLock lock(mutex_);
    return conn_;
}

void TransactionState::setConn(std::shared_ptr<Connection> connection) {
    {
        platform::MutexLock lock(mutex_);
        std::swap(conn_, connection);
    }
    // The previous session is let go of, after the lock.
    if (connection) {
        connection->release();
    }
}

void TransactionState::dispatchSetUp(const std::shared_ptr<platform::DispatchQueue>& queue,
                                     std::function<void()> setUp) {
    {
        platform::MutexLock lock(mutex_);
        ++setUps_;
    }
    // `setUp` holds this state: it lives until the task is gone.
    queue->async([this, setUp = std::move(setUp)] {
        setUp();
        setUpEnded();
    });
}

void TransactionState::setUpEnded() {
    std::shared_ptr<Connection> connection;
    {
        platform::MutexLock lock(mutex_);
        if (--setUps_ > 0 || !ownerGone_) {
            return;
        }
        connection = conn_;
    }
    if (connection) {
        connection->release();
    }
}

void TransactionState::ownerGone() {
    std::shared_ptr<Connection> connection;
    {
        platform::MutexLock lock(mutex_);
        ownerGone_ = true;
        if (setUps_ > 0) {
            return;
        }
        connection = conn_;
    }
    // At once, whatever else still holds this state a moment longer (a
    // finished set-up's task being let go of, a call in progress).
    if (connection) {
        connection->release();
    }
}

std::shared_ptr<OperationOutcome> TransactionState::beginOperation() {
    auto outcome = std::make_shared<OperationOutcome>();
    platform::MutexLock lock(mutex_);
    currentOutcome_ = outcome;
    return outcome;
}

std::shared_ptr<OperationOutcome> TransactionState::operationOutcome() const {
    platform::MutexLock lock(mutex_);
    return currentOutcome_;
}

void TransactionState::endSetUp(const std::shared_ptr<OperationOutcome>& outcome) const {
    // Looked at when it is shown: the host may let go of the operation
    // from inside its outcome's call.
    auto show = [weak = weak_from_this(), outcome] {
        const auto self = weak.lock();
        bool letGo = !self;
        if (self) {
            platform::MutexLock lock(self->mutex_);
            letGo = self->ownerGone_ || self->currentOutcome_ != outcome;
        }
        if (letGo) {
            PLog::info("Set-up's end text not shown: the host let go of the operation");
            return;
        }
        // A session that ended while the set-up ran may have shown it.
        if (!outcome->claimEndText()) {
            PLog::info("Set-up's end text not shown: the operation's session showed its own");
            return;
        }
        if (outcome->cancelled()) {
            self->showMessage(OperationOutcome::RELEASED_TEXT,
                              TerminalMessageType::connectionReleased);
        } else {
            self->showMessage(OperationOutcome::FAILED_TEXT, TerminalMessageType::connectionFailed);
        }
    };
    // On the main run loop, as every end text: after a session's end that
    // claimed the outcome there (its call and its own end text come in one
    // task), and, through afterOutcome, after the cancel's paymentAborted.
    platform::DispatchQueue::main()->async(
        [outcome, show = std::move(show)] { outcome->afterOutcome(show); });
}

void TransactionState::showMessage(const std::string& text, TerminalMessageType code) const {
    if (const auto listener = displayListener()) {
        listener->showMessage(text, code);
    }
}

void TransactionState::sendOpeningMessage(Connection& connection, const Bytes& message,
                                          const std::string& line) const {
    connection.setOpeningMessage(message);
    PLog::info([&] { return line + LogMask::message(message); });
    if (const auto link = connection.wsComm()) {
        link->sendBytes(message, WebsocketComm::Content::Message);
    }
}

void TransactionState::openTerminalConnection() const {
    PLog::info("Open terminal connection");
    showMessage(kConnectingToTerminal, TerminalMessageType::connecting);
}

void TransactionState::closeTerminalConnection() const {
    PLog::info("Close terminal connection");
    if (const auto device = DevicesManager::shared().getSelectedDevice()) {
        device->close();
    }
}

bool TransactionState::openTerminalProtocolChannel(
    const ProtocolChannelCallback& didOpenTerminalProtocol) const {
    return openChannel(nullptr, didOpenTerminalProtocol) == ChannelOpening::opened;
}

TransactionState::ChannelOpening TransactionState::openSetUpChannel(
    OperationOutcome& outcome, const ProtocolChannelCallback& didOpenTerminalProtocol) const {
    return openChannel(&outcome, didOpenTerminalProtocol);
}

TransactionState::ChannelOpening TransactionState::openChannel(
    OperationOutcome* outcome, const ProtocolChannelCallback& didOpenTerminalProtocol) const {
    PLog::info("Open terminal Channel");
    auto& channel = TerminalProtocolChannel::shared();
    // Each command is a step of the operation's set-up, when the opening is
    // one; the host's own opening runs them as they come.
    const auto run = [&](const std::function<void()>& command) {
        if (!outcome) {
            command();
            return true;
        }
        return runSetUpStep(*outcome, true, command);
    };
    // A cancel that came before a command or while the pinpad answered it
    // (its close cuts the exchange short): the operation is over, and an
    // opening it cut is no pinpad failure.
    const auto ended = [outcome] { return outcome && outcome->delivered(); };

    std::optional<int> opening;
    // The opening's pinpad calls, and those its callback makes (the server
    // session it creates keeps the number), are bound to its pinpad session.
    std::optional<TerminalProtocolChannel::SessionScope> scope;
    // The session starts from a clean line: a command that the pinpad still
    // runs (one an earlier process left, say) is cancelled and what it sent
    // is discarded, so that its late answer is not taken for this session's.
    // The CAN is no cancel of another thread's exchange: an opening that
    // runs at the same time (another operation's) is waited for, not cut.
    // One step with the opening, so that a cancel meanwhile waits for it;
    // a cancel that came during the clean-up leaves the opening unsent.
    const auto open = [&] {
        // A new pinpad session begins before the clean line takes the link:
        // from now on an earlier session's close or cancel (an END, a late
        // cancel's CAN) is skipped instead of cutting this opening.
        const auto session = channel.beginPinpadSession();
        if (outcome) {
            outcome->setPinpadSession(session);
        }
        scope.emplace(session);
        PLog::info("Clean line before the pinpad session's opening");
        channel.cleanLine();
        if (!ended()) {
            channel.terminalOpen([&](int code) { opening = code; });
        }
    };
    if (!run(open) || ended()) {
        return ChannelOpening::ended;
    }
    // A newer opening (another operation's, at the same time) superseded
    // this one, whose commands from then on are skipped: no pinpad failed.
    const auto notOpened = [&] {
        if (scope && scope->refused()) {
            PLog::info("Pinpad session not opened: a newer opening superseded it");
        }
        return ChannelOpening::notOpened;
    };
    // A link that never completes a command (no pinpad) leaves no code.
    if (!opening) {
        return notOpened();
    }
    // Code 40 is an opening that nothing answered: an accessory whose
    // session did not open (no stream, or protocol strings the host does not
    // declare) or a pinpad that stays silent. Nothing would answer the
    // server's commands either, so the session ends here. The pinpad's
    // other codes are not examined: a pinpad that refuses either command
    // still leads to the callback.
    if (*opening == rawValue(PP::PP_INTERR)) {
        logNotOpened();
        return ChannelOpening::notOpened;
    }
    bool displayed = false;
    if (!run([&] { channel.terminalDisplay(kConnecting, [&](int) { displayed = true; }); }) ||
        ended()) {
        return ChannelOpening::ended;
    }
    if (!displayed) {
        return notOpened();
    }
    // The host's text too is a set-up step: never shown after a cancel.
    if (!outcome) {
        showMessage(kConnecting, TerminalMessageType::connecting);
    } else if (!showSetUpText(*outcome, kConnecting, TerminalMessageType::connecting)) {
        return ChannelOpening::ended;
    }
    if (didOpenTerminalProtocol) {
        didOpenTerminalProtocol(channel);
    }
    return ChannelOpening::opened;
}

bool TransactionState::runSetUpStep(const OperationOutcome& outcome, bool pinpad,
                                    const std::function<void()>& step) const {
    const SetUpStep running{std::this_thread::get_id(), &outcome, pinpad};
    {
        // The check and the step's registration are one: a cancel that
        // claims the outcome after it finds the step and waits for it.
        const platform::MutexLock lock(stepsMutex_);
        if (outcome.delivered()) {
            return false;
        }
        steps_.push_back(running);
    }
    step();
    {
        const platform::MutexLock lock(stepsMutex_);
        const auto it = std::find_if(steps_.begin(), steps_.end(), [&](const SetUpStep& s) {
            return s.thread == running.thread && s.outcome == running.outcome;
        });
        if (it != steps_.end()) {
            steps_.erase(it);
        }
    }
    stepsEnded_.notify_all();
    return true;
}

bool TransactionState::showSetUpText(const OperationOutcome& outcome, const std::string& text,
                                     TerminalMessageType code) const {
    return runSetUpStep(outcome, false, [&] { showMessage(text, code); });
}

void TransactionState::waitForSetUpSteps(const OperationOutcome& outcome) const {
    const auto self = std::this_thread::get_id();
    bool pinpad = false;
    {
        const platform::MutexLock lock(stepsMutex_);
        bool any = false;
        for (const auto& step : steps_) {
            if (step.thread == self) {
                // A cancel from inside a call that a step makes: the step
                // cannot end before the cancel does.
                return;
            }
            if (step.outcome == &outcome) {
                any = true;
                pinpad = pinpad || step.pinpad;
            }
        }
        if (!any) {
            return;
        }
    }
    PLog::info("Cancel waits for the set-up's step");
    // The step's own pinpad session, once its opening has begun one: before
    // that it runs no exchange of its own to cut.
    if (const auto session = outcome.pinpadSession(); pinpad && session != 0) {
        // The exchange the step runs ends at once; a step that had yet to
        // take the link runs its one exchange after this CAN. A newer
        // session's exchange is never cut (the CAN is then skipped).
        const TerminalProtocolChannel::SessionScope scope(session);
        TerminalProtocolChannel::shared().abort();
    }
    const auto clock = platform::Clock::shared();
    const auto deadline =
        clock->steadyNow() + TerminalProtocolChannel::MAX_EXCHANGE_TIME + std::chrono::seconds(1);
    platform::UniqueLock lock(stepsMutex_);
    // The outcome is claimed: no step of it starts any more.
    clock->waitUntil(lock.native(), stepsEnded_, deadline, [&]() MORVANE_REQUIRES(stepsMutex_) {
        return std::none_of(steps_.begin(), steps_.end(),
                            [&](const SetUpStep& step) { return step.outcome == &outcome; });
    });
}

void TransactionState::addCardLast4Digits(const std::string& value) const {
    const auto message = ServerMessages::cardLast4Digits(value);
    // A value too long for the answer's length field is not sent (the line
    // names the answer, never the value).
    if (!message) {
        PLog::info("ECL not sent: value too long");
        return;
    }
    if (const auto link = linkOf(conn())) {
        link->sendBytes(*message, WebsocketComm::Content::CardData);
    }
}

void TransactionState::addCardExpirationDate(const std::string& value) const {
    PLog::info("Add card expiration date");
    const auto message = ServerMessages::cardExpirationDate(value);
    if (!message) {
        PLog::info("ECE not sent: value too long");
        return;
    }
    if (const auto link = linkOf(conn())) {
        link->sendBytes(*message, WebsocketComm::Content::CardData);
    }
}

void TransactionState::addCardCVC(const std::string& value) const {
    PLog::info("Add card cvc");
    const std::string message = ServerMessages::cardCvc(value);
    // The answer goes as a text message of ASCII alone; a CVC with another
    // character is not sent.
    if (!isAscii(message)) {
        return;
    }
    if (const auto link = linkOf(conn())) {
        link->sendString(message, WebsocketComm::Content::CardData);
    }
}

}  // namespace morvane
