#pragma once

#include <optional>

#include "platform/Bytes.h"

namespace morvane {

// The host's payment class (card and PIX charges).
class PeluTerminalPayment {
  public:
    // The class-wide retry buffer: the bytes of the opening message that the
    // last card charge, PIX charge or card void of the process sent (none
    // before the first). Read and written atomically from any thread.
    //
    // The host's getter; writes the log line "Get Command Retry".
    static std::optional<Bytes> getCommandRetry();
    // The same without the log line, for the kit's own readers.
    static std::optional<Bytes> commandRetry();
    static void setCommandRetry(std::optional<Bytes> bytes);
};

}  // namespace morvane
