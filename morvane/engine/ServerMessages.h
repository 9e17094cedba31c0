#pragma once

#include <cstddef>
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
// pending-FNC prefix count characters, and so does the metadata field.
//
// Length fields never widen: a composer whose length field (3 digits, 5 for
// the metadata's) or the pending-FNC status (3 digits) would not hold its
// value returns none, so that no message goes out with its later fields
// shifted. Every message that fits is composed byte for byte as above.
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
    // The largest value of a 3-digit length field, and of the metadata
    // field's 5 digits.
    static constexpr std::size_t MAX_LENGTH = 999;
    static constexpr std::size_t MAX_METADATA_LENGTH = 99999;
    // The padded widths of the PIX charge's reference id and the PIX
    // return's log id.
    static constexpr std::size_t REFERENCE_ID_WIDTH = 50;
    static constexpr std::size_t LOG_ID_WIDTH = 50;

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
    // None when the payload has more than MAX_LENGTH bytes or the metadata
    // more than MAX_METADATA_LENGTH characters.
    static std::optional<Bytes> charge(const Charge& fields);
    // The option digit that a charge sends: 2 with 0 instalments goes as 0.
    static std::int64_t chargeOption(std::int64_t paymentOption, std::int64_t instalments);

    // The confirmation of an earlier sale, put in front of a card-charge
    // message (which may be empty): SYN "FNC" status(3) chars(d)(3) d ETB.
    // None when the status does not take exactly 3 characters (-99 to 999)
    // or d has more than MAX_LENGTH characters.
    static std::optional<Bytes> withPendingFnc(std::int64_t status, const std::string& d,
                                               const Bytes& chargeMessage);
    // The same from a persisted confirmation record; none unless the record
    // is an object with an integer "status" and a text "d" that fit.
    static std::optional<Bytes> withPendingFnc(const nlohmann::json& record,
                                               const Bytes& chargeMessage);
    // "FNC", status, length and d: the text between SYN and ETB; none when
    // the status or the length would not fit its 3 digits.
    static std::optional<std::string> fncCompletion(std::int64_t status, const std::string& d);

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
    // None as for charge.
    static std::optional<Bytes> pix(const Pix& fields);

    // "VOI", card void.
    struct CardVoid {
        std::string marketplaceId;
        std::string sellerId;
        std::string transactionId;
        std::string pinpadName;
    };
    // None when the payload has more than MAX_LENGTH - 6 bytes.
    static std::optional<Bytes> cardVoid(const CardVoid& fields);

    // "VIX" with format 0x01: PIX return by transaction id.
    struct PixReturnById {
        std::string terminalName;
        std::string marketplaceId;
        std::string sellerId;
        std::string transactionId;
        std::string applicationVersion;
        std::string logId;
    };
    // None as for cardVoid.
    static std::optional<Bytes> pixReturnById(const PixReturnById& fields);

    // "VIX" with format 0x03: PIX return by CPF/CNPJ.
    struct PixReturnByDocument {
        std::string terminalName;
        std::string marketplaceId;
        std::string sellerId;
        std::string applicationVersion;
        std::string cpfOrCnpj;
        std::string lastSixTyped;
    };
    // None as for cardVoid.
    static std::optional<Bytes> pixReturnByDocument(const PixReturnByDocument& fields);

    // Card-data answers: code, chars(value)(3), a space and the value. The
    // first two go as binary messages (none when the value has more than
    // MAX_LENGTH characters), the CVC answer as a text message.
    static std::optional<Bytes> cardLast4Digits(const std::string& value);
    static std::optional<Bytes> cardExpirationDate(const std::string& value);
    static std::string cardCvc(const std::string& cvc);

    // Replies: the status byte (a PP code), then the data, if any.
    static Bytes statusReply(std::uint8_t code);
    static Bytes statusReply(std::uint8_t code, const Bytes& data);
    // An approved sale: 0x00, the FNC output and "||".
    static Bytes fncReply(const std::string& fncOutput);

    // Field helpers.
    static std::string digits(long long value, int width);
    static std::string digits(unsigned long long value, int width);
    // A field that holds `width` characters and no more: the digits, or none
    // when they would be wider.
    static std::optional<std::string> fixedDigits(long long value, int width);
    static std::string padded(const std::string& text, int width);
    // Whole seconds since 1970-01-01 00:00 UTC, 15 digits.
    static std::string timeField(WallTime time);
    // "000000", or 0x01, the text's character count (5 digits) and the text;
    // none when the text has more than MAX_METADATA_LENGTH characters.
    static std::optional<std::string> metadataField(const std::optional<std::string>& metadata);

    // The host application's "CFBundleShortVersionString"; empty without one.
    // Reads the host's information dictionary (not pure; for the callers).
    static std::string hostApplicationVersion();
};

}  // namespace morvane
