#include "morvane/platform/core/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane::platform {
namespace {

TEST(Base64Test, Rfc4648VectorsBothWays) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(Base64::encode(bytes), text) << bytes;
        EXPECT_EQ(Base64::decode(text), bytes) << text;
    }
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) {
            s.push_back(static_cast<char>(i));
        }
        return s;
    }();
    EXPECT_EQ(Base64::decode(Base64::encode(all)), all);
    EXPECT_EQ(Base64::encode("\xFB\xFF"), "+/8=");
}

TEST(Base64Test, DecodingIsStrict) {
    const char* refused[] = {
        "Zg",        // no padding
        "Zg=",       // short padding
        "Zm9",       // not a multiple of four
        "Zg==Zg==",  // padding inside
        "Z===",      // three "="
        "Zm=v",      // "=" before a letter
        "Zh==",      // unused bits set
        "Zm9=",      // unused bits set
        "Zm9v\n",    // a line break
        "Zm 9v",     // a blank
        "-_8=",      // the URL-safe alphabet
    };
    for (const char* text : refused) {
        EXPECT_FALSE(Base64::decode(text)) << text;
    }
    EXPECT_FALSE(Base64::decode(std::string("Zm9\0", 4)));
}

}  // namespace
}  // namespace morvane::platform
