#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "morvane/Export.h"

namespace morvane {

class ApplicationDisplayProtocol;
class Connection;
class ExtraCardInformationProtocol;
class TerminalProtocolChannel;
class TransactionState;

// The base of the operation classes that the host creates itself
// (PeluTerminalPayment, PeluTerminalVoidPayment). It holds the host's
// display and card-data listeners and the server session of the operation
// that started last, and gives the steps all operations share.
//
// Threads: every member may be called from any thread, also while an
// operation runs; the listeners and the session are read and replaced under
// a lock that is never held while a listener, the pinpad or the network is
// called. Members that talk to the pinpad (openTerminalProtocolChannel,
// closeTerminalConnection, PeluTerminalPayment::requestCancel) block the
// calling thread for the pinpad's answers; each listener member says on
// which threads it is called, how often per operation and what may follow
// it.
//
// Ownership: the object holds its listeners strongly, and so does the
// server session of each operation: it takes copies when it is created, so
// a listener set or cleared later reaches the next operation, not the
// running one, and lets them go when it is released. The object holds the
// session of its last operation; the kit itself keeps a session only for
// the length of a call in progress, and a released one, silent, until its
// link has ended. A
// new operation's set-up replaces that session with its own when it creates
// it, and the earlier session is then released as at the object's
// destruction (below), also while it still runs.
//
// Destroying the object (the last reference to it):
// - while an operation is being set up (queued or running on its
//   background queue, up to just after it has sent its opening message):
//   the set-up keeps what it needs and completes; its listener calls still
//   come (an end text of the set-up's own excepted, see below), and its
//   session is released as below as the set-up returns;
// - once the operation's set-up has returned: its session is released
//   before the destructor returns. The kit stops
//   handling that session: no further listener call (no text, no card-data
//   request, no outcome, no end text), no pinpad command relayed, no reply
//   to the server; it closes the session's link with 1000 (so that the
//   server waits on no reply). The pinpad stays where the session left
//   it, until the server's END, if that still comes on the closing link,
//   closes the pinpad session as at any END. A confirmation or revert
//   already handed over is still posted. Keep the object until
//   the operation's end signal, its last display text ("CONEXÃO LIBERADA",
//   35, or "Erro de conexão", 15; see ApplicationDisplayProtocol): until
//   then a card sale the server still approves after the outcome is
//   reverted by this session, which a released session no longer does.
//   Released after the outcome and before that text, the session stops at
//   once; a reconnect it had in flight announces nothing, opens no link
//   and resends nothing;
// - from inside a listener call that the kit makes on the main run loop,
//   the WebSocket worker or a background queue: allowed, and the session
//   is released there and then, as above: the rest of that event's texts
//   do not come either (after paymentSuccessful or paymentFailed no
//   "RETIRE O CARTÃO", "TRANSAÇÃO APROVADA" or decline texts), and the
//   pinpad gets no card-removal prompt ("RMC"), since it is the host's
//   next operation's; an approved sale's confirm, kept before the call, is
//   still posted. Never from inside a call that one of the object's own
//   members makes on the caller's stack (paymentAborted during
//   requestCancel, the texts of openTerminalConnection, the
//   openTerminalProtocolChannel callback).
//
// Which operations have that end signal: every outcome is followed by
// exactly one end text, the operation's last call, on the main run loop
// once the outcome's call has returned, also where no server session had
// the operation: "CONEXÃO LIBERADA" after the server's END and after the
// host's cancel of a charge still being set up (PeluTerminalPayment::
// requestCancel), "Erro de conexão" after a session whose link ended
// otherwise and after each failure of the set-up on the operation's queue
// (PeluTerminalPayment::NO_PINPAD_ERROR, and
// OperationErrors::MESSAGE_PROCESSING_ERROR for a message that no longer
// fits). A cancel that finds the session running is followed by the
// session's end text when its server ends the session. A host that lets
// go of the operation first (destroys the object, as above, or starts its
// next operation on it) waits for none: a released session shows none,
// nor does a set-up whose object is gone or has started the next
// operation. A call refused at the call (it threw or returned false) and
// a PIX return whose input was refused (code 34) have no outcome and get
// no end text.
//
// A listener must not hold the object strongly: object -> listener ->
// object is a cycle that keeps both, and the session, alive (clearing the
// listeners on the object does not break it, the session keeps its
// copies). Hold it through a std::weak_ptr, or let a third object own both.
class MORVANE_EXPORT PeluTerminalTransaction {
  public:
    // Close code of the server link for an aborted operation. The kit sends
    // it nowhere: requestCancel sends the server no message of its own.
    static constexpr std::int64_t closeCancel = 1110;

    using ProtocolChannelCallback = std::function<void(TerminalProtocolChannel&)>;

    PeluTerminalTransaction();
    virtual ~PeluTerminalTransaction();
    PeluTerminalTransaction(const PeluTerminalTransaction&) = delete;
    PeluTerminalTransaction& operator=(const PeluTerminalTransaction&) = delete;

    // Each replaces the earlier listener (nullptr: none); the object holds
    // it strongly. An operation hands the listeners to its server session
    // once, when it creates it. Any thread.
    virtual void setExtraCardInformationListener(
        std::shared_ptr<ExtraCardInformationProtocol> listener);
    virtual void setApplicationDisplayListener(
        std::shared_ptr<ApplicationDisplayProtocol> listener);

    // Logs and shows "Conectando ao terminal. Aguarde." (21) to the display
    // listener, on this thread; opens nothing.
    virtual void openTerminalConnection();
    // Logs and closes the selected pinpad device, if any, on this thread.
    virtual void closeTerminalConnection();
    // Opens the pinpad session from a clean line (CAN, stale input cleared,
    // then "OPN": a command that the pinpad still runs, one an earlier
    // process left say, cannot answer this session's), shows "Conectando..."
    // on the pinpad and to the host (21), then calls the callback with the
    // shared pinpad link, on this thread and before returning. It begins a
    // new pinpad session first (see TerminalProtocolChannel), which holds
    // the pinpad from then on: an earlier session's close or cancel no
    // longer reaches it, and an opening that a newer one overtakes (another
    // operation's, at the same time) goes no further: no text, no callback,
    // and a log line says so. The calls the callback makes on the link,
    // on this thread, belong to the new pinpad session. An opening
    // that nothing answers (code 40: an accessory whose session could not be
    // opened, or a pinpad that stays silent) goes no further: no text, no
    // callback, and an error line names the pinpad (an accessory with its
    // device path); the pinpad's other codes are not examined. A pinpad
    // link that never completes its commands (no pinpad) never calls it
    // either, and the call returns without it.
    virtual void openTerminalProtocolChannel(
        const ProtocolChannelCallback& didOpenTerminalProtocol);
    // No effect.
    virtual void cancelConnection();

    // Answers to the server's requests for card data typed by the
    // cardholder (ExtraCardInformationProtocol), sent over the link of the
    // last operation's session (nothing without one). The values are sent
    // as they are, never logged, and not kept once sent. A CVC with a
    // character beyond ASCII is not sent, nor is a last-4-digits or
    // expiration value of more than 999 characters, which its answer's
    // 3-digit length field would not hold (a log line names the answer,
    // "ECL" or "ECE", never the value). Any thread, also from inside the
    // listener's call; they return without waiting for the network.
    virtual void addCardLast4Digits(const std::string& sLast4Digits);
    virtual void addCardExpirationDate(const std::string& sCardExpirationDate);
    virtual void addCardCVC(const std::string& sCardCVC);

    // Uploads a signature text (PeluSignatureView::getSignatureData) to the
    // receipt `receiptId` of the marketplace, with the host's bearer token:
    // one HTTPS PUT, form-encoded, on the shared HTTP client. Returns at once,
    // on any thread; the outcome reaches the host only as log lines, which
    // never carry the token or the text. Needs no pinpad, server session or
    // listener. Sends nothing for a text with a character outside ASCII, a
    // token with a control character, or a receipt or marketplace id that
    // Url::isPathSegment refuses. Never throws.
    virtual void addSignature(const std::string& signature, const std::string& receiptId,
                              const std::string& token, const std::string& marketplaceId);

    // The listeners set now (a running session may hold earlier ones).
    std::shared_ptr<ApplicationDisplayProtocol> applicationDisplayListener() const;
    std::shared_ptr<ExtraCardInformationProtocol> extraCardInformationListener() const;
    // The server session of the operation that started last; null before the
    // first. A reference taken here keeps that session alive.
    std::shared_ptr<Connection> conn() const;

  protected:
    // For subclasses whose operations need more shared state.
    MORVANE_NO_EXPORT explicit PeluTerminalTransaction(std::shared_ptr<TransactionState> state);

    const std::shared_ptr<TransactionState>& transactionState() const { return state_; }

  private:
    std::shared_ptr<TransactionState> state_;
};

}  // namespace morvane
