#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "morvane/Export.h"

namespace morvane {

// The host's payment listener for a card charge or a PIX charge, set with
// PeluTerminalPayment::setTerminalPaymentListener. A `result` is the
// server's result (a JSON object, or an array), or one of the kit's error
// dictionaries: OperationErrors::MESSAGE_PROCESSING_ERROR,
// OperationErrors::COMMAND_PROCESSING_ERROR, OperationErrors::CONNECTION_ERROR,
// OperationErrors::SESSION_ENDED_ERROR (declared in
// "morvane/engine/OperationErrors.h", which says what each tells the host)
// or PeluTerminalPayment::NO_PINPAD_ERROR. Every charge ends in its outcome,
// whatever ends its session.
//
// Outcomes: every charge has one outcome call, claimed by whichever comes
// first (a server result, an error dictionary, a failure of the set-up, a
// cancel, the session given up); a later outcome call is not made, and the
// log line "Outcome already delivered: <call> not called" says which.
// - A card charge: exactly one of paymentSuccessful, paymentFailed and
//   paymentAborted.
// - A PIX charge: exactly one of pixPaymentSuccessful, pixPaymentFailed,
//   paymentAborted (a cancel) and paymentFailed (a display message the kit
//   cannot read). One exception, a PIX charge's alone: its payment that the
//   server reports paid after another outcome (a cancel tells the server
//   nothing) still reaches pixPaymentSuccessful, at most once, because
//   nothing in the kit can undo a PIX payment.
// Once a charge has its outcome:
// - its session neither reconnects nor resends its opening message;
// - nothing of the server reaches the pinpad: a pinpad command the server
//   still sends is answered as cancelled (13) and not sent, so the pinpad
//   keeps the outcome's own texts (a cancel's close stays after the END);
// - a sale reported successful stands: a result for a transaction already
//   handled, or any other result after paymentSuccessful (a decline, an
//   unreadable text, a PIX payment), changes nothing: no pinpad command,
//   display text, post or listener call (a log line says what was
//   ignored);
// - an approval ("FPS") of another transaction is a sale the host was not
//   told of: reverted with the provider without asking the pinpad to
//   complete it, with nothing sent to the server, shown or called for it,
//   never confirmed.
// A PIX result ("CPS" or "CPF", readable or not) is an outcome of a PIX
// charge alone. In a card charge (or a card void, a PIX return) it is no
// outcome at all, before the charge's result or after it: it claims nothing
// and calls nothing, the server gets its plain status reply (31 for one
// that cannot be read), a log line says it was ignored ("PIX result ignored
// outside a PIX charge: CPS"), and the charge ends with its own result.
// A revert is never sent to the server ahead of a later charge as the
// earlier sale's completion: the kit posts it every 10 s until the provider
// accepts it (only a confirm rides ahead of a charge).
// The calls that are no outcome (the display and card-data listeners',
// currentChargeCanBeAbortedByUser and cardholderSignatureRequested) may
// still come after it while the server session runs, but not after the
// host's cancel: from paymentAborted on, nothing that the server still
// sends reaches the host (no text, no PIX payment code, no request; only a
// PIX payment, above), and the operation's end text comes last (see
// ApplicationDisplayProtocol). Nothing at
// all comes from a session once the host has let go of it (see
// PeluTerminalTransaction).
//
// Threads: the server's results and aborts and the OperationErrors
// dictionaries come on the main run loop; the set-up's failures
// (NO_PINPAD_ERROR) on the charge's background queue; paymentAborted after
// requestCancel on the thread that called requestCancel; the failure of a
// session that ended before its result (CONNECTION_ERROR, SESSION_ENDED_ERROR)
// on the main run loop, after the session's own clean-up (the pinpad's
// close, the relay's poll stopped) and before its end text, the last call
// of the session (see ApplicationDisplayProtocol), so that the host may
// start its next operation from inside that call. Each member says which of
// these it gets. The kit waits for each call to return and holds no lock of
// its own during it.
//
// Ownership: the payment object holds the listener strongly, and so does
// the server session of each operation (a copy taken when the session is
// created).
class MORVANE_EXPORT TerminalPaymentProtocol {
  public:
    virtual ~TerminalPaymentProtocol() = default;
    // The charge failed: its outcome, at most once per charge.
    // - On the main run loop: the server's declined result ("responseCode":
    //   "ERR_FPF"); a sale the kit reverted after the pinpad's completion
    //   ("FPS_REVERTED"); MESSAGE_PROCESSING_ERROR for a result or display
    //   message the kit cannot read (a PIX charge gets paymentFailed only
    //   for an unreadable display message); COMMAND_PROCESSING_ERROR for a
    //   result whose pinpad command cannot be read; CONNECTION_ERROR when
    //   the session's link ends before its result with no reconnect to
    //   follow (a close of any code, its six reconnects spent, none
    //   possible); SESSION_ENDED_ERROR when the server ends the session
    //   ("END") before its result; SALE_NOT_RECORDED_ERROR for a sale the
    //   server approved whose record the kit could not keep on disk (the
    //   sale does not stand, and its revert is posted; see OperationErrors).
    // - On the charge's background queue: NO_PINPAD_ERROR when the set-up
    //   finds no pinpad (at its start or when it composes the message), the
    //   pinpad's session cannot be opened, or the session has no server URL
    //   (no pinpad, or no vendor identifier, to name it by); a server that
    //   cannot be reached is CONNECTION_ERROR, on the main run loop, once
    //   its six reconnects are spent (above); MESSAGE_PROCESSING_ERROR when
    //   the message it composes no longer fits its length field (another
    //   pinpad or host version since the call): the host is told, then the
    //   link is closed, and nothing was sent.
    // With "FPS_REVERTED" the result is the server's as it sent it: its
    //   "status" may say the sale succeeded and its receipts are those of
    //   the approved sale. "responseCode" is the kit's verdict: the pinpad
    //   did not complete the sale, so never print those receipts for it.
    //   The kit posts a revert to the provider when the result names its
    //   transaction (a text "id"); without one nothing can be reverted, an
    //   error line says so, and PeluSession::getTransactions tells what
    //   became of the sale. The revert is kept on disk before this call, so
    //   a process that dies during it or after leaves it to the next one;
    //   one the store cannot take is posted from memory, and retried while
    //   the process runs.
    // No other outcome follows it (but a PIX charge's payment, see above).
    virtual void paymentFailed(const nlohmann::json& result) = 0;
    // The card sale was approved and confirmed: the server's result with
    // "responseCode": "FPS_CONFIRMED". On the main run loop; at most once per
    // charge, as its outcome; no other outcome follows it. The sale's confirm
    // is kept on disk before this call (and before the server gets the
    // completion reply), so a process that dies during it or after leaves
    // it to the next one, which posts it or carries it ahead of its next
    // card charge.
    virtual void paymentSuccessful(const nlohmann::json& result) = 0;
    // The charge was aborted: its outcome, at most once per charge. The
    // server's abort ("CPA"), on the main run loop; or the host's
    // PeluTerminalPayment::requestCancel, on the thread that called it and
    // before it returns, once the pinpad has answered the cancel's close. No
    // other outcome follows it (but a PIX charge's payment, see above); its
    // end text does, as after every outcome: "CONEXÃO LIBERADA" for a
    // charge cancelled in its set-up, else the session's, when it ends (see
    // ApplicationDisplayProtocol).
    virtual void paymentAborted() = 0;
    // The server asks for the cardholder's signature (see PeluSignatureView
    // and PeluTerminalTransaction::addSignature). On the main run loop, any
    // number of times per charge (each time the server asks), also after
    // the outcome but not after the host's cancel; no outcome itself.
    virtual void cardholderSignatureRequested() = 0;
    // The server has opened the sale; `canBeAborted` is always true. On the
    // main run loop, any number of times per charge (each time the server
    // says so), also after the outcome but not after the host's cancel; no
    // outcome itself.
    virtual void currentChargeCanBeAbortedByUser(bool canBeAborted) = 0;
    // Never called by the kit.
    virtual void signatureResult(std::int64_t result) = 0;
    // The PIX charge was paid: the server's result. On the main run loop; at
    // most once per PIX charge, also after another outcome (see above); no
    // other outcome follows it.
    virtual void pixPaymentSuccessful(const nlohmann::json& result) = 0;
    // The PIX charge failed: its outcome, at most once per PIX charge.
    // - On the main run loop: the server's result (an object without
    //   "error" gets "error": {"message": "PIX FALHOU"}), or
    //   MESSAGE_PROCESSING_ERROR when it cannot be read; CONNECTION_ERROR
    //   when the session is given up before its result (a PIX session never
    //   reconnects: its first transport error gives it up, once its link has
    //   ended); SESSION_ENDED_ERROR when the server ends the session before
    //   its result.
    // - On the charge's background queue: NO_PINPAD_ERROR when the session
    //   has no server URL (no pinpad selected or listed, or no vendor
    //   identifier, to name it by; a server that cannot be reached is
    //   CONNECTION_ERROR, above); MESSAGE_PROCESSING_ERROR when the message
    //   it composes no longer fits its length field (another host version
    //   since the call, say): the host is told, then the link is closed, and
    //   nothing was sent.
    // No other outcome follows it but a payment the server still reports
    // (pixPaymentSuccessful).
    virtual void pixPaymentFailed(const nlohmann::json& result) = 0;
    // Never called by the kit.
    virtual void paymentDuplicated(const nlohmann::json& result) = 0;
};

}  // namespace morvane
