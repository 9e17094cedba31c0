#include "demo_host/SaleScenario.h"

namespace morvane::tools {

std::string saleScenarioName(SaleScenario scenario) {
    switch (scenario) {
        case SaleScenario::Approved:
            return "approved";
        case SaleScenario::Declined:
            return "declined";
        case SaleScenario::TypedCardData:
            return "typed";
        case SaleScenario::LinkDropped:
            return "dropped";
        case SaleScenario::CancelDuringCardRead:
            return "cancel";
    }
    return "approved";
}

std::optional<SaleScenario> saleScenarioFromName(const std::string& name) {
    for (const auto scenario : allSaleScenarios()) {
        if (saleScenarioName(scenario) == name) {
            return scenario;
        }
    }
    return std::nullopt;
}

std::vector<SaleScenario> allSaleScenarios() {
    return {SaleScenario::Approved, SaleScenario::Declined, SaleScenario::TypedCardData,
            SaleScenario::LinkDropped, SaleScenario::CancelDuringCardRead};
}

std::vector<std::string> TestCard::markers() {
    return {PAN, EXPIRY_ON_CARD, EXPIRY_TYPED, CVC_TYPED};
}

}  // namespace morvane::tools
