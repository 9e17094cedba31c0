#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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

    // Watches for the host's cancel as the pinpad sees it: the kit closes
    // the pinpad's session ("CLO") and sends CAN. Before a session's END
    // only a cancel, or a session given up, closes the pinpad. The function
    // waits (real time) up to `timeout` until the pinpad has received more
    // than `seen` of those, and returns how many it has received (the
    // server script's Settings::pinpadCancels). `pinpad` must outlive it.
    using CancelWatch = std::function<std::size_t(std::size_t seen, std::chrono::milliseconds)>;
    static CancelWatch cancelWatch(PinpadSimulator& pinpad);
};

}  // namespace morvane::tools
