#pragma once

#include <nlohmann/json.hpp>

#include "morvane/Export.h"

namespace morvane {

// The host's listener of a card void and of the two PIX returns.
class MORVANE_EXPORT VoidTransactionProtocol {
  public:
    virtual ~VoidTransactionProtocol() = default;
    virtual void voidTransactionSuccessful(const nlohmann::json& var1) = 0;
    virtual void voidTransactionFailed(const nlohmann::json& var1) = 0;
    // Never called by the kit.
    virtual void voidPixTransactionList(const nlohmann::json& var1) = 0;
    // Never called by the kit.
    virtual void currentVoidTransactionCanBeAbortedByUser(bool var1) = 0;
};

}  // namespace morvane
