/*
 * Composes the bytes exchanged with the payment server. Each request builder joins its fields in a
 * fixed order into a payload, and frame then puts a code, a three-digit length and a format byte
 * in front. charge and pix pass the bare payload size and ask for a trailer; the void and return
 * builders add six and ask for none. A length that would outgrow its digits yields nullopt, which
 * callers must check before sending.
 */
#include "morvane/engine/ServerMessages.h"

#include <chrono>
#include <cstdio>

#include "morvane/platform/settings/HostApplication.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/StringExtension.h"

namespace morvane {

namespace {

// These widths are part of the wire layout: payload fields have no separators between them, so
// changing one moves every field behind it.
constexpr int kDigitsOption = 1;
constexpr int kDigitsInstalments = 2;
constexpr int kDigitsAmount = 12;
constexpr int kDigitsTime = 15;
constexpr int kDigitsLength = 3;
constexpr int kDigitsStatus = 3;
constexpr int kDigitsMetadataLength = 5;
constexpr int kPinpadNameWidth = 20;
constexpr int kVersionWidth = 15;
constexpr int kReferenceIdWidth = static_cast<int>(ServerMessages::REFERENCE_ID_WIDTH);
constexpr int kLogIdWidth = static_cast<int>(ServerMessages::LOG_ID_WIDTH);
constexpr int kDocumentWidth = 20;
constexpr int kChargeBlank = 50;
constexpr int kPixReturnBlank = 33;
// The void and PIX-return length fields count the payload plus the header.
constexpr std::size_t kHeaderAllowance = 6;

void append(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
}

// code, length (3 digits), format byte, payload, optional trailer; none when
// the length would not fit its digits.
std::optional<Bytes> frame(const char* code, std::size_t length, std::uint8_t format,
                           const std::string& payload, bool trailer) {
    // Tested before any byte is written: 999 still prints as three digits, while 1000 would take
    // four and push the format byte along.
    if (length > ServerMessages::MAX_LENGTH) {
        return std::nullopt;
    }
    Bytes out;
    // The 8 covers what surrounds the payload: three code characters, three length digits, the
    // format byte and the optional trailer.
    out.reserve(payload.size() + 8);
    append(out, code);
    append(out, ServerMessages::digits(static_cast<unsigned long long>(length), kDigitsLength));
    out.push_back(format);
    append(out, payload);
    if (trailer) {
        out.push_back(static_cast<std::uint8_t>(ServerMessages::TRAILER));
    }
    return out;
}

long long characterCount(const std::string& text) {
    return static_cast<long long>(platform::Text::characterCount(text));
}

// Here the length counts characters of the value alone, and a space stands where frame puts its
// format byte: "1234" under "ECL" becomes "ECL004 1234".
std::optional<Bytes> cardDataAnswer(const char* code, const std::string& value) {
    const auto length = ServerMessages::fixedDigits(characterCount(value), kDigitsLength);
    if (!length) {
        return std::nullopt;
    }
    Bytes out;
    append(out, code);
    append(out, *length);
    out.push_back(' ');
    append(out, value);
    return out;
}

}  // namespace

std::string ServerMessages::digits(long long value, int width) {
    char buffer[32];
    // The width is a minimum and includes the sign: at width 3, -5 gives "-05" and 1234 stays
    // "1234". The buffer holds any 64-bit value, but a width above 31 would be cut short.
    std::snprintf(buffer, sizeof buffer, "%0*lld", width, value);
    return buffer;
}

std::string ServerMessages::digits(unsigned long long value, int width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*llu", width, value);
    return buffer;
}

std::optional<std::string> ServerMessages::fixedDigits(long long value, int width) {
    std::string text = digits(value, width);
    // digits may widen, so the size is checked afterwards: at width 3, 999 and -99 pass, while
    // 1000 and -100 give none.
    if (text.size() != static_cast<std::size_t>(width)) {
        return std::nullopt;
    }
    return text;
}

std::string ServerMessages::padded(const std::string& text, int width) {
    return StringExtension::leftPad(text, width, " ");
}

std::string ServerMessages::timeField(WallTime time) {
    // The cast drops the fraction of a second; a time of 1700000000.9 seconds becomes
    // "000001700000000".
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    return digits(static_cast<long long>(seconds), kDigitsTime);
}

std::optional<std::string> ServerMessages::metadataField(
    const std::optional<std::string>& metadata) {
    // Absent and empty differ: no metadata sends NO_METADATA, while a present but empty text sends
    // 0x01 and "00000". Both take six bytes.
    if (!metadata) {
        return NO_METADATA;
    }
    const auto length = fixedDigits(characterCount(*metadata), kDigitsMetadataLength);
    if (!length) {
        return std::nullopt;
    }
    std::string field(1, '\x01');
    field += *length;
    field += *metadata;
    return field;
}

std::int64_t ServerMessages::chargeOption(std::int64_t paymentOption, std::int64_t instalments) {
    if (instalments == 0 && paymentOption == 2) {
        return 0;
    }
    return paymentOption;
}

// With values that fit their digits and ASCII names, the fixed-width fields take
// 1+2+12+20+15+50+15 = 115 bytes and the metadata field at least 6. That leaves 878 of the 999 for
// the two ids and the metadata text, so metadata that passes metadataField can still be refused by
// frame.
std::optional<Bytes> ServerMessages::charge(const Charge& f) {
    const auto metadata = metadataField(f.metadata);
    if (!metadata) {
        return std::nullopt;
    }
    std::string payload;
    payload +=
        digits(static_cast<long long>(chargeOption(f.paymentOption, f.instalments)), kDigitsOption);
    payload += digits(static_cast<long long>(f.instalments), kDigitsInstalments);
    // Cents without a decimal mark: 1050 is sent as "000000001050".
    payload += digits(static_cast<unsigned long long>(f.amountCents), kDigitsAmount);
    payload += f.marketplaceId;
    payload += f.sellerId;
    payload += padded(f.pinpadName, kPinpadNameWidth);
    payload += timeField(f.time);
    payload += std::string(kChargeBlank, ' ');
    payload += padded(f.applicationVersion, kVersionWidth);
    payload += *metadata;
    return frame("CHR", payload.size(), CHARGE_FORMAT, payload, true);
}

// A status of 0 with d "AB" gives "FNC000002AB"; the length counts the characters of d only, not
// the status.
std::optional<std::string> ServerMessages::fncCompletion(std::int64_t status,
                                                         const std::string& d) {
    const auto statusField = fixedDigits(static_cast<long long>(status), kDigitsStatus);
    const auto length = fixedDigits(characterCount(d), kDigitsLength);
    if (!statusField || !length) {
        return std::nullopt;
    }
    std::string text = "FNC";
    text += *statusField;
    text += *length;
    text += d;
    return text;
}

std::optional<Bytes> ServerMessages::withPendingFnc(std::int64_t status, const std::string& d,
                                                    const Bytes& chargeMessage) {
    const auto completion = fncCompletion(status, d);
    if (!completion) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(chargeMessage.size() + d.size() + 12);
    out.push_back(SYN);
    append(out, *completion);
    out.push_back(ETB);
    // The charge message is copied unchanged behind ETB, so its own length field does not cover
    // the confirmation in front of it.
    out.insert(out.end(), chargeMessage.begin(), chargeMessage.end());
    return out;
}

std::optional<Bytes> ServerMessages::withPendingFnc(const nlohmann::json& record,
                                                    const Bytes& chargeMessage) {
    if (!record.is_object() || record.empty()) {
        return std::nullopt;
    }
    const auto status = record.find("status");
    const auto d = record.find("d");
    // A floating-point status such as 1.0 is refused too, since only JSON integers pass this test.
    if (status == record.end() || !status->is_number_integer() || d == record.end() ||
        !d->is_string()) {
        return std::nullopt;
    }
    std::int64_t statusValue = 0;
    // The JSON library keeps unsigned integers apart from signed ones, and is_number_integer
    // accepts both. Without the range check, 18446744073709551615 would convert to -1, fit the
    // status field as "-01" and confirm the sale with a wrong status.
    if (status->is_number_unsigned()) {
        const auto value = status->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        statusValue = static_cast<std::int64_t>(value);
    } else {
        statusValue = status->get<std::int64_t>();
    }
    return withPendingFnc(statusValue, d->get<std::string>(), chargeMessage);
}

std::optional<Bytes> ServerMessages::pix(const Pix& f) {
    const auto metadata = metadataField(f.metadata);
    if (!metadata) {
        return std::nullopt;
    }
    std::string payload;
    payload += digits(static_cast<unsigned long long>(f.amountCents), kDigitsAmount);
    payload += padded(f.terminalName, kPinpadNameWidth);
    payload += f.marketplaceId;
    payload += f.sellerId;
    payload += timeField(f.time);
    // The one-space default pads to the same 50 spaces as an empty id, so the fields behind it
    // keep their places.
    payload += padded(f.referenceId.value_or(" "), kReferenceIdWidth);
    payload += padded(f.applicationVersion, kVersionWidth);
    payload += *metadata;
    return frame("PIX", payload.size(), PIX_FORMAT, payload, true);
}

std::optional<Bytes> ServerMessages::cardVoid(const CardVoid& f) {
    std::string payload;
    payload += f.marketplaceId;
    payload += f.sellerId;
    payload += f.transactionId;
    payload += padded(f.pinpadName, kPinpadNameWidth);
    // The six are added before frame tests the limit, so the longest payload is 993 bytes; one of
    // 100 bytes announces 106.
    return frame("VOI", payload.size() + kHeaderAllowance, VOID_FORMAT, payload, false);
}

std::optional<Bytes> ServerMessages::pixReturnById(const PixReturnById& f) {
    std::string payload;
    payload += padded(f.terminalName, kPinpadNameWidth);
    payload += f.marketplaceId;
    payload += f.sellerId;
    payload += std::string(kPixReturnBlank, ' ');
    payload += f.transactionId;
    payload += padded(f.applicationVersion, kVersionWidth);
    payload += padded(f.logId, kLogIdWidth);
    // The format byte tells the two "VIX" payloads apart, which matters because they differ in
    // field order after the blank run.
    return frame("VIX", payload.size() + kHeaderAllowance, PIX_RETURN_BY_ID_FORMAT, payload, false);
}

std::optional<Bytes> ServerMessages::pixReturnByDocument(const PixReturnByDocument& f) {
    std::string payload;
    payload += padded(f.terminalName, kPinpadNameWidth);
    payload += f.marketplaceId;
    payload += f.sellerId;
    payload += std::string(kPixReturnBlank, ' ');
    payload += padded(f.applicationVersion, kVersionWidth);
    // Padding goes on the left, so an 11-digit document is sent behind nine spaces.
    payload += padded(f.cpfOrCnpj, kDocumentWidth);
    payload += f.lastSixTyped;
    return frame("VIX", payload.size() + kHeaderAllowance, PIX_RETURN_BY_DOCUMENT_FORMAT, payload,
                 false);
}

std::optional<Bytes> ServerMessages::cardLast4Digits(const std::string& value) {
    return cardDataAnswer("ECL", value);
}

std::optional<Bytes> ServerMessages::cardExpirationDate(const std::string& value) {
    return cardDataAnswer("ECE", value);
}

// No length field is composed, so unlike the other two card answers this one has no failure
// result: "123" becomes "0123".
std::string ServerMessages::cardCvc(const std::string& cvc) {
    return "0" + cvc;
}

Bytes ServerMessages::statusReply(std::uint8_t code) {
    return Bytes{code};
}

Bytes ServerMessages::statusReply(std::uint8_t code, const Bytes& data) {
    Bytes out;
    out.reserve(data.size() + 1);
    out.push_back(code);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The output carries no length of its own; the two bars follow its last byte, so "AB" goes out as
// 00 41 42 7C 7C.
Bytes ServerMessages::fncReply(const std::string& fncOutput) {
    Bytes out;
    out.reserve(fncOutput.size() + 3);
    out.push_back(0x00);
    append(out, fncOutput);
    append(out, "||");
    return out;
}

// A missing dictionary, a missing key and a value that is not text all give an empty string, which
// the builders' padding turns into 15 spaces, keeping the version field's width.
std::string ServerMessages::hostApplicationVersion() {
    const auto info = platform::HostApplication::infoDictionary();
    if (info.is_object()) {
        const auto it = info.find("CFBundleShortVersionString");
        if (it != info.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return "";
}

}  // namespace morvane
