/*
 * Turns a scenario into what the demo host and its server need to play it: a text name, the
 * operation the host calls and the code of the kit's opening message. openingCode() builds on
 * hostOperationOf(), so a scenario's code follows from its operation. Looking up a name and
 * listing the names both walk allSaleScenarios(), so a scenario absent from that list could be
 * played but not found by name. The functions keep no state.
 */
#include "demo_host/SaleScenario.h"

namespace morvane::tools {

std::string saleScenarioName(SaleScenario scenario) {
    switch (scenario) {
        case SaleScenario::Approved:
            return "approved";
        case SaleScenario::Declined:
            return "declined";
        case SaleScenario::ServerDeclined:
            return "server-declined";
        case SaleScenario::TypedCardData:
            return "typed";
        case SaleScenario::LinkDropped:
            return "dropped";
        case SaleScenario::CancelDuringCardRead:
            return "cancel";
        case SaleScenario::Pix:
            return "pix";
        case SaleScenario::PixFailed:
            return "pix-failed";
        case SaleScenario::Void:
            return "void";
        case SaleScenario::VoidFailed:
            return "void-failed";
        case SaleScenario::PixReturn:
            return "pix-return";
        case SaleScenario::PixReturnByDocument:
            return "pix-return-doc";
        case SaleScenario::PixReturnFailed:
            return "pix-return-failed";
    }
    // Reached by a value outside the enumerators alone. With no default label, a compiler can warn
    // when a new scenario has no case.
    return "approved";
}

HostOperation hostOperationOf(SaleScenario scenario) {
    switch (scenario) {
        case SaleScenario::Pix:
        case SaleScenario::PixFailed:
            return HostOperation::PixCharge;
        case SaleScenario::Void:
        case SaleScenario::VoidFailed:
            return HostOperation::CardVoid;
        case SaleScenario::PixReturn:
        case SaleScenario::PixReturnFailed:
            return HostOperation::PixReturnById;
        case SaleScenario::PixReturnByDocument:
            return HostOperation::PixReturnByDocument;
        case SaleScenario::Approved:
        case SaleScenario::Declined:
        case SaleScenario::ServerDeclined:
        case SaleScenario::TypedCardData:
        case SaleScenario::LinkDropped:
        case SaleScenario::CancelDuringCardRead:
            break;
    }
    // Card sales leave the switch by break and share this return with values outside the
    // enumerators.
    return HostOperation::CardCharge;
}

std::string openingCode(SaleScenario scenario) {
    switch (hostOperationOf(scenario)) {
        case HostOperation::PixCharge:
            return "PIX";
        case HostOperation::CardVoid:
            return "VOI";
        case HostOperation::PixReturnById:
        case HostOperation::PixReturnByDocument:
            return "VIX";
        case HostOperation::CardCharge:
            break;
    }
    return "CHR";
}

// Compares whole names, case included: "pix" gives SaleScenario::Pix, while "Pix" or "" gives
// nothing.
std::optional<SaleScenario> saleScenarioFromName(const std::string& name) {
    for (const auto scenario : allSaleScenarios()) {
        if (saleScenarioName(scenario) == name) {
            return scenario;
        }
    }
    return std::nullopt;
}

std::vector<SaleScenario> allSaleScenarios() {
    return {SaleScenario::Approved,
            SaleScenario::Declined,
            SaleScenario::ServerDeclined,
            SaleScenario::TypedCardData,
            SaleScenario::LinkDropped,
            SaleScenario::CancelDuringCardRead,
            SaleScenario::Pix,
            SaleScenario::PixFailed,
            SaleScenario::Void,
            SaleScenario::VoidFailed,
            SaleScenario::PixReturn,
            SaleScenario::PixReturnByDocument,
            SaleScenario::PixReturnFailed};
}

std::string saleScenarioNames() {
    std::string names;
    for (const auto scenario : allSaleScenarios()) {
        // The separator goes ahead of a name unless it is the first, so none is left at the end.
        names += (names.empty() ? "" : ", ") + saleScenarioName(scenario);
    }
    return names;
}

// LAST4_TYPED is left out: its "3131" is also how the PAN ends.
std::vector<std::string> TestCard::markers() {
    return {PAN, EXPIRY_ON_CARD, EXPIRY_TYPED, CVC_TYPED};
}

// TYPED_LAST_6 is the tail of END_TO_END, so a text with the whole id matches both, and one with
// the typed part alone is still found.
std::vector<std::string> TestPayer::markers() {
    return {CPF, END_TO_END, TYPED_LAST_6};
}

}  // namespace morvane::tools
