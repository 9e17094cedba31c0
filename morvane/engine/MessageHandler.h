#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "morvane/engine/ConfirmationRecord.h"
#include "morvane/engine/OperationErrors.h"
#include "morvane/engine/TerminalMessageType.h"
#include "morvane/platform/core/Bytes.h"

namespace morvane {

class ApplicationDisplayProtocol;
class Connection;
class OperationOutcome;
class ExtraCardInformationProtocol;
class TerminalPaymentProtocol;
class TerminalProtocolChannel;
class TransactionAsyncGateway;
class VoidTransactionProtocol;

// Interprets every message of one server session: card-data requests,
// display texts, results, the PIX payment code and the end of the session
// it handles itself; every other message is a pinpad command, relayed to the
// pinpad with the answer returned to the server. Long-running commands are
// polled every 0.1 s on the main run loop; a run of "TLR" is answered once,
// 0.3 s after the last. Each command gets its own answer: a final answer
// whose code (its first three bytes) is not the command's is the late
// answer to an earlier command (one that the pinpad was still running when
// an earlier process went away, say). The link drops it during a command's
// exchange (see TerminalProtocolChannel::trySend), the poll drops it with
// the same log line and polls on; a notification ("NTM") is shown as
// always. After a card sale's "FPS" it has the sale's reversal kept, runs
// "FNC" on the pinpad, decides the outcome, has the sale's confirm or revert
// kept in the reversal's place (through its TransactionAsyncGateway) before
// the server, the host or the pinpad hears of the outcome, and hands the
// record over once the host has been told; a sale whose record the
// ConfirmationOutbox cannot keep does not stand. Its pinpad calls (the
// relay, the poll, FNC, the END's close) are bound to its session's pinpad
// session (Connection::pinpadSession): once a newer one has begun they are
// skipped, a relayed command being answered PP_NOTOPEN (15) and a sale to
// complete reverted without FNC.
//
// After the host's cancel nothing the server still sends reaches the host
// (texts, the PIX payment code, requests; a PIX payment alone is still
// reported, once); the session's end text still comes, after
// paymentAborted. Once the host has let go of the session (sessionReleased)
// no listener of it is called again.
//
// Runs on the main thread. The set-up calls (listeners, operation flags) may
// come from the operation's queue and stopWaitingTimer from the link's
// worker; those fields are guarded by a mutex that is never held while
// calling out. Holds its session weakly (the session owns the handler).
class MessageHandler : public std::enable_shared_from_this<MessageHandler> {
  public:
    // The kit's error dictionaries (see OperationErrors, where they are
    // declared for the host).
    static constexpr const nlohmann::json& MESSAGE_PROCESSING_ERROR =
        OperationErrors::MESSAGE_PROCESSING_ERROR;
    static constexpr const nlohmann::json& COMMAND_PROCESSING_ERROR =
        OperationErrors::COMMAND_PROCESSING_ERROR;
    static constexpr const nlohmann::json& CONNECTION_ERROR = OperationErrors::CONNECTION_ERROR;
    static constexpr const nlohmann::json& SESSION_ENDED_ERROR =
        OperationErrors::SESSION_ENDED_ERROR;
    static constexpr const nlohmann::json& SALE_NOT_RECORDED_ERROR =
        OperationErrors::SALE_NOT_RECORDED_ERROR;

    // The codes relayed asynchronously (polled for their final answer).
    static constexpr const char* ASYNC_COMMANDS[] = {"GOC", "GCR", "GPN", "GKY", "GEN",
                                                     "CKE", "CHP", "RMC", "QRC"};
    static constexpr int POLL_INTERVAL_MS = 100;
    static constexpr int TLR_DELAY_MS = 300;

    // The card-removal texts relayed after a sale.
    static constexpr const char* RMC_APPROVED = "RMC032   TRANSACAO        APROVADA    ";
    static constexpr const char* RMC_FAILED = "RMC032   TRANSACAO        FALHOU      ";
    static constexpr const char* RMC_VOID_OK = "RMC016   ESTORNO OK   ";

    // A card session on the given pinpad link; a PIX session on the shared one.
    static std::shared_ptr<MessageHandler> create(TerminalProtocolChannel* tpc,
                                                  std::shared_ptr<Connection> conn);
    static std::shared_ptr<MessageHandler> create(std::shared_ptr<Connection> conn);
    ~MessageHandler();
    MessageHandler(const MessageHandler&) = delete;
    MessageHandler& operator=(const MessageHandler&) = delete;

    void setTerminalPaymentListener(std::shared_ptr<TerminalPaymentProtocol> tpp);
    void setApplicationDisplayListener(std::shared_ptr<ApplicationDisplayProtocol> apdp);
    void setExtraCardInformationListener(std::shared_ptr<ExtraCardInformationProtocol> eci);
    void setVoidTransactionListener(std::shared_ptr<VoidTransactionProtocol> vtp);
    // The host let go of the session (Connection::release): the listeners
    // are dropped, and the setters keep none from now on, so no listener of
    // the session is called again, also in the rest of a message's handling
    // that a listener call released it in. Any thread.
    void sessionReleased();
    // The server's END for a released session: the pinpad session is closed
    // as at any END ("CLO" with the empty idle text; not after the host's
    // cancel, whose close it keeps), and nothing else. Main thread.
    void endReleasedSession();
    // The marketplace and seller ids of the session's own charge, which its
    // sale's confirm and revert carry (set-up, before the opening message).
    void setSaleIds(const std::string& marketplaceId, const std::string& sellerId);

    // One server message (main thread).
    void handleServerMessage(const std::string& message);
    // Stops the polling of a long-running pinpad command. Any thread.
    void stopWaitingTimer();
    // True while a long-running pinpad command is polled for its final
    // answer: from its start until the poll ends (its answer read, the
    // pinpad gone, the host's cancel) or is stopped. The poll has ended
    // when its command's reply goes to the server. Any thread.
    bool isPollingPinpad() const;
    // Whether the host's card-data listener is set (a card-data request of
    // the server reaches the host). Any thread.
    bool hasExtraCardInformationListener() const;
    // The session was given up before a result (Connection decides when):
    // CONNECTION_ERROR to the operation's failure listener, paymentFailed
    // (card charge), pixPaymentFailed (PIX charge) or
    // voidTransactionFailed (card void, PIX return), unless the operation
    // already had its outcome. On the caller's thread.
    void notifyConnectionFailed();

    // Relays one pinpad command; `notify` first shows its host text.
    void processDefaultCommand(const std::string& command, bool notify);
    // The kit's host text for a message (by its first three characters).
    void sendMessageToApp(const std::string& message);
    void showMessage(const std::string& text, TerminalMessageType code,
                     const std::optional<std::string>& second = std::nullopt);

    std::optional<nlohmann::json> getLastTransactionDetails() const;
    void setLastTransactionDetails(std::optional<nlohmann::json> details);

    // "CHR" while a card charge runs, "VOI" while a card void runs.
    void setOperationInProgress(std::optional<std::string> operation);
    std::optional<std::string> getOperationInProgress() const;

    bool getIsComandAsync() const;
    void setPixVoidCpfOrCnpj(const std::string& value);
    void setPixVoidLast6CharsTyped(const std::string& value);
    void setPixTransaction(bool value);
    bool getPixTransaction() const;

    // The "id" of the last "FPS" result (empty until one carried a text id).
    std::string getTransactionId() const;
    // The status of the last polled final answer, if any.
    std::optional<std::uint8_t> getTerminalResponse() const;
    // The confirmation gateway, created on first use.
    std::shared_ptr<TransactionAsyncGateway> getTransactionAsyncGateway();

    // The process-wide confirmation counter: reverts and holds since the last
    // END of a card charge. Atomic.
    static void addToCounterAsync(std::int64_t n = 1);
    static std::int64_t getCounterAsync();
    static void resetCounterAsync();

    // Helpers of the message formats, in characters.
    static std::optional<long long> toInt(const std::string& text);
    static std::string subString(const std::string& text, long long from, long long to);
    // The JSON value whose length is written at characters [from, to) and
    // whose text follows; none when either cannot be read.
    static std::optional<nlohmann::json> parseJsonBody(const std::string& message, long long from,
                                                       long long to);
    // The message text of a server error object.
    static std::string getErrorMessage(const nlohmann::json& object);
    // The approval rule of a card sale.
    static bool terminalResponseIsSuccess(std::uint8_t result, const std::optional<Bytes>& output,
                                          bool hasReceipt);
    // 0x00, the FNC output, "||".
    static Bytes buildFncResponse(const Bytes& output);

  private:
    MessageHandler(TerminalProtocolChannel* tpc, std::shared_ptr<Connection> conn);

    struct State;
    std::unique_ptr<State> state_;
    static std::atomic<std::int64_t> counterAsync_;

    std::shared_ptr<Connection> connection() const;
    void sendResponseCode(int status);
    void sendTerminalResponse(int status, const Bytes& bytes);
    void sendBytesToServer(const Bytes& bytes);
    // The listener call that reports the operation's failure.
    enum class FailureCall { paymentFailed, pixFailed, voidFailed };
    // voidTransactionFailed in a void's or PIX return's session; in a PIX
    // charge's, pixPaymentFailed for the session's own failure
    // (`sessionFailure`), else paymentFailed.
    FailureCall failureCall(bool sessionFailure) const;
    bool claimFailure(FailureCall call);
    void callFailureListener(FailureCall call, const nlohmann::json& value);
    // The operation's failure with `value` (paymentFailed, or
    // voidTransactionFailed in a void's session), then the failure text on
    // the pinpad. False, with nothing called, shown or sent to the pinpad,
    // once the operation had its outcome.
    bool notifyOperationFailed(const nlohmann::json& value);
    // notifyOperationFailed with MESSAGE_PROCESSING_ERROR for a server
    // message that cannot be read; after the outcome the message gets the
    // status reply of a communication error instead.
    void failUnreadable();
    // A card void's or a PIX return's session.
    bool isVoidSession() const;
    // The host let go of the session (sessionReleased).
    bool isReleased() const;
    // After the host's cancel (the outcome cancelled) a server message of
    // `code` reaches the host no more: its texts, its payment code and its
    // requests are held back, with a log line, and its replies stay as they
    // are. True when held back.
    bool heldBackByCancel(const std::string& code) const;
    // The card-removal prompt after an outcome's call, with its host text;
    // not sent once the host has let go of the session.
    void promptCardRemoval(const char* command);
    // A PIX charge's session.
    bool isPixChargeSession() const;
    void markPaymentSuccessful();
    void markPaymentFailed();
    // The operation's outcome (the session's), claimed before every outcome
    // listener call.
    std::shared_ptr<OperationOutcome> outcomeGuard() const;
    bool claimOutcome(std::string_view call);
    // claimOutcome when the call has a listener to reach; without one only
    // true while no outcome was delivered (nothing is claimed then).
    bool claimIfListening(std::string_view call, bool listening);
    // After the operation's outcome a server command for the pinpad is
    // answered as cancelled and not sent: true when `command` was so
    // answered.
    bool refusedAfterOutcome(const std::string& command);
    int closeTerminal(const std::string& idleText);

    void onPinpadResponse(const std::string& command, bool isAsync, const Bytes& output,
                          std::uint8_t result);
    // Polls for the final answer of the command of this code.
    void startPoll(const std::string& code);
    // A relayed command, or the poll of one (`what`, as its log line names
    // it), that no pinpad answered.
    void pinpadGone(const std::string& what);
    // The same when it was not sent because a newer pinpad session holds
    // the pinpad: the server hears PP_NOTOPEN (15).
    void pinpadSessionSuperseded(const std::string& what);
    void respondToTLR();
    void waitForTerminalResponse();
    void onTryRead(const std::optional<Bytes>& data, std::uint8_t result);
    // The host's cancel ended the polled command: stops the poll and
    // answers it cancelled.
    void endPollCancelled();
    void processTerminalResponse(const Bytes& data, std::uint8_t result);
    void showNotification(const std::string& text);

    void handleDisplay(const std::string& message, bool twoTexts);
    void handleVoidResult(const std::string& message, bool success);
    void handleFpf(const std::string& message);
    void handleCps(const std::string& message);
    void handleCpf(const std::string& message);
    // A PIX result ("CPS", "CPF") in any session but a PIX charge's: true
    // when it was so (logged and answered with its plain status reply, no
    // outcome claimed, no listener called).
    bool ignoredOutsidePixCharge(const std::string& message);
    void handleQrc(const std::string& message);
    void handleEnd(const std::string& message);
    void handleFps(const std::string& message);
    // An "FPS" after the operation's outcome (`end`: where its JSON length
    // begins, or none when its FNC length cannot be read).
    void handleLateFps(const std::string& message, std::optional<long long> end);
    // Reverts a sale that the host was not told of, with nothing shown: the
    // kept revert `record` is posted at once.
    void revertUnreported(const std::optional<nlohmann::json>& record);
    // The sale's completion: `value` is the server's result, `reversal` the
    // sale's stored reversal (see handleFps); `fncSent` is false when the
    // reversal could not be kept and the pinpad was not asked.
    void onFncFinished(std::optional<nlohmann::json> value, const Bytes& output,
                       std::uint8_t result, const KeptRecord& reversal, bool fncSent);
    // The approved and the reverted outcome, told once the sale's `record`
    // is kept (none: nothing can be posted for it), which they then hand
    // over. `approvalClaimed`: the approval claimed the outcome, and its
    // record could not be kept.
    void paymentSuccessfulAfterFnc(nlohmann::json payload,
                                   const std::optional<nlohmann::json>& record);
    void paymentFailedAfterFnc(const nlohmann::json& payload,
                               const std::optional<nlohmann::json>& record,
                               bool approvalClaimed = false);
    // Makes the sale's confirm or revert record, with the session's own
    // ids, and has the outbox keep it on disk in place of `replacing` (see
    // ConfirmationOutbox::keep) before anyone hears of the sale; no record,
    // with an error line, when the result names no transaction.
    KeptRecord startConfirmOrRevert(std::int64_t status, const std::string& output,
                                    const std::string& transactionId, bool isConfirm,
                                    const std::optional<nlohmann::json>& replacing = std::nullopt);
    // Hands a kept record to the gateway, which posts or holds it.
    void sendRecord(const std::optional<nlohmann::json>& record);
    void confirmationError();
};

}  // namespace morvane
