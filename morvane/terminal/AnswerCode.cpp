/*
 * Compares the first three bytes of a pinpad answer with those of a command, or makes them
 * printable for a log.
 */
#include "morvane/terminal/AnswerCode.h"

#include <algorithm>
#include <cstddef>

namespace morvane {

namespace {

constexpr std::size_t kCodeBytes = 3;

}  // namespace

bool AnswerCode::answersAnother(const Bytes& answer, std::string_view command) {
    // Needed although carriesCode tests the same lengths: its false for a short answer would be
    // negated below into true.
    if (answer.size() < kCodeBytes || command.size() < kCodeBytes) {
        return false;
    }
    return !carriesCode(answer, command) && !carriesCode(answer, NOTIFICATION);
}

bool AnswerCode::carriesCode(const Bytes& answer, std::string_view command) {
    if (answer.size() < kCodeBytes || command.size() < kCodeBytes) {
        return false;
    }
    return std::equal(command.begin(), command.begin() + kCodeBytes, answer.begin(),
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

std::string AnswerCode::loggable(const Bytes& answer) {
    std::string code;
    for (std::size_t i = 0; i < answer.size() && i < kCodeBytes; ++i) {
        const auto b = answer[i];
        // The bytes 0x47 0x00 0x58 give "G?X"; a one-byte answer gives one character.
        code += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '?';
    }
    return code;
}

}  // namespace morvane
