#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "morvane/Export.h"

namespace morvane {

// The host's payment listener for a card charge or a PIX charge, set with
// PeluTerminalPayment::setTerminalPaymentListener. A `result` is the
// server's result (a JSON object, or an array), or one of the kit's error
// dictionaries: {"error": "Message processing error"} and
// {"error": "Command processing error"}, or
// PeluTerminalPayment::NO_PINPAD_ERROR.
//
// Threads: every call comes on the main run loop, caused by a server
// message, except where a member says otherwise (the set-up's failures on
// the charge's background queue; paymentAborted after requestCancel on the
// thread that called it). The kit waits for each call to return and holds
// no lock of its own during it.
//
// Outcomes: a card charge normally ends with one of paymentSuccessful,
// paymentFailed or paymentAborted, a PIX charge with pixPaymentSuccessful
// or pixPaymentFailed, but the kit does not enforce one outcome per
// operation: a display message the kit cannot read reports paymentFailed
// and the session goes on (a result may follow), requestCancel reports
// paymentAborted also after a result, and a lost server link reaches only
// the display listener (codes 24 and 15), never this one.
//
// Ownership: the payment object holds the listener strongly, and so does
// the server session of each operation (a copy taken when the session is
// created).
class MORVANE_EXPORT TerminalPaymentProtocol {
  public:
    virtual ~TerminalPaymentProtocol() = default;
    // The card sale failed: the server's declined result ("responseCode":
    // "ERR_FPF"), a sale the kit reverted after the pinpad's completion
    // ("FPS_REVERTED"), or an error dictionary for a result or display
    // message the kit cannot read (also in a PIX session). On the charge's
    // background queue: NO_PINPAD_ERROR when no pinpad can be found.
    virtual void paymentFailed(const nlohmann::json& result) = 0;
    // The card sale was approved: the server's result with "responseCode":
    // "FPS_CONFIRMED".
    virtual void paymentSuccessful(const nlohmann::json& result) = 0;
    // The server aborted the sale, or, on the thread that called
    // PeluTerminalPayment::requestCancel and before it returns, the host's
    // cancel has put the pinpad back to idle.
    virtual void paymentAborted() = 0;
    // The server asks for the cardholder's signature (see PeluSignatureView
    // and PeluTerminalTransaction::addSignature).
    virtual void cardholderSignatureRequested() = 0;
    // The server has opened the sale; `canBeAborted` is always true.
    virtual void currentChargeCanBeAbortedByUser(bool canBeAborted) = 0;
    // Never called by the kit.
    virtual void signatureResult(std::int64_t result) = 0;
    // The PIX charge was paid: the server's result.
    virtual void pixPaymentSuccessful(const nlohmann::json& result) = 0;
    // The PIX charge failed: the server's result (an object without
    // "error" gets "error": {"message": "PIX FALHOU"}), or
    // {"error": "Message processing error"} when it cannot be read. On the
    // charge's background queue: NO_PINPAD_ERROR when no server link can be
    // opened.
    virtual void pixPaymentFailed(const nlohmann::json& result) = 0;
    // Never called by the kit.
    virtual void paymentDuplicated(const nlohmann::json& result) = 0;
};

}  // namespace morvane
