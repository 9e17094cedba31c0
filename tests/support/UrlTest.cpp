/*
 * Checks how Url turns four host settings into base addresses and request URLs, and how it refuses
 * bad hosts and bad path ids. The builders read hosts that setHosts stores for the whole process,
 * so a URL shows the settings in force when it was built. Ids are percent-encoded on their way
 * into a path, while isPathSegment and checkPathSegments judge an id without building anything.
 * Refusals are observed through Lines, a log interceptor that keeps what it is handed.
 */
#include "morvane/support/Url.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvane/platform/core/Error.h"
#include "morvane/support/LogInterceptorProtocolo.h"
#include "morvane/support/PLog.h"

namespace morvane {
namespace {

struct Lines : LogInterceptorProtocolo {
    std::vector<std::string> lines;
    void dump(const std::string& line) override { lines.push_back(line); }
};

const Url::Hosts kDefaults{"api.example.com", "payments.example.com", "tavo.example.com",
                           "logs.example.com"};
// Four different ports, so an expected URL also tells which of the four settings a builder used.
const Url::Hosts kLocal{"127.0.0.1:8443", "127.0.0.1:8444", "127.0.0.1:8445", "127.0.0.1:8446"};

class UrlTest : public ::testing::Test {
  protected:
    // The hosts are process-wide: each test starts from the defaults and puts them back, or a
    // later test would see its settings.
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
    // The URLs are built while this table is filled, so setHosts(kLocal) has to come before it.
    // The builders don't refuse an empty id: it leaves an empty segment, as in
    // marketplaces//sellers//transactions/.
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
    // Letters, digits and - . _ ~ pass as they are; the other bytes here become % and two
    // upper-case hex digits, one escape for each UTF-8 byte. The slash in ../admin turns into %2F,
    // so the id can't add a segment. The text with a zero byte needs its explicit length of 3, or
    // it would end after the a.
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
    // A form differs from a path segment: a space becomes +, a literal + becomes %2B, * stays and
    // ~ is encoded.
    const Case cases[] = {
        {"AZaz09*-._", "AZaz09*-._"}, {"+55 11 9", "%2B55+11+9"}, {"a&b=c", "a%26b%3Dc"},
        {"ana@x.com", "ana%40x.com"}, {"~[]", "%7E%5B%5D"},       {"\xC3\xA9", "%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Url::encodeFormComponent(c.text), c.form) << c.text;
        // The round trip uses the path encoding, because the decoder leaves + alone and so
        // wouldn't restore a form's spaces.
        EXPECT_EQ(Url::decodePercentEscapes(Url::encodePathSegment(c.text)), c.text) << c.text;
    }
    // Broken escapes stay as they are; "+" is no escape.
    EXPECT_EQ(Url::decodePercentEscapes("%2e%2E%2f+%"), "../+%");
    EXPECT_EQ(Url::decodePercentEscapes("%G1%4"), "%G1%4");
}

// A host setting is a bare host name with an optional port. A call with
// any other value is refused whole: an error naming the field, an error
// line without the value, and the earlier hosts kept, all four.
TEST_F(UrlTest, HostSettingMustBeABareHostName) {
    const char* const refused[] = {
        "https://x",
        "wss://tavo.example.com",
        "evil.example/x",
        "a?b",
        "a#b",
        "user@evil.example",
        "user:secret@h",
        "a b",
        "a\tb",
        "a\\b",
        "a\x7f",
        "host\r\nX-Header: 1",
        " leading",
        "trailing ",
        "/path",
        "",
        "host:",
        "host:0",
        "host:65536",
        "host:80x",
        "host:80:81",
        "a..b",
        ".host",
        "[::1",
        "[::1]x",
        "[zz::1]",
        "ho$t",
        "caf\xC3\xA9.example",
    };
    auto logs = std::make_shared<Lines>();
    PLog::setInterceptor(logs);
    for (const char* bad : refused) {
        SCOPED_TRACE(bad);
        // Puts known hosts and an empty log in place for each value, so the checks below can
        // compare with kLocal and count lines.
        Url::setHosts(kLocal);
        logs->lines.clear();
        // The same bad value goes into each of the four fields in turn, with valid hosts in the
        // other three, so the reported field can only be the bad one.
        const struct {
            const char* field;
            Url::Hosts hosts;
        } calls[] = {
            {"rest", {bad, "b.example", "c.example", "d.example"}},
            {"confirm", {"a.example", bad, "c.example", "d.example"}},
            {"socket", {"a.example", "b.example", bad, "d.example"}},
            {"logsSocket", {"a.example", "b.example", "c.example", bad}},
        };
        for (const auto& call : calls) {
            try {
                Url::setHosts(call.hosts);
                ADD_FAILURE() << "accepted as " << call.field;
            } catch (const platform::ErrorException& e) {
                EXPECT_EQ(e.error().domain(), Url::INVALID_HOST_DOMAIN);
                EXPECT_EQ(e.error().userInfo().value("field", ""), call.field);
            }
            // Read back after the refusal: a field stored before the check failed would show here
            // as a.example or another of the new values.
            const Url::Hosts hosts = Url::hosts();
            EXPECT_EQ(hosts.rest, kLocal.rest);
            EXPECT_EQ(hosts.confirm, kLocal.confirm);
            EXPECT_EQ(hosts.socket, kLocal.socket);
            EXPECT_EQ(hosts.logsSocket, kLocal.logsSocket);
        }
        // Four calls, one line each. A mismatch has to stop the test, because lines[0] is read
        // next.
        ASSERT_EQ(logs->lines.size(), 4u);
        EXPECT_NE(logs->lines[0].find("Hosts refused - "), std::string::npos);
        // Short values are left out: an empty text is found in any line, and one such as "a b"
        // could occur in the message by chance.
        if (std::string(bad).size() > 3) {
            for (const auto& line : logs->lines) {
                EXPECT_EQ(line.find(bad), std::string::npos) << line;
            }
        }
    }
    PLog::setInterceptor(nullptr);

    // Accepted forms: a name with a port, an IPv4 address, a bracketed IPv6 address with a port,
    // and a name with a trailing dot. Each goes into its URL unchanged.
    Url::setHosts({"pay.example:443", "127.0.0.1", "[::1]:9000", "xn--cnexo-qra.example."});
    EXPECT_EQ(Url::REST_BASE(), "https://pay.example:443/");
    EXPECT_EQ(Url::CONFIRM_BASE(), "https://127.0.0.1/tavo/asyncrc/");
    EXPECT_EQ(Url::SOCKET_BASE(), "wss://[::1]:9000/ios/");
    EXPECT_EQ(Url::LOGS_SOCKET_BASE(), "wss://xn--cnexo-qra.example./ios/");
    // Ports 1 and 65535 are the ends of the accepted range, next to the refused 0 and 65536.
    for (const char* good : {"localhost", "a_b.example", "h:1", "h:65535", "[2001:db8::1]",
                             "[::ffff:192.0.2.1]:8443"}) {
        EXPECT_TRUE(Url::isHostName(good)) << good;
    }
}

// An id that a request puts in one path segment, and PeluSession's
// endpoint: "." and "..", and anything that decodes to a text holding a
// separator or a dot name, is refused with one error line naming the
// argument; the rest passes.
TEST_F(UrlTest, OnePathSegmentCheck) {
    const char* const refused[] = {".",   "..",         "%2e", "%2E%2e", ".%2E",
                                   "a/b", "a\\b",       "a?b", "a#b",    "a%2Fb",
                                   "%2f", "..%2Fadmin", "%3F", "x%23y",  "%5Cx"};
    // Decoding happens once: %252e%252e becomes %2e%2e, which is no dot name, and three encoded
    // dots become "...", which passes too. Broken escapes such as %G1 stay as text.
    const char* const passes[] = {"",       "r1",  "...",  "a.b",  "..a", "%2e%2e%2e",
                                  "a b",    "é",   "%",    "%2",   "%G1", "%252e%252e",
                                  "t&1=..", "m+1", "~-._", "a%20b"};
    for (const char* id : refused) {
        EXPECT_FALSE(Url::isPathSegment(id)) << id;
    }
    for (const char* id : passes) {
        EXPECT_TRUE(Url::isPathSegment(id)) << id;
    }

    auto logs = std::make_shared<Lines>();
    PLog::setInterceptor(logs);
    EXPECT_TRUE(
        Url::checkPathSegments("Get receipt", {{"receiptId", "r1"}, {"marketplaceId", ""}}));
    EXPECT_TRUE(logs->lines.empty());
    // Two arguments are bad here, but only the first in list order is reported: one line, naming
    // marketplaceId and not sellerId.
    EXPECT_FALSE(Url::checkPathSegments(
        "Get receipt", {{"receiptId", "r1"}, {"marketplaceId", ".."}, {"sellerId", "a/b"}}));
    PLog::setInterceptor(nullptr);
    ASSERT_EQ(logs->lines.size(), 1u);
    const std::string& line = logs->lines[0];
    EXPECT_NE(line.find("LogType: 4, Message: Get receipt refused - "), std::string::npos) << line;
    EXPECT_NE(line.find("The argument marketplaceId is not one path segment"), std::string::npos)
        << line;
    EXPECT_EQ(line.find("sellerId"), std::string::npos) << line;
}

TEST_F(UrlTest, SettingsMayChangeWhileUrlsAreBuilt) {
    std::thread writer([] {
        for (int i = 0; i < 500; ++i) {
            Url::setHosts(i % 2 == 0 ? kLocal : kDefaults);
        }
    });
    for (int i = 0; i < 500; ++i) {
        const std::string url = Url::marketplaceUrl("m");
        // Each URL must come wholly from one setting or the other; a host read halfway through a
        // change would match neither text.
        EXPECT_TRUE(url == "https://127.0.0.1:8443/v1/marketplaces/m" ||
                    url == "https://api.example.com/v1/marketplaces/m")
            << url;
    }
    // Joined before the fixture puts the defaults back, so the writer can't change the hosts after
    // that.
    writer.join();
}

}  // namespace
}  // namespace morvane
