#pragma once

#include <nlohmann/json.hpp>

#include "morvane/Export.h"

namespace morvane {

// The host's listener of a card void and of the two PIX returns, set with
// PeluTerminalVoidPayment::setTerminalPaymentListener. A `result` is the
// server's result, or one of the kit's error dictionaries:
// OperationErrors::MESSAGE_PROCESSING_ERROR, OperationErrors::CONNECTION_ERROR,
// OperationErrors::SESSION_ENDED_ERROR (declared in
// "morvane/engine/OperationErrors.h", which says what each tells the host)
// or PeluTerminalPayment::NO_PINPAD_ERROR.
//
// Outcomes: every card void and PIX return has exactly one outcome call,
// voidTransactionSuccessful or voidTransactionFailed, claimed by whichever
// comes first (a server result, a failure of the set-up, the session given
// up); a later one is not made, and the log line "Outcome already
// delivered: <call> not called" says which. A PIX return whose input fails
// its checks has none: it shows the reason (code 34) and opens nothing. Once
// the operation has its outcome its session neither reconnects nor resends
// its opening message; the display and card-data listeners may still be
// called while the server session runs. A PIX result ("CPS", "CPF") in its
// session is none of its outcomes: it calls nothing, and the operation ends
// with its own result ("VTS", "VTF").
//
// Threads: the server's results come on the main run loop; the failures of
// an operation's set-up (no pinpad, no server link, a message too long) on
// the operation's own queue; the failure of a session that ended before its
// result (CONNECTION_ERROR, SESSION_ENDED_ERROR) on the main run loop, after
// the session's own clean-up (the pinpad's close) and before its end text
// (see ApplicationDisplayProtocol), so that the host may start its next
// operation from inside that call. The kit waits for each call to return and
// holds no lock of its own during it.
//
// Ownership: the void object holds the listener strongly, and so does the
// server session of each operation (a copy taken when the session is
// created).
class MORVANE_EXPORT VoidTransactionProtocol {
  public:
    virtual ~VoidTransactionProtocol() = default;
    // The server voided the sale or returned the PIX payment: its result,
    // or MESSAGE_PROCESSING_ERROR when the result cannot be read (the server
    // still reported success). On the main run loop; at most once per
    // operation, as its outcome; no other outcome follows it.
    virtual void voidTransactionSuccessful(const nlohmann::json& result) = 0;
    // The operation failed: its outcome, at most once per operation; no
    // other outcome follows it.
    // - On the main run loop: the server's refusal (its result, or
    //   MESSAGE_PROCESSING_ERROR when it cannot be read);
    //   MESSAGE_PROCESSING_ERROR for a display message the kit cannot read;
    //   CONNECTION_ERROR when the session is given up before its result (a
    //   card void after its six reconnects, when none can be made, or when
    //   its link ends without one to follow; a PIX return, which never
    //   reconnects, after its first transport error or its link's end; and
    //   either, when its server sends nothing for 60 s after the kit's last
    //   message while the kit waits for nothing else: no pinpad command
    //   under way, no card data asked of the host); SESSION_ENDED_ERROR
    //   when the server ends the session before its result.
    // - On the operation's queue: NO_PINPAD_ERROR when there is no pinpad,
    //   its session cannot be opened (a card void: its opening gets no
    //   answer) or there is no server link, MESSAGE_PROCESSING_ERROR when
    //   the opening message would be too long.
    virtual void voidTransactionFailed(const nlohmann::json& result) = 0;
    // Never called by the kit.
    virtual void voidPixTransactionList(const nlohmann::json& transactions) = 0;
    // Never called by the kit.
    virtual void currentVoidTransactionCanBeAbortedByUser(bool canBeAborted) = 0;
};

}  // namespace morvane
