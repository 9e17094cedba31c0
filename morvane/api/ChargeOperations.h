#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/platform/core/Error.h"

namespace morvane {

class PeluTerminalPayment;

// The kit's internal forms of the two charges, with a metadata text, and the
// id checks that the charges, the card void and the PIX returns share. The
// text reaches the charge's log line only: the message sent to the server
// carries no metadata ("000000"), whatever the caller gives. The public
// charge and chargepix are these without a text. Everything here runs on
// the caller's thread.
class ChargeOperations {
  public:
    // The message-selector form of a call that throws its refusal
    // (platform::ErrorException): false with `error` set.
    template <typename Call>
    static bool reportingRefusal(const Call& call, std::optional<platform::Error>& error) {
        try {
            call();
        } catch (const platform::ErrorException& refused) {
            error = refused.error();
            return false;
        }
        return true;
    }

    // The card charge; throws platform::ErrorException as charge does.
    static void chargeWithMetadata(PeluTerminalPayment& payment, double valueToCharge,
                                   std::int64_t paymentOption, std::int64_t iNumberOfInstallments,
                                   const std::string& marketplaceId, const std::string& sellerId,
                                   const std::string& publishableKey,
                                   const std::optional<std::string>& metadata);

    // The PIX charge; throws platform::ErrorException as chargepix does.
    static void chargePixWithMetadata(PeluTerminalPayment& payment, double valueToCharge,
                                      const std::string& marketplaceId, const std::string& sellerId,
                                      const std::string& publishableKey,
                                      const std::optional<std::string>& referenceId,
                                      const std::optional<std::string>& metadata);

    // An id argument of an operation, as its call checks it.
    struct IdArgument {
        // The argument's name in a refusal: "marketplaceId", "sellerId",
        // "transactionId", "referenceId", "logId", "cpfcnpj" or
        // "typedLastEndToEnd6Chars".
        const char* name = "";
        std::string_view value;
        // The card charge's and card void's marketplace and seller ids: not
        // empty and one path segment (Url::isPathSegment), since a card
        // sale's confirmation is posted to a path of them.
        bool pathSegment = false;
        // Sent padded to this many characters (ServerMessages' "padded");
        // 0: sent as is.
        std::size_t width = 0;
        // A secret of the payer (the CPF/CNPJ) or one masked like it (the
        // typed characters): its refusal names the argument and the reason,
        // never the value, not even cut.
        bool secret = false;
    };
    // Whether the operation's opening message, composed with the values
    // known at the call and with `asIs` in place of its as-is ids (in the
    // order they were given to checkIds), fits its length field.
    using MessageFits = std::function<bool(const std::vector<std::string>& asIs)>;

    // Refuses, with a platform::ErrorException of
    // PeluTerminalPayment::INVALID_ID_DOMAIN / INVALID_ID_CODE, the first id
    // that is not valid UTF-8, holds a control character (U+0000-U+001F,
    // U+007F-U+009F), is empty or not one path segment when it must be one,
    // or has more characters than its padded width; then the first as-is id
    // with which the message would no longer fit (`fits` tried with the ids
    // before it and none after it). A message that would not fit even without
    // its as-is ids is not refused here: its operation's own check fails it
    // (a PIX return's typed characters, say); without `fits` no length but
    // the padded widths is checked. The error's user information:
    // {"name": the argument's name, "value": shownId(the id) (none for a
    // secret), "NSLocalizedDescription": the name and the reason}, the
    // reason one of "is not valid UTF-8", "holds a control character", "is
    // empty", "is not one path segment" and "is too long for its field: <n>
    // characters, at most <m>" (for an as-is id, m is how many of its first
    // characters the message still holds with the call's other values). With
    // `logged`, the error line "Id invalid: " and that description, then the
    // error, goes before the throw.
    static void checkIds(const std::vector<IdArgument>& ids, const MessageFits& fits, bool logged);

    // A value as a refusal's value and a log line at the call show it: as
    // given, unless it is not valid UTF-8 or holds a control character: then
    // escaped (platform::Text::escaped: "\xNN" for each invalid byte,
    // "\u00NN" for each control character, "\\" for a backslash), so that
    // neither ever holds the refused bytes. A value of more than 64
    // characters is cut to its first 64, shown so, with its whole length:
    // "<first 64>…" (900 characters), the quotes included, so that a long
    // value takes neither a long line nor a long error.
    static std::string shownId(std::string_view id);
    // A personal value (a CPF/CNPJ, typed characters, an end-to-end id) as a
    // log line shows it: one "*" per character, cut as shownId cuts.
    static std::string maskedValue(std::string_view value);

    // The name of the pinpad that DevicesManager::getSelectedDevice gives
    // now, or "" when there is none: the one a message composed at the call
    // is checked with.
    static std::string selectedPinpadName();
};

}  // namespace morvane
