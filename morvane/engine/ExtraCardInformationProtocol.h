#pragma once

#include "morvane/Export.h"

namespace morvane {

// The host's listener for card data typed by the cardholder; the host answers
// with the matching card-data operation of the payment object.
class MORVANE_EXPORT ExtraCardInformationProtocol {
  public:
    virtual ~ExtraCardInformationProtocol() = default;
    virtual void cardLast4DigitsRequested() = 0;
    virtual void cardExpirationDateRequested() = 0;
    virtual void cardCVCRequested() = 0;
};

}  // namespace morvane
