#include "morvane/support/Url.h"

#include <gtest/gtest.h>

#include <thread>

namespace morvane {
namespace {

const Url::Hosts kDefaults{"api.example.com", "payments.example.com", "tavo.example.com",
                           "logs.example.com"};
const Url::Hosts kLocal{"127.0.0.1:8443", "127.0.0.1:8444", "127.0.0.1:8445", "127.0.0.1:8446"};

class UrlTest : public ::testing::Test {
  protected:
    void SetUp() override { Url::setHosts(kDefaults); }
    void TearDown() override { Url::setHosts(kDefaults); }
};

TEST_F(UrlTest, DefaultBases) {
    EXPECT_EQ(Url::REST_BASE(), "https://api.example.com/");
    EXPECT_EQ(Url::CONFIRM_BASE(), "https://payments.example.com/tavo/asyncrc/");
    EXPECT_EQ(Url::SOCKET_BASE(), "wss://tavo.example.com/ios/");
    EXPECT_EQ(Url::LOGS_SOCKET_BASE(), "wss://logs.example.com/ios/");
}

TEST_F(UrlTest, Builders) {
    Url::setHosts(kLocal);
    const std::string rest = "https://127.0.0.1:8443/";
    struct Case {
        const char* name;
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {"marketplace", Url::marketplaceUrl("mkt1"), rest + "v1/marketplaces/mkt1"},
        {"empty marketplace", Url::marketplaceUrl(""), rest + "v1/marketplaces/"},
        {"receipt", Url::receiptUrl("m", "r9"), rest + "v1/marketplaces/m/receipts/r9"},
        {"receipt e-mail", Url::receiptEmailUrl("m", "r9"),
         rest + "v1/marketplaces/m/receipts/r9/emails"},
        {"receipt texts", Url::receiptTextsUrl("m", "r9"),
         rest + "v1/marketplaces/m/receipts/r9/texts"},
        {"transaction", Url::transactionUrl("m", "t-1"),
         rest + "v1/marketplaces/m/transactions/t-1"},
        {"confirm/revert", Url::asyncTransactionUrl("m", "s", "t"),
         "https://127.0.0.1:8444/tavo/asyncrc/marketplaces/m/sellers/s/transactions/t"},
        {"empty ids", Url::asyncTransactionUrl("", "", ""),
         "https://127.0.0.1:8444/tavo/asyncrc/marketplaces//sellers//transactions/"},
        {"terminal socket", Url::terminalSocketUrl(), "wss://127.0.0.1:8445/ios/"},
        {"logs socket", Url::logsSocketUrl(), "wss://127.0.0.1:8446/ios/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.url, c.expected) << c.name;
    }
}

TEST_F(UrlTest, EveryIdStaysInsideItsOneSegment) {
    struct Case {
        std::string id;
        std::string encoded;
    };
    const Case cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a/b", "a%2Fb"},
        {"../admin", "..%2Fadmin"},
        {"t?x=1", "t%3Fx%3D1"},
        {"a b", "a%20b"},
        {"a#frag", "a%23frag"},
        {"50%", "50%25"},
        {"user@host", "user%40host"},
        {"\xC3\xA3", "%C3%A3"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Url::encodePathSegment(c.id), c.encoded) << c.id;
    }
    EXPECT_EQ(Url::receiptEmailUrl("m/1", "r?2"),
              "https://api.example.com/v1/marketplaces/m%2F1/receipts/r%3F2/emails");
    EXPECT_EQ(Url::transactionUrl("m 1", "t#"),
              "https://api.example.com/v1/marketplaces/m%201/transactions/t%23");
    EXPECT_EQ(Url::asyncTransactionUrl("a/b", "c?d", "e f"),
              "https://payments.example.com/tavo/asyncrc/marketplaces/a%2Fb/sellers/c%3Fd/"
              "transactions/e%20f");
}

TEST_F(UrlTest, FormComponentsAndEscapes) {
    struct Case {
        std::string text;
        std::string form;
    };
    const Case cases[] = {
        {"AZaz09*-._", "AZaz09*-._"}, {"+55 11 9", "%2B55+11+9"}, {"a&b=c", "a%26b%3Dc"},
        {"ana@x.com", "ana%40x.com"}, {"~[]", "%7E%5B%5D"},       {"\xC3\xA9", "%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Url::encodeFormComponent(c.text), c.form) << c.text;
        EXPECT_EQ(Url::decodePercentEscapes(Url::encodePathSegment(c.text)), c.text) << c.text;
    }
    // Broken escapes stay as they are; "+" is no escape.
    EXPECT_EQ(Url::decodePercentEscapes("%2e%2E%2f+%"), "../+%");
    EXPECT_EQ(Url::decodePercentEscapes("%G1%4"), "%G1%4");
}

TEST_F(UrlTest, HostSettingMustBeAPlainAuthority) {
    const char* const rejected[] = {
        "",         "evil.example/x", "a?b",   "a#b",   "user@evil.example",
        "a b",      "a\tb",           "a\\b",  "a\x7f", "host\r\nX-Header: 1",
        " leading", "trailing ",      "/path",
    };
    for (const char* bad : rejected) {
        Url::setHosts(kLocal);
        Url::setHosts({bad, bad, bad, bad});
        const Url::Hosts hosts = Url::hosts();
        EXPECT_EQ(hosts.rest, kLocal.rest) << bad;
        EXPECT_EQ(hosts.confirm, kLocal.confirm) << bad;
        EXPECT_EQ(hosts.socket, kLocal.socket) << bad;
        EXPECT_EQ(hosts.logsSocket, kLocal.logsSocket) << bad;
    }
    // Each field is judged alone.
    Url::setHosts({"pay.example:443", "bad/host", "[::1]:9000", "xn--cnexo-qra.example"});
    EXPECT_EQ(Url::REST_BASE(), "https://pay.example:443/");
    EXPECT_EQ(Url::CONFIRM_BASE(), "https://127.0.0.1:8444/tavo/asyncrc/");
    EXPECT_EQ(Url::SOCKET_BASE(), "wss://[::1]:9000/ios/");
    EXPECT_EQ(Url::LOGS_SOCKET_BASE(), "wss://xn--cnexo-qra.example/ios/");
}

TEST_F(UrlTest, SettingsMayChangeWhileUrlsAreBuilt) {
    std::thread writer([] {
        for (int i = 0; i < 500; ++i) {
            Url::setHosts(i % 2 == 0 ? kLocal : kDefaults);
        }
    });
    for (int i = 0; i < 500; ++i) {
        const std::string url = Url::marketplaceUrl("m");
        EXPECT_TRUE(url == "https://127.0.0.1:8443/v1/marketplaces/m" ||
                    url == "https://api.example.com/v1/marketplaces/m")
            << url;
    }
    writer.join();
}

}  // namespace
}  // namespace morvane
