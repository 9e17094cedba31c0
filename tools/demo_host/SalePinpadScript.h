#pragma once

#include <string>

#include "demo_host/SaleScenario.h"

namespace morvane::tools {

class PinpadSimulator;

// What the simulated pinpad answers during a sale: the card read ("GCR",
// with notifications, the TestCard's PAN and expiry on its tracks), the
// chip processing with the PIN ("GOC", with notifications) and the
// completion ("FNC": approved by the card, or refused in the Declined
// scenario). Every other command gets its code and "000000".
class SalePinpadScript {
  public:
    static void install(PinpadSimulator& pinpad, SaleScenario scenario);

    // The answer bodies, for tests that look for them.
    static std::string cardReadAnswer();
    static std::string chipAnswer();
    static std::string completionAnswer(bool approvedByCard);
    // The completion output the kit returns to the server: the answer
    // without its 9-character header.
    static std::string completionOutput(bool approvedByCard);

    // "NTM", "000", the text's length (3 digits) and the text.
    static std::string notification(const std::string& text);
};

}  // namespace morvane::tools
