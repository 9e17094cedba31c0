#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morvane {

class PeluTerminalPayment;

// The kit's internal forms of the two charges, with a metadata text. The
// text reaches the charge's log line only: the message sent to the server
// carries no metadata ("000000"), whatever the caller gives. The public
// charge and chargepix are these without a text.
class ChargeOperations {
  public:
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

    // Refuses (platform::ErrorException, PeluTerminalPayment::INVALID_ID_*)
    // a marketplace or seller id that is empty or cannot stand as one path
    // segment (Url::isPathSegment): a card sale's confirmation is posted to
    // a path of them. Used by the card charge and the card void.
    static void checkIds(const std::string& marketplaceId, const std::string& sellerId);
};

}  // namespace morvane
