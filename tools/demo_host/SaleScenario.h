#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morvane::tools {

// The simulated operations that the demo host and the end-to-end tests
// play: card sales, PIX charges, card voids and PIX returns.
enum class SaleScenario {
    // Card read, PIN, the server approves and the card completes: success.
    Approved,
    // The server approves, but the card refuses the completion: the kit
    // reverts the sale at once.
    Declined,
    // The server declines the sale: "FPF" in place of "FPS". The pinpad
    // completes nothing, and nothing is confirmed or reverted.
    ServerDeclined,
    // As Approved, with the server asking the host for the card's last four
    // digits, expiry date and CVC, typed by the cardholder.
    TypedCardData,
    // As Approved, but the link drops after the result: no END, so the
    // confirmation is posted at the next tick of the kit's 10 s timer, while
    // the host keeps running.
    LinkDropped,
    // The host cancels while the pinpad reads the card, or later: the server
    // plays the card read and the PIN, then waits for the host's cancel
    // before it ends the session.
    CancelDuringCardRead,
    // A PIX charge: the server sends the payment code ("QRC"), then the
    // payment ("CPS").
    Pix,
    // A PIX charge that the payer leaves unpaid: the code expires ("CPF").
    PixFailed,
    // A card void: the pinpad reads the card, the server voids ("VTS").
    Void,
    // A card void that the server refuses ("VTF").
    VoidFailed,
    // A PIX return by transaction id, which the server accepts ("VTS").
    PixReturn,
    // A PIX return by the payer's CPF, which the server accepts ("VTS").
    PixReturnByDocument,
    // A PIX return by transaction id that the server refuses ("VTF").
    PixReturnFailed,
};

// What the host calls for a scenario.
enum class HostOperation { CardCharge, PixCharge, CardVoid, PixReturnById, PixReturnByDocument };
HostOperation hostOperationOf(SaleScenario scenario);
// The code of the opening message the kit sends: "CHR", "PIX", "VOI" or
// "VIX".
std::string openingCode(SaleScenario scenario);

// "approved", "declined", "server-declined", "typed", "dropped", "cancel",
// "pix", "pix-failed", "void", "void-failed", "pix-return", "pix-return-doc",
// "pix-return-failed".
std::string saleScenarioName(SaleScenario scenario);
std::optional<SaleScenario> saleScenarioFromName(const std::string& name);
std::vector<SaleScenario> allSaleScenarios();
// Their names in that order, with ", " between them.
std::string saleScenarioNames();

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

// The payer of the simulated PIX payment: personal data that must never
// show up in clear in a log line, standard output or a stored file.
struct TestPayer {
    static constexpr const char* CPF = "39053344705";
    // The payment's end-to-end id, and its last six characters as the
    // merchant types them for a return.
    static constexpr const char* END_TO_END = "E18236120202601011200s0aB3dEf";
    static constexpr const char* TYPED_LAST_6 = "aB3dEf";

    static std::vector<std::string> markers();
};

}  // namespace morvane::tools
