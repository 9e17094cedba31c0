#pragma once

#include <cstdint>
#include <optional>

namespace morvane {

// The display code that goes with every text handed to the host's display
// listener: which situation the text belongs to. Raw values 0 to 35; the
// values without a text of the kit's own reach the host only when the server
// names them in a display message.
enum class TerminalMessageType : std::int64_t {
    plainText = 0,
    insertOrSwipeCard = 1,
    enterPin = 2,
    serverCode3 = 3,
    serverCode4 = 4,
    serverCode5 = 5,
    serverCode6 = 6,
    serverCode7 = 7,
    removeCardPrompt = 8,
    transactionApproved = 9,
    transactionNotApproved = 10,
    serverCode11 = 11,
    serverCode12 = 12,
    serverCode13 = 13,
    serverCode14 = 14,
    connectionFailed = 15,
    serverCode16 = 16,
    serverCode17 = 17,
    serverCode18 = 18,
    processing = 19,
    serverCode20 = 20,
    connecting = 21,
    serverCode22 = 22,
    serverCode23 = 23,
    reconnecting = 24,
    serverCode25 = 25,
    serverCode26 = 26,
    serverCode27 = 27,
    pixQrCode = 28,
    serverCode29 = 29,
    pixFailed = 30,
    serverCode31 = 31,
    pixRequesting = 32,
    voidApproved = 33,
    pixVoidFailed = 34,
    connectionReleased = 35,
};

constexpr std::int64_t rawValue(TerminalMessageType type) {
    return static_cast<std::int64_t>(type);
}

// The case with this raw value; none outside 0 to 35.
constexpr std::optional<TerminalMessageType> terminalMessageTypeFromRawValue(std::int64_t raw) {
    if (raw < 0 || raw > 35) {
        return std::nullopt;
    }
    return static_cast<TerminalMessageType>(raw);
}

}  // namespace morvane
