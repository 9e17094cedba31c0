#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "morvane/engine/WebsocketObserverProtocol.h"
#include "morvane/engine/WebsocketTimeoutProtocol.h"
#include "morvane/platform/core/Bytes.h"

namespace morvane {

class ApplicationDisplayProtocol;
class MessageHandler;
class TerminalProtocolChannel;
class WebsocketComm;

// One WebSocket session with the Tavo server for one operation (card charge,
// PIX charge, card void, PIX return). Builds the session URL, owns the
// operation's MessageHandler and hands it every server message, sends the
// kit's replies, reconnects after transport errors and reports a lost link.
//
// Every operation ends in exactly one outcome call. When the session is
// given up before a result, the operation's failure listener gets
// MessageHandler::CONNECTION_ERROR once: a card session after its six
// reconnects (with "Erro de conexao", on the link's worker thread), a PIX
// session at its first transport error (with its announcement, on that
// thread), and any session whose current link ends without a reconnect to
// follow and without the server's END (on the main thread). Never once an
// outcome was delivered, never after a success.
//
// Created with create(); the link holds it weakly as its observers and the
// MessageHandler holds it weakly, so a finished session is freed with its
// owner. Fields shared between the main thread, the link's worker and the
// operation's set-up queue are atomics or guarded by a mutex that is never
// held while calling out.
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

    bool isPaymentSuccessful() const;
    void setPaymentSuccessful(bool value);
    bool isPaymentFailed() const;
    void setPaymentFailed(bool value);

    // An outcome of the operation (a result, a failure, an abort) has been
    // delivered to the host: a later loss of the session reports nothing.
    // Any thread.
    void markOutcomeDelivered();
    // The server ended the session ("END"): its link's end is no failure.
    void markSessionEnded();

    // WebsocketObserverProtocol / WebsocketTimeoutProtocol.
    void onMessage(const std::string& response) override;
    void retryConnection() override;
    void connectionError() override;
    void linkEnded(std::uint64_t serial) override;

  private:
    explicit Connection(TerminalProtocolChannel* tpc);
    void setupInitialConnection();
    void resetState();
    void checkProcess();
    // The reconnect, on the link's worker thread: the announcement on the
    // host and the pinpad, whose display completion opens the new link,
    // resends the session's own opening message and pauses 1 s.
    void announceReconnect(int attempt);
    void reconnectAfterDisplay();
    // The session is given up before a result: the failure listener once.
    void giveUp(const char* why);

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace morvane
