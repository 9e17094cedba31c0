#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/engine/WebsocketObserverProtocol.h"
#include "morvane/engine/WebsocketTimeoutProtocol.h"
#include "morvane/platform/core/Bytes.h"

namespace morvane {

class ApplicationDisplayProtocol;
class MessageHandler;
class OperationOutcome;
class TerminalProtocolChannel;
class WebsocketComm;

// One WebSocket session with the Tavo server for one operation (card charge,
// PIX charge, card void, PIX return). Builds the session URL, owns the
// operation's MessageHandler and hands it every server message, sends the
// kit's replies, reconnects after transport errors and reports a lost link.
//
// Every operation ends in one outcome call, claimed on the operation's
// OperationOutcome (see there). Once it was claimed the session neither
// reconnects nor resends its opening message.
//
// The session's end: the server's "END" ends it with "CONEXÃO LIBERADA"
// (MessageHandler), after the pinpad's close (skipped after the host's
// cancel, whose close it was) and the outcome. Any other end (a close of any code, a lost link, a
// handshake refused, the reconnects spent or impossible) closes it down
// once its current link has ended with no reconnect to follow, on the main
// thread: the pinpad closed with "Erro de conexao" (unless the sale was
// approved or the host cancelled, whose texts stay; the server's own abort
// is no cancel; and only while its pinpad session is the newest, see
// pinpadSession()), the relay's poll stopped, then, unless the operation had
// its outcome, the failure listener with OperationErrors::CONNECTION_ERROR,
// and last "Erro de conexão" (15) to the host, the session's one end text,
// which waits for the host's cancel's paymentAborted while that is under
// way (see OperationOutcome::afterOutcome).
// The end of a link that a reconnect has replaced does nothing; a link
// that ends while a reconnect runs (the new link refused as it is made, or
// as the opening message is resent) closes the session down once that
// reconnect is done, whichever thread saw the end first.
//
// Reconnects are spaced: an attempt starts no sooner than 1 s (the kit's
// clock) after the previous attempt opened its link, whichever link's
// worker reports the error.
//
// Created with create(); the link holds it weakly as its observers and the
// MessageHandler holds it weakly, so a finished session is freed with its
// owner (a released one once its link has ended, see release). Fields
// shared between the main thread, the link's worker and the operation's
// set-up queue are atomics or guarded by a mutex that is never held while
// calling out.
class Connection : public WebsocketObserverProtocol,
                   public WebsocketTimeoutProtocol,
                   public std::enable_shared_from_this<Connection> {
  public:
    // A card charge or card void: holds the pinpad link.
    static std::shared_ptr<Connection> create(TerminalProtocolChannel* tpc);
    // A PIX charge or PIX return: no pinpad link.
    static std::shared_ptr<Connection> createPix(bool isPix = false);
    ~Connection() override;

    std::optional<std::string> getDeviceId();
    std::optional<std::string> getSelectedTerminalName();
    std::string getTerminalName() const;
    // The session URL; none without a vendor identifier or a pinpad.
    std::optional<std::string> getHost() const;

    std::shared_ptr<MessageHandler> getMessageHandler() const;
    void createMessageHandler();
    void createMessageHandlerPix();
    void setApplicationDisplayListener(std::shared_ptr<ApplicationDisplayProtocol> adl);

    // Opens a new link for the session URL; false without a valid URL.
    bool connect();
    // The current link (replaced by every reconnect); null before connect().
    std::shared_ptr<WebsocketComm> wsComm() const;

    // Remembers the operation's opening message so that a reconnect of this
    // session resends it (and never another operation's message).
    void setOpeningMessage(const Bytes& message);

    // Replies to the server (main thread).
    void sendCommandResponseCode(int code);
    void sendCommandResponse(int code, const Bytes& bytes);
    void sendToServer(const Bytes& bytes);
    // Closes the link with `code` and "Normal Closure"; nothing without a code.
    void closeConnection(std::optional<int> code);

    // The pinpad session (TerminalProtocolChannel) the session belongs to,
    // fixed at its creation: the one its opening began, when it is created
    // inside the opening (a card charge, a card void), else the newest (a
    // PIX charge or PIX return, which opens none). Every pinpad call made
    // for the session (the relay, FNC, "Processando...", the reconnect's
    // text, the END's and the close-down's close) is bound to it: once a
    // newer pinpad session has begun, they are skipped with a log line (a
    // reconnect then runs without its text on the pinpad).
    std::uint64_t pinpadSession() const;

    bool isPaymentSuccessful() const;
    void setPaymentSuccessful(bool value);
    bool isPaymentFailed() const;
    // True once the session is over: ended by the server ("END"), closed
    // down, or released. Any thread.
    bool isOver() const;
    // True once the operation object let go of the session (release).
    // Any thread.
    bool isReleased() const;
    void setPaymentFailed(bool value);

    // The operation's outcome, shared with the operation object that created
    // the session (set before connect()); a session made without one has
    // its own. Any thread.
    void setOutcome(std::shared_ptr<OperationOutcome> outcome);
    std::shared_ptr<OperationOutcome> outcome() const;
    // Claims the operation's outcome for `call` (OperationOutcome::claim).
    bool claimOutcome(std::string_view call);
    // The server ended the session ("END"): its link's end is no failure.
    void markSessionEnded();
    // How long the server of an operation without a cancel may say nothing.
    static constexpr std::chrono::seconds QUIET_SERVER_LIMIT{60};
    // For an operation the host cannot cancel (a card void, a PIX return):
    // a server that sends nothing for QUIET_SERVER_LIMIT (the kit's clock)
    // after the kit's last message, while the kit waits for nothing else
    // (no pinpad command relayed or polled, no card data asked of the
    // host), ends the session as a lost link does: its link closed with
    // 1000, the pinpad closed, the failure with
    // OperationErrors::CONNECTION_ERROR unless the operation had its
    // outcome, and "Erro de conexão". A message the kit sends during such a
    // wait (its reply to a server's text during a card read, say) starts no
    // bound; the message that ends the wait (the command's reply, the
    // host's card-data answer) does. Any thread, before connect().
    void boundServerSilence();
    // The operation object let go of the session (destroyed, or replaced by
    // a new operation's): from now on it calls no listener (it drops them,
    // MessageHandler::sessionReleased, and keeps none set later), also when
    // released from inside a listener call: the rest of that message's
    // handling shows nothing, and sends the pinpad no card-removal prompt
    // (the pinpad is the host's next operation's); a sale's record made
    // before is still kept and handed over. It handles no message but its
    // server's END, which only closes the pinpad session ("CLO", as at any
    // END; not after the host's cancel): no reply, no text, no record let
    // go of. It reconnects no more (a reconnect in flight announces
    // nothing, opens no link, resends nothing); a link it still has is
    // closed with 1000, so that the server does not wait on it, and the
    // session lives on until that link has ended, for an END already on
    // its way. Any thread.
    void release();

    // WebsocketObserverProtocol / WebsocketTimeoutProtocol.
    void onMessage(const std::string& response) override;
    void retryConnection() override;
    void connectionError() override;
    void linkEnded(std::uint64_t serial) override;
    void messageSent(WebsocketComm::Content content) override;

  private:
    explicit Connection(TerminalProtocolChannel* tpc);
    void setupInitialConnection();
    void resetState();
    void checkProcess();
    // The reconnect, on the link's worker thread: the announcement on the
    // host and the pinpad, whose display completion opens the new link,
    // resends the session's own opening message and pauses 1 s. False when
    // nothing reconnects: no pinpad link, or no pinpad showed the text.
    bool announceReconnect(int attempt);
    void reconnectAfterDisplay();
    // The session is over without "END" (main thread), once: the pinpad
    // closed with "Erro de conexao" (not after an approval or a cancel), the
    // relay's poll stopped, the failure listener unless the operation had
    // its outcome, and last "Erro de conexão" to the host.
    void closeDown(const char* why);
    // Closes down (on the main thread) when the current link has ended and
    // no reconnect is pending.
    void closeDownIfLinkEnded(const char* why);
    // A reconnect is done (whether or not it opened a link): closes down if
    // the session's link has ended meanwhile. On the link's worker.
    void reconnectDone(const char* why);
    // Blocks the link's worker until the previous attempt's pause is over.
    void waitForAttemptSlot();
    // Whether a reconnect may still bring the operation's result.
    bool mayReconnect() const;
    // Why no reconnect is made: the release, or the outcome.
    void logNoReconnect() const;
    // The server's silence bound: armed after each message the kit sends
    // while it waits for the server alone, stopped by each server message
    // and by the session's end.
    void armSilenceBound();
    // No pinpad command polled, no card data asked of the host. (A
    // synchronous command runs on the main thread, which fires the bound:
    // its reply re-arms the bound before the bound can fire.)
    bool waitsForServerAlone() const;
    void stopSilenceBound();
    void serverFellSilent();

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace morvane
