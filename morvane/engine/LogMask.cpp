/*
 * Turns protocol traffic into log text that shows sizes and at most a code or status byte; both
 * message forms share one path, the Bytes one viewing its buffer without copying.
 */
#include "morvane/engine/LogMask.h"

namespace morvane {

namespace {

constexpr unsigned char kSyn = 0x16;

// Explicit ASCII ranges ignore the locale and accept negative chars, which std::isalnum does not.
bool isCodeCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool startsWithCode(std::string_view text) {
    return text.size() >= 3 && isCodeCharacter(text[0]) && isCodeCharacter(text[1]) &&
           isCodeCharacter(text[2]);
}

std::string sizeText(std::size_t size) {
    return "(" + std::to_string(size) + " bytes)";
}

}  // namespace

std::string LogMask::message(std::string_view message) {
    std::string_view rest = message;
    if (!rest.empty() && static_cast<unsigned char>(rest[0]) == kSyn) {
        rest.remove_prefix(1);
    }
    if (startsWithCode(rest)) {
        // The size counts a skipped SYN too: SYN, "FNC" and 226 more bytes give "FNC (230 bytes)".
        return std::string(rest.substr(0, 3)) + " " + sizeText(message.size());
    }
    return sizeText(message.size());
}

std::string LogMask::message(const Bytes& message) {
    return LogMask::message(
        std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
}

std::string LogMask::reply(const Bytes& reply) {
    // Reading reply[0] below needs at least one byte.
    if (reply.empty()) {
        return sizeText(0);
    }
    return "status " + std::to_string(reply[0]) + " " + sizeText(reply.size());
}

std::string LogMask::length(std::string_view text) {
    return sizeText(text.size());
}

}  // namespace morvane
