#include "morvane/platform/net/NetworkUrl.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane::platform {
namespace {

using namespace std::string_literals;

// inet_pton stops at a NUL byte: a host that holds one must not pass for
// the address before it (the rest would reach the Host field).
TEST(NetworkUrlTest, AHostWithANulByteIsRefused) {
    for (const std::string& url : {"https://[::1\0evil]/a"s, "https://[::1\0]:8443/a"s,
                                   "https://127.0.0.1\0evil/a"s, "https://127.0.0.1\0/a"s}) {
        EXPECT_FALSE(NetworkUrl::parse(url, "https")) << testing::PrintToString(url);
    }
    const auto v6 = NetworkUrl::parse("https://[::1]:8443/a?b", "https");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_TRUE(v6->hostIsIp);
    EXPECT_EQ(v6->hostHeader, "[::1]:8443");
    EXPECT_EQ(v6->target, "/a?b");
    const auto v4 = NetworkUrl::parse("https://127.0.0.1/", "https");
    ASSERT_TRUE(v4);
    EXPECT_TRUE(v4->hostIsIp);
    EXPECT_EQ(v4->hostHeader, "127.0.0.1");
}

}  // namespace
}  // namespace morvane::platform
