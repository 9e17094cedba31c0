#pragma once

#include <nlohmann/json.hpp>

#include "morvane/Export.h"

namespace morvane {

// The host's listener of a card void and of the two PIX returns, set with
// PeluTerminalVoidPayment::setTerminalPaymentListener. A `result` is the
// server's result, or one of the kit's error dictionaries
// ({"error": "Message processing error"},
// PeluTerminalPayment::NO_PINPAD_ERROR).
//
// Threads: the server's results come on the main run loop; the failures of
// an operation's set-up (no pinpad, no server link, a message too long) on
// the operation's own queue. The kit waits for each call to return and
// holds no lock of its own during it. A lost server link reaches only the
// display listener (codes 24 and 15), never this one.
//
// Ownership: the void object holds the listener strongly, and so does the
// server session of each operation (a copy taken when the session is
// created).
class MORVANE_EXPORT VoidTransactionProtocol {
  public:
    virtual ~VoidTransactionProtocol() = default;
    // The server voided the sale or returned the PIX payment: its result,
    // or {"error": "Message processing error"} when the result cannot be
    // read (the server still reported success).
    virtual void voidTransactionSuccessful(const nlohmann::json& result) = 0;
    // The server refused: its result, or the error dictionary when it
    // cannot be read. On the operation's queue: NO_PINPAD_ERROR when there
    // is no pinpad or no server link, {"error": "Message processing error"}
    // when the opening message would be too long.
    virtual void voidTransactionFailed(const nlohmann::json& result) = 0;
    // Never called by the kit.
    virtual void voidPixTransactionList(const nlohmann::json& transactions) = 0;
    // Never called by the kit.
    virtual void currentVoidTransactionCanBeAbortedByUser(bool canBeAborted) = 0;
};

}  // namespace morvane
