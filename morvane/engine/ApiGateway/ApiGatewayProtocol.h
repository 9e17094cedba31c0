#pragma once

#include <nlohmann/json.hpp>

namespace morvane {

// The delegate of ApiGateway: learns how the provider answered one posted
// confirmation record. Every call comes on the main thread, except
// setFirstExecution, which comes on the thread that called
// ApiGateway::confirmOrRevert, before that call returns.
class ApiGatewayProtocol {
  public:
    virtual ~ApiGatewayProtocol() = default;
    // The provider answered 200 or 201 to `posted`.
    virtual void confirmRevertTransactionSuccess(bool isConfirm, const nlohmann::json& posted) = 0;
    // The provider refused `posted` (any other status), or the post got no
    // answer at all (no connection, TLS failure, time-out).
    virtual void confirmRevertTransactionError(bool isConfirm, const nlohmann::json& posted) = 0;
    // The counter was 0 or less: nothing was sent; hold `record`.
    virtual void setFirstExecution(const nlohmann::json& record) = 0;
};

}  // namespace morvane
