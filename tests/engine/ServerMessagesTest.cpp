/*
 * Pins the exact layout of the messages ServerMessages composes for charges, voids, PIX returns,
 * card data and replies. The tests fill a struct of fields, compose, and compare the text with a
 * literal assembled piece by piece from shared constants. CHR, PIX, VOI, VIX, ECL and ECE messages
 * open with three letters, a three-digit length and one more byte, so their payload starts at
 * offset 7. Table tests for the card charge start from charge() and change only the fields under
 * test, finding later fields by adding up the widths before them.
 */
#include "morvane/engine/ServerMessages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace morvane {
namespace {

using std::chrono::seconds;
using WallTime = ServerMessages::WallTime;

const WallTime kTime{seconds(1700000000)};
// kTime's seconds, zero-padded to 15 digits; the two constants must change together.
const std::string kTimeDigits = "000001700000000";
// Kept apart from the text that follows, since a hex escape takes in every hex digit after it: in
// "\x16FNC" the F would become part of the escape.
const std::string kSyn = "\x16";
const std::string kEtb = "\x17";
const std::string kMeta = "\x01";
// 32 ASCII characters each.
const std::string kMarketplace = "3249465a7753536b62545a6e56704d67";
const std::string kSeller = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6";

std::string text(const Bytes& bytes) {
    return toString(bytes);
}

// A composer's message as text; "(none)" when it refused to compose one.
std::string text(const std::optional<Bytes>& bytes) {
    // A refused message then shows up as an ordinary text mismatch instead of a dereference of an
    // empty optional.
    return bytes ? toString(*bytes) : "(none)";
}

std::string spaces(std::size_t n) {
    return std::string(n, ' ');
}

// The baseline charge: its payload is 185 bytes, and metadata stays unset, which gives the six
// closing zeros. Tests elsewhere in the file rely on these values for their offsets and lengths.
ServerMessages::Charge charge() {
    ServerMessages::Charge c;
    c.paymentOption = 1;
    c.instalments = 3;
    c.amountCents = 990;
    c.marketplaceId = kMarketplace;
    c.sellerId = kSeller;
    c.pinpadName = "PAX-1234";
    c.time = kTime;
    c.applicationVersion = "1.2";
    return c;
}

TEST(ServerMessagesCharge, ExactBytesWithAsciiFields) {
    // Option 1, 03 instalments, 990 cents as 12 digits, the two ids, the name
    // padded to 20, the time, 50 blanks, the version padded to 15, metadata.
    const std::string payload = "103000000000990" + kMarketplace + kSeller + spaces(12) +
                                "PAX-1234" + kTimeDigits + spaces(50) + spaces(12) + "1.2" +
                                "000000";
    // Checks the expected literal itself before it is used: 15 + 64 + 20 + 15 + 50 + 15 + 6 = 185.
    ASSERT_EQ(payload.size(), 185u);
    const auto message = ServerMessages::charge(charge());
    ASSERT_TRUE(message);
    EXPECT_EQ(text(message), "CHR185\x11" + payload + ")");
    // 3 letters, 3 length digits, the 0x11 byte, 185 payload bytes and the closing parenthesis;
    // the length field counts the payload alone.
    EXPECT_EQ(message->size(), 193u);
}

TEST(ServerMessagesCharge, OptionInstalmentAndAmountFields) {
    struct Case {
        std::int64_t option;
        std::int64_t instalments;
        std::uint64_t cents;
        std::string start;  // the first payload characters
    };
    const Case cases[] = {
        {2, 0, 990, "000000000000990"},  // option 2 without instalments goes as 0
        {2, 3, 990, "203000000000990"},
        {4, 0, 990, "400000000000990"},
        {0, 1, 1234, "001000000001234"},
        {1, 12, 2147483647, "112002147483647"},
        // Wider values keep all their digits and move the later fields.
        {1, 100, 5, "1100000000000005"},
        {12, 1, 5, "1201000000000005"},
        {1, -1, 5, "1-1000000000005"},
    };
    for (const auto& c : cases) {
        auto fields = charge();
        fields.paymentOption = c.option;
        fields.instalments = c.instalments;
        fields.amountCents = c.cents;
        const std::string message = text(ServerMessages::charge(fields));
        // Drops the 7 bytes before the payload and the closing parenthesis, 8 in total.
        const std::string payload = message.substr(7, message.size() - 8);
        EXPECT_EQ(payload.substr(0, c.start.size()), c.start) << c.option << "/" << c.instalments;
        // Finding the marketplace id directly after the expected start proves where the amount
        // ends, also when a wide value has moved it: 100 instalments make the start 16 characters
        // instead of 15.
        EXPECT_EQ(payload.substr(c.start.size(), kMarketplace.size()), kMarketplace);
        // The length follows the real payload, so the rows with a 16-character start must read
        // 186, not 185.
        EXPECT_EQ(message.substr(3, 3), std::to_string(payload.size()));
    }
}

// Both fields are right-aligned: short values get blanks on the left and long ones lose characters
// from the left. A 25-letter name drops A to E to fit 20, and the 18-character version drops "202"
// to fit 15.
TEST(ServerMessagesCharge, PinpadNameAndVersionKeepTheirLastCharacters) {
    struct Case {
        std::string name;
        std::string version;
        std::string nameField;
        std::string versionField;
    };
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", "1.0", "FGHIJKLMNOPQRSTUVWXY", spaces(12) + "1.0"},
        {"PAX-1", "", spaces(15) + "PAX-1", spaces(15)},
        {"PAX", "2024.10.1-build.77", spaces(17) + "PAX", "4.10.1-build.77"},
        {"", "1", spaces(20), spaces(14) + "1"},
    };
    for (const auto& c : cases) {
        auto fields = charge();
        fields.pinpadName = c.name;
        fields.applicationVersion = c.version;
        const std::string message = text(ServerMessages::charge(fields));
        // Offset 86: 7 bytes before the payload, 15 for option, instalments and amount, 64 for the
        // two ids. It holds only while the baseline keeps these widths.
        const std::size_t name = 7 + 15 + 64;
        EXPECT_EQ(message.substr(name, 20), c.nameField) << c.name;
        EXPECT_EQ(message.substr(name + 20, 15), kTimeDigits);
        const std::size_t version = name + 20 + 15 + 50;
        EXPECT_EQ(message.substr(version, c.versionField.size()), c.versionField) << c.version;
        // Reading to the end of the message also proves that nothing else follows the version but
        // the empty metadata field and the parenthesis.
        EXPECT_EQ(message.substr(version + c.versionField.size()), "000000)");
    }
}

TEST(ServerMessagesCharge, LengthCountsBytesWhilePaddingCountsCharacters) {
    auto fields = charge();
    fields.marketplaceId = "mercado-São-Paulo";  // 17 characters, 18 bytes
    fields.sellerId = "s";
    // 17 characters, 20 bytes: "e" with a combining acute accent is one character.
    fields.pinpadName = "Jose\xCC\x81-Caf\xC3\xA9-Padaria";
    // The name gets 20 - 17 = 3 blanks because its characters are counted. Its 20 bytes would
    // already fill the field if bytes were counted, and there would be no blanks.
    const std::string payload = "103000000000990mercado-São-Paulos" + spaces(3) +
                                "Jose\xCC\x81-Caf\xC3\xA9-Padaria" + kTimeDigits + spaces(50) +
                                spaces(12) + "1.2" + "000000";
    // 15 + 18 + 1 + 23 + 15 + 50 + 15 + 6
    ASSERT_EQ(payload.size(), 143u);
    // The length is 143 in bytes; a character count would give 139, as the id, the accented
    // letters and the combining mark take 4 extra bytes.
    EXPECT_EQ(text(ServerMessages::charge(fields)), "CHR143\x11" + payload + ")");
}

// Every length field holds its value, or the composer composes nothing: a
// value at the field's limit is sent with the limit in the field, one unit
// more (a byte or a character, as the field counts) gives no message, so
// that no message goes out with its later fields shifted.
TEST(ServerMessagesLengthFields, AValueThatDoesNotFitGivesNoMessage) {
    using Text = std::optional<std::string>;
    // Lets the composers that return bytes share one signature with metadataField(), while a
    // refusal stays an empty optional.
    const auto asText = [](const std::optional<Bytes>& bytes) -> Text {
        return bytes ? Text(toString(*bytes)) : std::nullopt;
    };
    // Repeats a whole string, which the std::string fill constructor can't do for a character of
    // several bytes.
    const auto repeated = [](const std::string& unit, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            out += unit;
        }
        return out;
    };
    const Bytes chr = toBytes("CHR...");
    struct Case {
        const char* field;
        // The message with the field's value at its limit plus `extra`.
        std::function<Text(std::size_t extra)> compose;
        // Where the field starts, and what it reads at the limit.
        std::size_t at;
        std::string atLimit;
    };
    const Case cases[] = {
        // 121 fixed bytes, the 32-byte seller id and the marketplace id.
        {"CHR length, bytes",
         [&](std::size_t extra) {
             auto fields = charge();
             // 121 + 32 + 846 = 999; one byte more makes 1000, which needs a fourth digit.
             fields.marketplaceId = std::string(846 + extra, 'm');
             return asText(ServerMessages::charge(fields));
         },
         3, "999"},
        {"CHR length, an id beyond ASCII",
         [&](std::size_t extra) {
             auto fields = charge();
             // 121 + 32 + 844 + 2 = 999 bytes but only 998 characters. With one more byte the
             // character count would still fit, so the refusal shows that bytes are counted.
             fields.sellerId = std::string(844 + extra, 's') + "ç";  // 2 bytes
             fields.marketplaceId = kMarketplace;
             return asText(ServerMessages::charge(fields));
         },
         3, "999"},
        // 118 fixed bytes and the two ids.
        {"PIX length",
         [&](std::size_t extra) {
             ServerMessages::Pix pix;
             pix.terminalName = "PAX-1234";
             pix.marketplaceId = kMarketplace;
             // 118 + 32 + 849 = 999.
             pix.sellerId = std::string(849 + extra, 's');
             pix.applicationVersion = "1.2";
             return asText(ServerMessages::pix(pix));
         },
         3, "999"},
        // The payload plus 6: the two ids of 32, the 20-character name and
        // the transaction id.
        {"VOI length",
         [&](std::size_t extra) {
             // 32 + 32 + 909 + 20 = 993, and the 6 added to the length make 999.
             return asText(ServerMessages::cardVoid(
                 {kMarketplace, kSeller, std::string(909 + extra, 't'), "PAX-1234"}));
         },
         3, "999"},
        // 20 + 1 + 1 + 33 + the transaction id + 15 + 50, plus 6.
        {"VIX by transaction id length",
         [&](std::size_t extra) {
             // The fixed fields take 120 bytes, so 120 + 873 + 6 = 999.
             return asText(ServerMessages::pixReturnById(
                 {"PAX-1234", "m", "s", std::string(873 + extra, 't'), "1.2", "log-9"}));
         },
         3, "999"},
        // 20 + 1 + 1 + 33 + 15 + 20 + the typed characters, plus 6.
        {"VIX by document length",
         [&](std::size_t extra) {
             // The fixed fields take 90 bytes, so 90 + 903 + 6 = 999.
             return asText(ServerMessages::pixReturnByDocument(
                 {"PAX-1234", "m", "s", "1.2", "12345678901", std::string(903 + extra, 'x')}));
         },
         3, "999"},
        // SYN "FNC", then the status and the completion's characters.
        {"pending FNC status",
         [&](std::size_t extra) {
             return asText(
                 ServerMessages::withPendingFnc(static_cast<std::int64_t>(999 + extra), "0A", chr));
         },
         4, "999"},
        {"pending FNC status below zero",
         [&](std::size_t extra) {
             // The sign takes one of the three places, so the lowest status that fits is -99; -100
             // is refused.
             return asText(
                 ServerMessages::withPendingFnc(-99 - static_cast<std::int64_t>(extra), "0A", chr));
         },
         4, "-99"},
        {"pending FNC length, characters",
         [&](std::size_t extra) {
             // 999 characters here are 1998 bytes, so this limit would already be passed if the
             // field counted bytes. The field starts at 7, after SYN, "FNC" and the status.
             return asText(ServerMessages::withPendingFnc(0, repeated("ç", 999 + extra), chr));
         },
         7, "999"},
        {"ECL length",
         [&](std::size_t extra) {
             return asText(ServerMessages::cardLast4Digits(std::string(999 + extra, '1')));
         },
         3, "999"},
        {"ECE length, characters",
         [&](std::size_t extra) {
             return asText(ServerMessages::cardExpirationDate(repeated("é", 999 + extra)));
         },
         3, "999"},
        // 0x01, then 5 digits.
        {"metadata length, characters",
         [&](std::size_t extra) {
             // The count has five digits here, so the limit is 99999 characters and not 999.
             return ServerMessages::metadataField(repeated("ç", 99999 + extra));
         },
         1, "99999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const Text atLimit = c.compose(0);
        // Stops before the dereference below when even the limit value was refused.
        ASSERT_TRUE(atLimit);
        EXPECT_EQ(atLimit->substr(c.at, c.atLimit.size()), c.atLimit);
        // GoogleTest evaluates the streamed text only on failure, that is when compose(1) did
        // return a message, so the dereference there has a value.
        EXPECT_FALSE(c.compose(1)) << "the field would read " << c.compose(1)->substr(c.at, 6);
    }
    // At its limit the card charge is sent whole: its amount right after the
    // option and the instalments, its trailer last.
    auto fields = charge();
    fields.marketplaceId = std::string(846, 'm');
    const auto longest = ServerMessages::charge(fields);
    ASSERT_TRUE(longest);
    // 1007 bytes in all: the length field's limit of 999 applies to the payload, not to the whole
    // message.
    EXPECT_EQ(longest->size(), 3 + 3 + 1 + 999 + 1u);
    EXPECT_EQ(text(longest).substr(7, 15), "103000000000990");
    EXPECT_EQ(text(longest).back(), ')');
}

TEST(ServerMessagesCharge, TimeFieldIsWholeSecondsSinceTheEpoch) {
    struct Case {
        WallTime time;
        std::string digits;
    };
    // The second row shows that a fraction is cut off, not rounded: 999 ms past the second keeps
    // the same digits. A default WallTime is the epoch and gives zeros.
    const Case cases[] = {
        {kTime, "000001700000000"},
        {kTime + std::chrono::milliseconds(999), "000001700000000"},
        {WallTime{}, "000000000000000"},
        {WallTime{seconds(4102444800)}, "000004102444800"},  // 2100-01-01
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServerMessages::timeField(c.time), c.digits);
        auto fields = charge();
        fields.time = c.time;
        // Offset 106: 86 to the pinpad name, plus its 20 characters. The field is checked both on
        // its own and in its place in the message.
        EXPECT_EQ(text(ServerMessages::charge(fields)).substr(7 + 15 + 64 + 20, 15), c.digits);
    }
}

TEST(ServerMessagesCharge, MetadataField) {
    // Absent metadata is six plain zeros without the 0x01 that opens a present value.
    EXPECT_EQ(ServerMessages::metadataField(std::nullopt), "000000");
    EXPECT_EQ(ServerMessages::metadataField(std::string("ab")), kMeta + "00002ab");
    // Characters, not bytes.
    EXPECT_EQ(ServerMessages::metadataField(std::string("ação")), kMeta + "00004ação");
    auto fields = charge();
    fields.metadata = "xyz";
    const std::string message = text(ServerMessages::charge(fields));
    // The last 10 bytes are 0x01, five digits, "xyz" and the parenthesis.
    EXPECT_EQ(message.substr(message.size() - 10), kMeta + "00003xyz)");
    // The 9-byte metadata field replaces the 6 zeros of the baseline: 185 - 6 + 9 = 188.
    EXPECT_EQ(message.substr(3, 3), "188");
}

TEST(ServerMessagesPendingFnc, PrefixCountsCharactersOfD) {
    // The baseline charge is well within the limits, so the optional holds a message.
    const Bytes chr = *ServerMessages::charge(charge());
    struct Case {
        std::int64_t status;
        std::string d;
        std::string prefix;
    };
    // After "FNC" come three places for the status and three for the length of d. In the first
    // row, status 0 and 12 characters give "000" and "012"; a status of -1 gives "-01".
    const Case cases[] = {
        {0, "0123456789AB", kSyn + "FNC0000120123456789AB" + kEtb},
        {0, "000000000", kSyn + "FNC000009000000000" + kEtb},
        {42, "", kSyn + "FNC042000" + kEtb},
        {999, "x", kSyn + "FNC999001x" + kEtb},
        {-1, "x", kSyn + "FNC-01001x" + kEtb},
        // 4 characters, 6 bytes.
        {0, "ação", kSyn + "FNC000004ação" + kEtb},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(ServerMessages::withPendingFnc(c.status, c.d, chr)), c.prefix + text(chr))
            << c.d;
    }
    // Without a card-charge message the prefix goes alone.
    EXPECT_EQ(text(ServerMessages::withPendingFnc(0, "abcd", Bytes{})),
              kSyn + "FNC000004abcd" + kEtb);
    // The completion is the text between SYN and ETB, without those two bytes.
    EXPECT_EQ(ServerMessages::fncCompletion(0, "abcd"), "FNC000004abcd");
}

TEST(ServerMessagesPendingFnc, FromAPersistedRecord) {
    const Bytes chr = toBytes("CHR...");
    // Only status and d enter the prefix; tid and action are in the record but leave no trace in
    // the message.
    const auto good = ServerMessages::withPendingFnc(
        nlohmann::json{{"status", 0}, {"d", "0001"}, {"tid", "t"}, {"action", "confirm"}}, chr);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(text(*good), kSyn + "FNC0000040001" + kEtb + "CHR...");

    // A record is usable only as an object with an integer status and a string d. Near misses such
    // as "0", 0.5 and true are refused rather than converted.
    const nlohmann::json unusable[] = {
        nlohmann::json::object(),
        nlohmann::json::array({1, 2}),
        nlohmann::json("text"),
        nlohmann::json{{"status", "0"}, {"d", "0001"}},
        nlohmann::json{{"status", 0.5}, {"d", "0001"}},
        nlohmann::json{{"status", true}, {"d", "0001"}},
        nlohmann::json{{"status", 0}, {"d", 1}},
        nlohmann::json{{"status", 0}},
        nlohmann::json{{"d", "0001"}},
    };
    for (const auto& record : unusable) {
        EXPECT_FALSE(ServerMessages::withPendingFnc(record, chr).has_value()) << record.dump();
    }
}

TEST(ServerMessagesPix, ExactBytes) {
    ServerMessages::Pix pix;
    pix.amountCents = 990;
    pix.terminalName = "PAX-1234";
    pix.marketplaceId = kMarketplace;
    pix.sellerId = kSeller;
    pix.time = kTime;
    pix.applicationVersion = "1.2";

    const std::string withoutReference = "000000000990" + spaces(12) + "PAX-1234" + kMarketplace +
                                         kSeller + kTimeDigits + spaces(50) + spaces(12) + "1.2" +
                                         "000000";
    // 12 + 20 + 64 + 15 + 50 + 15 + 6 = 182. Unlike the card charge, the amount comes first and
    // the terminal name stands before the ids.
    ASSERT_EQ(withoutReference.size(), 182u);
    EXPECT_EQ(text(ServerMessages::pix(pix)), "PIX182\x0A" + withoutReference + ")");

    // An empty reference gives the same 50 blanks as one that isn't set.
    pix.referenceId = "";
    EXPECT_EQ(text(ServerMessages::pix(pix)), "PIX182\x0A" + withoutReference + ")");

    pix.referenceId = "pedido-ç-42";  // 11 characters, 12 bytes
    pix.terminalName = "";
    const std::string withReference = "000000000990" + spaces(20) + kMarketplace + kSeller +
                                      kTimeDigits + spaces(39) + "pedido-ç-42" + spaces(12) +
                                      "1.2" + "000000";
    // The reference is padded by characters (39 + 11 = 50) but takes 51 bytes, so the length grows
    // from 182 to 183. The empty terminal name still fills its 20 places with blanks.
    EXPECT_EQ(text(ServerMessages::pix(pix)), "PIX183\x0A" + withReference + ")");
}

TEST(ServerMessagesVoid, LengthIsPayloadBytesPlusSix) {
    ServerMessages::CardVoid v;
    v.marketplaceId = kMarketplace;
    v.sellerId = kSeller;
    v.transactionId = std::string(16, 't');
    v.pinpadName = "PAX-1234";
    const std::string payload =
        kMarketplace + kSeller + std::string(16, 't') + spaces(12) + "PAX-1234";
    ASSERT_EQ(payload.size(), 100u);
    const auto message = ServerMessages::cardVoid(v);
    ASSERT_TRUE(message);
    EXPECT_EQ(text(message), "VOI106\x03" + payload);
    // 3 + 3 + 1 + 100 = 107: no closing parenthesis here, so the length field of 106 is one less
    // than the whole message.
    EXPECT_EQ(message->size(), 107u);

    // A transaction id beyond ASCII is counted in bytes; no trailer.
    v.transactionId = "transação";  // 9 characters, 11 bytes
    // 64 + 11 + 20 = 95 payload bytes, plus 6 gives 101.
    EXPECT_EQ(text(ServerMessages::cardVoid(v)),
              "VOI101\x03" + kMarketplace + kSeller + "transação" + spaces(12) + "PAX-1234");
}

TEST(ServerMessagesPixReturn, ByTransactionId) {
    ServerMessages::PixReturnById r;
    r.terminalName = "PAX-1234";
    r.marketplaceId = "m";
    r.sellerId = "s";
    r.transactionId = "tx-1";
    r.applicationVersion = "1.2";
    r.logId = "log-9";
    // 33 blanks separate the seller id from the transaction id, and the log id is right-aligned in
    // 50 places, 45 blanks and 5 characters.
    const std::string payload = spaces(12) + "PAX-1234" + "m" + "s" + spaces(33) + "tx-1" +
                                spaces(12) + "1.2" + spaces(45) + "log-9";
    ASSERT_EQ(payload.size(), 124u);
    // 124 + 6 = 130. The byte after the length is 0x01 here and 0x03 for the return by document.
    EXPECT_EQ(text(ServerMessages::pixReturnById(r)), "VIX130\x01" + payload);
}

TEST(ServerMessagesPixReturn, ByCpfOrCnpj) {
    ServerMessages::PixReturnByDocument r;
    r.terminalName = "PAX-1234";
    r.marketplaceId = "m";
    r.sellerId = "s";
    r.applicationVersion = "1.2";
    r.cpfOrCnpj = "12345678901";
    // The composer doesn't enforce six characters: the length table passes 903 here and they are
    // counted in full.
    r.lastSixTyped = "abcdef";
    // The 33 blanks are followed directly by the version, as this form has no transaction id; the
    // document is right-aligned in 20 places and the typed characters come last, unpadded.
    const std::string payload = spaces(12) + "PAX-1234" + "m" + "s" + spaces(33) + spaces(12) +
                                "1.2" + spaces(9) + "12345678901" + "abcdef";
    ASSERT_EQ(payload.size(), 96u);
    EXPECT_EQ(text(ServerMessages::pixReturnByDocument(r)), "VIX102\x03" + payload);

    // A longer document keeps its last 20 characters.
    r.cpfOrCnpj = "0000012345678000199XYZ";
    // Offset 77 skips the 7 opening bytes, the name, the two one-letter ids, the blanks and the
    // version. Of the 22 characters given, the first two zeros are dropped.
    EXPECT_EQ(text(ServerMessages::pixReturnByDocument(r)).substr(7 + 20 + 2 + 33 + 15, 20),
              "00012345678000199XYZ");
}

TEST(ServerMessagesCardData, AnswersCountCharacters) {
    struct Case {
        std::optional<Bytes> message;
        std::string expected;
    };
    // Input goes through as typed: an empty answer gives length 000, and five digits are neither
    // cut nor refused.
    const Case cases[] = {
        {ServerMessages::cardLast4Digits("1234"), "ECL004 1234"},
        {ServerMessages::cardLast4Digits(""), "ECL000 "},
        {ServerMessages::cardLast4Digits("12345"), "ECL005 12345"},
        {ServerMessages::cardExpirationDate("1229"), "ECE004 1229"},
        {ServerMessages::cardExpirationDate("12/29"), "ECE005 12/29"},
        // 3 characters, 4 bytes.
        {ServerMessages::cardExpirationDate("1é2"), "ECE003 1é2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(c.message), c.expected);
    }
    // 3 letters, 3 length digits, a blank and the 4 digits.
    EXPECT_EQ(ServerMessages::cardLast4Digits("1234")->size(), 11u);
    // The CVC answer is a text: "0" and the CVC.
    EXPECT_EQ(ServerMessages::cardCvc("123"), "0123");
    EXPECT_EQ(ServerMessages::cardCvc(""), "0");
}

TEST(ServerMessagesReplies, StatusByteThenData) {
    // The status is one raw byte, not digits as in the FNC prefix, so 255 is the highest value it
    // can hold.
    EXPECT_EQ(ServerMessages::statusReply(0), (Bytes{0x00}));
    EXPECT_EQ(ServerMessages::statusReply(255), (Bytes{0xFF}));
    EXPECT_EQ(ServerMessages::statusReply(42, toBytes("ABC")), (Bytes{42, 0x41, 0x42, 0x43}));
    EXPECT_EQ(ServerMessages::statusReply(0, Bytes{}), (Bytes{0x00}));
    EXPECT_EQ(ServerMessages::fncReply("ABCD"), (Bytes{0x00, 'A', 'B', 'C', 'D', '|', '|'}));
    // The zero status and the two closing bars stay even when there is no text between them.
    EXPECT_EQ(ServerMessages::fncReply(""), (Bytes{0x00, '|', '|'}));
}

TEST(ServerMessagesFields, DigitsAreAMinimumWidth) {
    EXPECT_EQ(ServerMessages::digits(7LL, 3), "007");
    EXPECT_EQ(ServerMessages::digits(1234LL, 3), "1234");
    // The sign counts towards the width: -1 already fills two places, and a width of three adds
    // one zero after the sign.
    EXPECT_EQ(ServerMessages::digits(-1LL, 2), "-1");
    EXPECT_EQ(ServerMessages::digits(-1LL, 3), "-01");
    // The largest 64-bit unsigned value has 20 digits and passes a width of 12 uncut, so it isn't
    // squeezed through a signed type either.
    EXPECT_EQ(ServerMessages::digits(18446744073709551615ULL, 12), "18446744073709551615");
    // Option 2 turns into 0 only when there are no instalments; option 3 without instalments stays
    // as it is.
    EXPECT_EQ(ServerMessages::chargeOption(2, 0), 0);
    EXPECT_EQ(ServerMessages::chargeOption(2, 1), 2);
    EXPECT_EQ(ServerMessages::chargeOption(3, 0), 3);
}

}  // namespace
}  // namespace morvane
