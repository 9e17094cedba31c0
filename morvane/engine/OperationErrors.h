#pragma once

#include <nlohmann/json.hpp>

#include "morvane/Export.h"

namespace morvane {

// The kit's own error dictionaries: what an operation's failure listener
// (TerminalPaymentProtocol::paymentFailed or pixPaymentFailed,
// VoidTransactionProtocol::voidTransactionFailed) receives when the outcome
// is the kit's, not a result of the server (and what
// voidTransactionSuccessful receives for a success it cannot read). Each is
// that operation's one outcome; PeluTerminalPayment::NO_PINPAD_ERROR is the
// sixth, for an operation that could not start.
struct MORVANE_EXPORT OperationErrors {
    // {"error": "Message processing error"}: a server message the kit cannot
    // read (a result, a display text), or an operation's opening message too
    // long for its length field when its set-up composes it (on the
    // operation's queue; nothing is sent). For a card charge it is the sale's
    // outcome: a result that still follows is reverted, never confirmed.
    static const nlohmann::json MESSAGE_PROCESSING_ERROR;
    // {"error": "Command processing error"}: a card result whose completion
    // command cannot be read; the pinpad completed nothing.
    static const nlohmann::json COMMAND_PROCESSING_ERROR;
    // {"error": "Connection error"}: the server session was given up before
    // its result (its reconnects spent, or none possible), on the main run
    // loop after the session's own pinpad clean-up and before its end text
    // ("Erro de conexão").
    // - A card charge: the sale cannot have been completed. The kit had no
    //   result, the pinpad completed nothing, and the kit sends no
    //   confirmation for a sale the server may have opened; a new charge is
    //   a new sale.
    // - A PIX charge, card void or PIX return: the server may still have
    //   completed it (the payer may pay the code shown; the void or return
    //   may have been made). Before charging, voiding or returning again, ask
    //   the provider: PeluSession::getTransaction with the transaction's id,
    //   or PeluSession::getTransactions for the seller's latest.
    static const nlohmann::json CONNECTION_ERROR;
    // {"error": "Session ended without a result"}: the server ended the
    // session ("END") before it sent the operation's result (after a card
    // read the pinpad refused, say, or a cancel on the pinpad), on the main
    // run loop after the session's own pinpad clean-up (the pinpad closed)
    // and before its end text ("CONEXÃO LIBERADA").
    // - A card charge: the sale cannot have been completed; the pinpad
    //   completed nothing and the kit sends no confirmation for it.
    // - A PIX charge, card void or PIX return: ask the provider, as for
    //   CONNECTION_ERROR, before trying again.
    static const nlohmann::json SESSION_ENDED_ERROR;
    // {"error": "Sale could not be recorded"}: a card sale the server
    // approved that the kit cannot stand behind, because it could not keep
    // the sale's record on disk (the device's storage full or read-only, or
    // the kit's store at its size bound), on the main run loop, to
    // paymentFailed in place of the approval. The sale does not stand: the
    // server gets no completion reply, the pinpad shows its failure text,
    // and the kit posts the sale's revert to the provider at once and
    // retries it while the process runs. Never print the server's receipts
    // for it, and free the device's storage before the next sale. A process
    // that ends before the provider has the revert leaves the revert kept
    // before the pinpad's completion to the next process; when even that
    // could not be kept, the pinpad was not asked to complete the sale and
    // nothing is left: ask the provider (PeluSession::getTransaction) what
    // became of it before charging the card again.
    static const nlohmann::json SALE_NOT_RECORDED_ERROR;
};

}  // namespace morvane
