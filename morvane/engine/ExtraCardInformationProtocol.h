#pragma once

#include "morvane/Export.h"

namespace morvane {

// The host's listener for card data typed by the cardholder, during a card
// charge or a card void: the server asks, the host has the cardholder type
// the value and answers with the matching operation of the payment object
// (addCardLast4Digits, addCardExpirationDate, addCardCVC), from any thread,
// also from inside the call.
//
// Threads: every call comes on the main run loop, caused by the server's
// request, never on another thread; the kit waits for it to return and
// holds no lock of its own during it. How often: any number of times per
// operation, each time the server asks, also after the operation's outcome
// while its server session runs (but not after the host's cancel, nor once
// the host has let go of the session); none is an outcome. Ownership: the
// payment or void object holds the listener strongly, and so does the
// server session of each operation (a copy taken when the session is
// created). PIX operations do not use it.
class MORVANE_EXPORT ExtraCardInformationProtocol {
  public:
    virtual ~ExtraCardInformationProtocol() = default;
    // Answer with addCardLast4Digits.
    virtual void cardLast4DigitsRequested() = 0;
    // Answer with addCardExpirationDate.
    virtual void cardExpirationDateRequested() = 0;
    // Answer with addCardCVC.
    virtual void cardCVCRequested() = 0;
};

}  // namespace morvane
