#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morvane::tools {

// The simulated sales that the demo host, the end-to-end tests and the
// benchmark play.
enum class SaleScenario {
    // Card read, PIN, the server approves and the card completes: success.
    Approved,
    // The server approves, but the card refuses the completion: the kit
    // reverts the sale at once.
    Declined,
    // As Approved, with the server asking the host for the card's last four
    // digits, expiry date and CVC, typed by the cardholder.
    TypedCardData,
    // As Approved, but the link drops after the result: no END, so the
    // confirmation is posted by the kit's 10 s timer.
    LinkDropped,
    // The host cancels while the pinpad reads the card.
    CancelDuringCardRead,
};

// "approved", "declined", "typed", "dropped", "cancel".
std::string saleScenarioName(SaleScenario scenario);
std::optional<SaleScenario> saleScenarioFromName(const std::string& name);
std::vector<SaleScenario> allSaleScenarios();

// The card data of the simulated card and cardholder: markers that must never
// show up in a log line, standard output or a stored file.
struct TestCard {
    // What the pinpad reads from the card.
    static constexpr const char* PAN = "5899424277773131";
    // Its expiry as the card's tracks hold it (YYMM) and as the cardholder
    // types it.
    static constexpr const char* EXPIRY_ON_CARD = "3809";
    static constexpr const char* EXPIRY_TYPED = "09/38";
    static constexpr const char* LAST4_TYPED = "3131";
    static constexpr const char* CVC_TYPED = "7319";

    // The texts to look for: the PAN, both expiry forms and the CVC.
    static std::vector<std::string> markers();
};

}  // namespace morvane::tools
