#pragma once

#include <string>
#include <string_view>

#include "morvane/platform/core/Bytes.h"

namespace morvane {

// The command code that begins a pinpad answer (its first three bytes), by
// which the link and the relay tell the answer to the command in progress
// from a late answer to an earlier one: a pinpad that was still running a
// command when its host went away answers it later, and that answer must
// not be taken for the next command's. Internal to the link and the relay.
class AnswerCode {
  public:
    // The code of a notification, a frame of progress that any command may
    // bring before its answer.
    static constexpr std::string_view NOTIFICATION = "NTM";

    // True when `answer` is the answer to another command than `command`:
    // both are long enough to carry a code (3 bytes or more), the codes
    // differ, and the answer is no notification. An answer too short to
    // carry a code (an empty body, say) cannot be told apart: false.
    static bool answersAnother(const Bytes& answer, std::string_view command);
    // True when `answer` carries the code of `command`: both are long enough
    // to carry a code and their first three bytes agree.
    static bool carriesCode(const Bytes& answer, std::string_view command);
    // The answer's code for a log line: its first three bytes, each byte
    // outside printable ASCII shown as "?". Nothing after them.
    static std::string loggable(const Bytes& answer);
};

}  // namespace morvane
