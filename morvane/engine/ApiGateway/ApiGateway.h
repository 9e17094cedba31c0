#pragma once

#include <memory>

#include <nlohmann/json.hpp>

namespace morvane {

class ApiGatewayProtocol;

// Posts one confirmation record to the provider's asynchronous
// confirm/revert service: POST <confirm base>marketplaces/<mid>/sellers/
// <sellerId>/transactions/<tid> with the JSON body {"d", "action"}. While
// the process-wide counter is 0 or less it sends nothing and asks its
// delegate to hold the record instead, unless the record is one the kit
// posts itself whatever a session does (Hold::never).
//
// The delegate is held weakly (it owns this sender); a request in flight
// keeps both alive until its answer has been handed to the main queue.
class ApiGateway : public std::enable_shared_from_this<ApiGateway> {
  public:
    static std::shared_ptr<ApiGateway> create(std::weak_ptr<ApiGatewayProtocol> apiGatewayProtocol);

    enum class Hold {
        byCounter,  // held while the counter is 0 or less
        never,      // posted now
    };

    // Returns at once; the answer reaches the delegate on the main queue.
    // True when the record was posted or held; false when nothing could be
    // sent (an id missing or refused by the URL rule, or no valid URL).
    bool confirmOrRevert(const nlohmann::json& parameters, Hold hold = Hold::byCounter);

  private:
    explicit ApiGateway(std::weak_ptr<ApiGatewayProtocol> apiGatewayProtocol);

    std::weak_ptr<ApiGatewayProtocol> apiGatewayProtocol_;
};

}  // namespace morvane
