// The kit's Base64 codec on any text and any bytes, checked against
// OpenSSL's codec as an independent reading:
// - the encoder writes what OpenSSL writes, and its text decodes back to the
//   bytes;
// - the decoder is strict: a text it accepts re-encodes to itself, and a
//   text that is the canonical encoding of some bytes (OpenSSL's reading of
//   it re-encodes to it) is accepted, with those bytes.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "morvane/platform/core/Base64.h"

namespace {

using morvane::fuzz::expect;
using morvane::platform::Base64;

std::string opensslEncode(std::string_view bytes) {
    std::vector<unsigned char> text(4 * ((bytes.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

// The bytes that OpenSSL reads from `text` when it is the canonical encoding
// of them; none otherwise. OpenSSL's block decoder skips blanks around the
// text and writes the padding as zero bytes: the canonical check (the
// bytes re-encode to the very text) rules both out.
std::optional<std::string> opensslCanonicalDecode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 1);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    std::size_t size = static_cast<std::size_t>(n);
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    if (padding > size) {
        return std::nullopt;
    }
    size -= padding;
    std::string decoded(reinterpret_cast<const char*>(bytes.data()), size);
    if (opensslEncode(decoded) != text) {
        return std::nullopt;
    }
    return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The input as bytes.
    const std::string encoded = Base64::encode(input);
    expect(encoded == opensslEncode(input), "the encoder writes standard Base64");
    const auto back = Base64::decode(encoded);
    expect(back && *back == input, "an encoded text decodes to its bytes");

    // The input as text.
    const auto decoded = Base64::decode(input);
    const auto canonical = opensslCanonicalDecode(input);
    if (decoded) {
        expect(Base64::encode(*decoded) == input, "an accepted text re-encodes to itself");
        expect(decoded->size() == input.size() / 4 * 3 - (input.ends_with("==")  ? 2
                                                          : input.ends_with("=") ? 1
                                                                                 : 0),
               "an accepted text gives three bytes per group less its padding");
    }
    expect(decoded.has_value() == canonical.has_value(),
           "exactly the canonical texts are accepted");
    if (decoded && canonical) {
        expect(*decoded == *canonical, "an accepted text gives the bytes OpenSSL reads");
    }
    return 0;
}
