#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "morvane/Export.h"

namespace morvane {

// The host's payment listener for a card charge or a PIX charge. A value is
// the server's result (an object or an array), or one of the kit's error
// dictionaries such as {"error": "Message processing error"}.
class MORVANE_EXPORT TerminalPaymentProtocol {
  public:
    virtual ~TerminalPaymentProtocol() = default;
    virtual void paymentFailed(const nlohmann::json& var1) = 0;
    virtual void paymentSuccessful(const nlohmann::json& var1) = 0;
    virtual void paymentAborted() = 0;
    virtual void cardholderSignatureRequested() = 0;
    virtual void currentChargeCanBeAbortedByUser(bool var1) = 0;
    // Never called by the kit.
    virtual void signatureResult(std::int64_t var1) = 0;
    virtual void pixPaymentSuccessful(const nlohmann::json& var1) = 0;
    virtual void pixPaymentFailed(const nlohmann::json& var1) = 0;
    // Never called by the kit.
    virtual void paymentDuplicated(const nlohmann::json& var1) = 0;
};

}  // namespace morvane
