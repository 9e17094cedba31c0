#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"

namespace morvane {

// Forms of values that must not reach a log line in the clear: pinpad
// commands and answers, the FNC input and output, a confirmation record's
// "d". Only the shape survives: a command's three-letter code and its length
// in characters, or a length alone.
class LogMask {
  public:
    // "<GCR, 25 characters>"; "<2 characters>" for a text shorter than a code.
    static std::string command(const std::string& text);
    // "<25 characters>".
    static std::string text(const std::string& text);
    // "<25 bytes>".
    static std::string bytes(const Bytes& bytes);
    // A confirmation record (or any value) as key and value pairs, with the
    // text under "d" shown as its length:
    //   ["status": 0, "d": <9 characters>, "tid": "t1", ...]
    static std::string record(const nlohmann::json& value);
};

}  // namespace morvane
