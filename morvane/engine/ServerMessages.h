#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/runloop/Clock.h"

namespace morvane {

// Every message that the kit sends to the Tavo server, composed byte for byte
// from plain values: no clock, store, device or listener is read here, so the
// operations and the tests share one composer per message.
//
// Field forms:
// - digits N: decimal, zero-padded on the left to N characters (a minus sign
//   counts toward them); a value that needs more characters keeps them all,
//   and the field is then wider than N;
// - padded N: `StringExtension::leftPad` with spaces to N characters; a
//   longer text keeps its last N characters (characters, not bytes);
// - as is: the caller's UTF-8 text, no padding and no length of its own.
//
// The length of "CHR" and "PIX" counts the payload's bytes, that of "VOI"
// and "VIX" the payload's bytes plus 6; the card-data answers and the
// pending-FNC prefix count characters.
class ServerMessages {
  public:
    using WallTime = platform::Clock::WallTime;

    static constexpr std::uint8_t SYN = 0x16;
    static constexpr std::uint8_t ETB = 0x17;
    static constexpr std::uint8_t CHARGE_FORMAT = 0x11;
    static constexpr std::uint8_t PIX_FORMAT = 0x0A;
    static constexpr std::uint8_t VOID_FORMAT = 0x03;
    static constexpr std::uint8_t PIX_RETURN_BY_ID_FORMAT = 0x01;
    static constexpr std::uint8_t PIX_RETURN_BY_DOCUMENT_FORMAT = 0x03;
    static constexpr char TRAILER = ')';
    static constexpr const char* NO_METADATA = "000000";

    // "CHR", card charge.
    struct Charge {
        std::int64_t paymentOption = 0;  // PaymentType raw value, 0-4
        std::int64_t instalments = 0;
        std::uint64_t amountCents = 0;
        std::string marketplaceId;
        std::string sellerId;
        std::string pinpadName;
        WallTime time;
        std::string applicationVersion;
        std::optional<std::string> metadata;
    };
    static Bytes charge(const Charge& fields);
    // The option digit that a charge sends: 2 with 0 instalments goes as 0.
    static std::int64_t chargeOption(std::int64_t paymentOption, std::int64_t instalments);

    // The confirmation of an earlier sale, put in front of a card-charge
    // message (which may be empty): SYN "FNC" status(3) chars(d)(3) d ETB.
    static Bytes withPendingFnc(std::int64_t status, const std::string& d,
                                const Bytes& chargeMessage);
    // The same from a persisted confirmation record; none unless the record
    // is an object with an integer "status" and a text "d".
    static std::optional<Bytes> withPendingFnc(const nlohmann::json& record,
                                               const Bytes& chargeMessage);
    // "FNC", status, length and d: the text between SYN and ETB.
    static std::string fncCompletion(std::int64_t status, const std::string& d);

    // "PIX", PIX charge.
    struct Pix {
        std::uint64_t amountCents = 0;
        std::string terminalName;
        std::string marketplaceId;
        std::string sellerId;
        WallTime time;
        std::optional<std::string> referenceId;  // none: 50 spaces
        std::string applicationVersion;
        std::optional<std::string> metadata;
    };
    static Bytes pix(const Pix& fields);

    // "VOI", card void.
    struct CardVoid {
        std::string marketplaceId;
        std::string sellerId;
        std::string transactionId;
        std::string pinpadName;
    };
    static Bytes cardVoid(const CardVoid& fields);

    // "VIX" with format 0x01: PIX return by transaction id.
    struct PixReturnById {
        std::string terminalName;
        std::string marketplaceId;
        std::string sellerId;
        std::string transactionId;
        std::string applicationVersion;
        std::string logId;
    };
    static Bytes pixReturnById(const PixReturnById& fields);

    // "VIX" with format 0x03: PIX return by CPF/CNPJ.
    struct PixReturnByDocument {
        std::string terminalName;
        std::string marketplaceId;
        std::string sellerId;
        std::string applicationVersion;
        std::string cpfOrCnpj;
        std::string lastSixTyped;
    };
    static Bytes pixReturnByDocument(const PixReturnByDocument& fields);

    // Card-data answers. The first two go as binary messages, the CVC answer
    // as a text message.
    static Bytes cardLast4Digits(const std::string& value);
    static Bytes cardExpirationDate(const std::string& value);
    static std::string cardCvc(const std::string& cvc);

    // Replies: the status byte (a PP code), then the data, if any.
    static Bytes statusReply(std::uint8_t code);
    static Bytes statusReply(std::uint8_t code, const Bytes& data);
    // An approved sale: 0x00, the FNC output and "||".
    static Bytes fncReply(const std::string& fncOutput);

    // Field helpers.
    static std::string digits(long long value, int width);
    static std::string digits(unsigned long long value, int width);
    static std::string padded(const std::string& text, int width);
    // Whole seconds since 1970-01-01 00:00 UTC, 15 digits.
    static std::string timeField(WallTime time);
    // "000000", or 0x01, the text's character count (5 digits) and the text.
    static std::string metadataField(const std::optional<std::string>& metadata);

    // The host application's "CFBundleShortVersionString"; empty without one.
    // Reads the host's information dictionary (not pure; for the callers).
    static std::string hostApplicationVersion();
};

}  // namespace morvane
