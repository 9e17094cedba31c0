// The signature upload against the local TLS server: the request on the
// wire, what refuses to send, and what the log shows.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ApiTestSupport.h"
#include "morvane/api/PeluTerminalPayment.h"
#include "morvane/platform/net/TlsSettings.h"
#include "morvane/services/PeluSignatureView.h"
#include "morvane/support/PLog.h"
#include "morvane/support/Url.h"
#include "platform/net/NetworkTestSupport.h"
#include "test_server/TestServer.h"

namespace morvane {
namespace {

using tools::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr auto kGuard =
    std::chrono::seconds(10);  // real-time guard, never reached when all is well
constexpr const char* kToken = "tok-SECRET-4f2a";

// A form value decoded as a form decoder does: "+" is a blank, "%XX" a byte.
std::string formDecode(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '+') {
            out.push_back(' ');
        } else if (value[i] == '%' && i + 2 < value.size()) {
            out.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

// The header fields of a request other than those the HTTP client itself
// writes.
Headers kitHeaders(const TestServer::HttpRequest& request) {
    Headers out;
    for (const auto& [name, value] : request.headers) {
        if (name != "Host" && name != "User-Agent" && name != "Content-Length") {
            out.emplace_back(name, value);
        }
    }
    return out;
}

class SignatureUploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedHosts = Url::hosts();
        const auto host = server.hostAndPort();
        Url::setHosts({host, host, host, host});
        platform::TlsSettings::setExtraCaFile(server.caFile());
        PLog::setInterceptor(log);
        payment = std::make_shared<PeluTerminalPayment>();  // no listener, no pinpad
    }

    void TearDown() override {
        // The uploads have been answered before the server goes.
        EXPECT_TRUE(testing::runUntilNetworkIdle()) << "network operations still running";
        // Whatever happened, neither the token nor a signature text reached
        // the log.
        for (const auto& line : log->lines()) {
            EXPECT_FALSE(testing::contains(line, kToken)) << line;
            EXPECT_FALSE(testing::contains(line, "v03")) << line;
        }
        payment.reset();
        PLog::setInterceptor(nullptr);
        platform::TlsSettings::setExtraCaFile("");
        Url::setHosts(savedHosts);
    }

    // A text the signature view wrote, with "+", "/" and "=" in its Base64
    // part.
    static std::string signatureText() {
        PeluSignatureView view({0, 0, 300, 100});
        view.touchesBegan({{251.5, 255.2}});
        view.touchesEnded({});
        return view.getSignatureData(1);
    }

    std::string receiptUrl(const std::string& path) const {
        return "https://" + server.hostAndPort() + path;
    }

    TestServer server;
    Url::Hosts savedHosts;
    std::shared_ptr<testing::LogLines> log = std::make_shared<testing::LogLines>();
    std::shared_ptr<PeluTerminalPayment> payment;
};

TEST_F(SignatureUploadTest, PutsTheFormEncodedTextToTheReceiptWithTheToken) {
    const std::string text = signatureText();
    ASSERT_EQ(text, "v03MP1AL1|+//7/w==");
    payment->addSignature(text, "r 1=x", kToken, "m+1");
    ASSERT_TRUE(server.waitForHttpRequests(1, kGuard));
    ASSERT_TRUE(log->waitForMessage("Add signature response: "));

    const auto request = server.httpRequests().at(0);
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, "/v1/marketplaces/m%2B1/receipts/r%201%3Dx");
    EXPECT_EQ(kitHeaders(request),
              (Headers{{"Authorization", std::string("Bearer ") + kToken},
                       {"Content-Type", "application/x-www-form-urlencoded"}}));
    EXPECT_EQ(request.body, "signature=v03MP1AL1%7C%2B%2F%2F7%2Fw%3D%3D");
    ASSERT_EQ(request.body.rfind("signature=", 0), 0u);
    EXPECT_EQ(formDecode(request.body.substr(10)), text);

    EXPECT_EQ(log->messages(),
              (std::vector<std::string>{"Init PeluTerminalPayment",
                                        "Add signature ->  - ReceiptId: r 1=x - MarketplaceId: m+1",
                                        "Add signature response: "}));
}

TEST_F(SignatureUploadTest, EmptyTokenAndEmptyTextStillSendBothFields) {
    payment->addSignature("", "r1", "", "");
    ASSERT_TRUE(server.waitForHttpRequests(1, kGuard));
    const auto request = server.httpRequests().at(0);
    EXPECT_EQ(request.target, "/v1/marketplaces//receipts/r1");
    // "Bearer " goes out; HTTP drops the trailing blank as white space.
    EXPECT_EQ(request.header("Authorization"), "Bearer");
    EXPECT_EQ(request.body, "signature=");
    EXPECT_TRUE(log->waitForMessage("Add signature response: "));
}

TEST_F(SignatureUploadTest, OtherStatusesLogStatusAndUrlButNoHeaderField) {
    const Headers answerHeaders{{"Set-Cookie", "session=cookie-secret"},
                                {"WWW-Authenticate", "Bearer error=\"invalid_token\""}};
    server.scriptHttpReplies(
        {{201, answerHeaders, "{}"}, {401, answerHeaders, ""}, {500, answerHeaders, "oops"}});
    for (int status : {201, 401, 500}) {
        log->clear();
        payment->addSignature(signatureText(), "r1", kToken, "m1");
        ASSERT_TRUE(log->waitForMessage("Add signature response: ")) << status;
        EXPECT_EQ(log->messages().back(), "Add signature response: { URL: " +
                                              receiptUrl("/v1/marketplaces/m1/receipts/r1") +
                                              " } { Status Code: " + std::to_string(status) + " }");
        for (const auto& line : log->lines()) {
            for (const char* secret : {"cookie", "Cookie", "invalid_token", "Bearer"}) {
                EXPECT_FALSE(testing::contains(line, secret)) << line;
            }
        }
    }
}

// A text with a character outside ASCII, a token with a control
// character, or a receipt or marketplace id that would leave its one path
// segment: nothing is sent, one error line says why (never the secret).
TEST_F(SignatureUploadTest, RefusedArgumentsSendNothing) {
    struct Case {
        std::string text;
        std::string token;
        std::string receiptId = "r1";
        std::string marketplaceId = "m1";
        std::string error = "Add signature error - ";
        std::string why = "the signature was not sent";
        // The receipt id as the call's line shows it; empty: as given.
        std::string shownReceiptId = {};
    };
    const std::string idRefused = "Add signature refused - ";
    const Case refused[] = {
        {"v03MP1AL1|ChQKFA==\xC3\xA9", kToken},  // "é"
        {"v03MP1AL1|ChQKFA==\xFF", kToken},      // not UTF-8 either
        {signatureText(), std::string(kToken) + "\r\nX-Injected: 1"},
        {signatureText(), std::string(kToken) + "\n"},
        {signatureText(), std::string("tok\tSECRET")},
        {signatureText(), std::string("tok\x7F")},
        {signatureText(), std::string("tok\0SECRET", 10)},
        {signatureText(), kToken, "..", "m1", idRefused,
         "The argument receiptId is not one path segment"},
        {signatureText(), kToken, "%2e%2E", "m1", idRefused,
         "The argument receiptId is not one path segment"},
        {signatureText(), kToken, "r1", "..", idRefused,
         "The argument marketplaceId is not one path segment"},
        {signatureText(), kToken, "r1", "m1%2F..", idRefused,
         "The argument marketplaceId is not one path segment"},
        // A long one is cut in the call's line, and escaped.
        {signatureText(), kToken, "r\n" + std::string(98, 'r') + "/..", "m1", idRefused,
         "The argument receiptId is not one path segment",
         testing::cutValue("r\\u000A" + std::string(62, 'r'), 103)},
    };
    for (const auto& c : refused) {
        log->clear();
        payment->addSignature(c.text, c.receiptId, c.token, c.marketplaceId);
        const auto messages = log->messages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], "Add signature ->  - ReceiptId: " +
                                   (c.shownReceiptId.empty() ? c.receiptId : c.shownReceiptId) +
                                   " - MarketplaceId: " + c.marketplaceId);
        EXPECT_EQ(messages[1].rfind(c.error, 0), 0u) << messages[1];
        EXPECT_TRUE(testing::contains(messages[1], c.why)) << messages[1];
        for (const auto& line : log->lines()) {
            EXPECT_FALSE(testing::contains(line, "SECRET")) << line;
        }
    }
    // The calls above returned with nothing sent: the next upload is the
    // server's first request.
    payment->addSignature(signatureText(), "r2", kToken, "m1");
    ASSERT_TRUE(log->waitForMessage("Add signature response: "));
    const auto requests = server.httpRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/marketplaces/m1/receipts/r2");
}

TEST_F(SignatureUploadTest, NoServerGivesTheErrorLine) {
    std::string unreachable;
    {
        TestServer gone;
        unreachable = gone.hostAndPort();
    }
    Url::setHosts({unreachable, unreachable, unreachable, unreachable});
    payment->addSignature(signatureText(), "r1", kToken, "m1");
    ASSERT_TRUE(log->waitForMessage("Add signature error - "));
    EXPECT_TRUE(testing::contains(log->messages().back(), "Network")) << log->messages().back();
}

}  // namespace
}  // namespace morvane
