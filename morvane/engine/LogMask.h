#pragma once

#include <string>
#include <string_view>

#include "morvane/platform/core/Bytes.h"

namespace morvane {

// What a log line shows in place of a server message, a reply, a pinpad
// command or a pinpad answer: its three-letter code and its length, never its
// content (which may carry card data).
class LogMask {
  public:
    // A message that begins with its code:
    //   "CHR..."            -> "CHR (193 bytes)"
    //   SYN "FNC..." "CHR"  -> "FNC (230 bytes)"   (a leading SYN is skipped)
    //   anything else       -> "(12 bytes)"
    static std::string message(std::string_view message);
    static std::string message(const Bytes& message);
    // A reply: its status byte and its length, "status 0 (5 bytes)".
    static std::string reply(const Bytes& reply);
    // A text that has no code of its own (a display text, a server's error
    // text): its length alone, "(12 bytes)".
    static std::string length(std::string_view text);
};

}  // namespace morvane
