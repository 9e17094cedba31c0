/*
 * Runs HttpClient against a TestServer over TLS, and checks how the fake client follows its
 * script. send() turns the asynchronous call into a waiting one: the completion fills an Outcome
 * with the response or error and with what is known of the thread it ran on. startServer() also
 * registers the server's CA, which verification needs. Assertions then look at both ends, the
 * Outcome and what the server counted. The shared client and the extra CA file are process-wide,
 * so a test must not leave its own in place.
 */
#include "morvane/platform/net/HttpClient.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "fakes/FakeHttpClient.h"
#include "morvane/platform/net/TlsSettings.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "platform/net/NetworkTestSupport.h"
#include "test_server/TestServer.h"

using namespace std::chrono_literals;
using morvane::platform::Error;
using morvane::platform::HttpClient;
using morvane::platform::RunLoop;
using morvane::platform::TlsSettings;
using morvane::tools::FakeHttpClient;
using morvane::tools::TestServer;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

namespace {

constexpr auto kGuard = 10s;  // real-time guard against a hang, never reached when all is well

// The flags start as true, the value the tests reject, so a thread that was not recorded cannot
// pass for a correct one.
struct Outcome {
    std::optional<HttpClient::Response> response;
    std::optional<Error> error;
    bool onMain = true;
    bool onCaller = true;
};

class HttpClientTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Nothing the test started runs on (its server has gone by now).
        EXPECT_TRUE(morvane::testing::runUntilNetworkIdle()) << "network operations still running";
        // Cleared last, once no operation that may still need the file is running.
        TlsSettings::setExtraCaFile("");
    }

    std::unique_ptr<TestServer> startServer(TestServer::Options options = {}) {
        auto server = std::make_unique<TestServer>(options);
        TlsSettings::setExtraCaFile(server->caFile());
        return server;
    }

    // Sends through the shared client and waits for the completion.
    static std::optional<Outcome> send(HttpClient::Request request) {
        // Shared with the completion, which may come after the wait below has given up; a promise
        // on the stack would be gone by then.
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        // Compared inside the completion to tell a callback made from within send() from one made
        // on another thread.
        const auto caller = std::this_thread::get_id();
        HttpClient::shared()->send(
            std::move(request), [=](const auto& response, const auto& error) {
                promise->set_value(Outcome{response, error, RunLoop::isMainThread(),
                                           std::this_thread::get_id() == caller});
            });
        // No completion within kGuard gives an empty result, which tests tell apart from a request
        // that completed with an error.
        if (future.wait_for(kGuard) != std::future_status::ready) {
            return std::nullopt;
        }
        return future.get();
    }

    static HttpClient::Request post(const std::string& url) {
        HttpClient::Request request;
        request.method = "POST";
        request.url = url;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = R"({"d":"000000000","action":"confirm"})";
        return request;
    }
};

TEST_F(HttpClientTest, PostsMethodHeadersAndBodyAndHandsBackStatusAndBodyOffTheMainThread) {
    auto server = startServer();
    server->scriptHttpReplies({{201, {{"X-Answer", "yes"}}, "accepted"}});
    // The %2F must arrive as written: decoded, it would be a slash and add a path segment.
    const std::string path = "/tavo/asyncrc/marketplaces/m1/sellers/s1/transactions/t%2F1";

    auto outcome = send(post(server->httpsUrl(path, "localhost")));

    ASSERT_TRUE(outcome);
    // The message is built only when the check fails, and then relies on the error being set
    // whenever the response is not.
    ASSERT_TRUE(outcome->response) << outcome->error->description();
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(outcome->response->status, 201);
    EXPECT_EQ(outcome->response->body, "accepted");
    EXPECT_THAT(outcome->response->headers, Contains(Pair("X-Answer", "yes")));
    EXPECT_FALSE(outcome->onMain);
    EXPECT_FALSE(outcome->onCaller);

    const auto requests = server->httpRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, path);
    // Found in lower case, though the name list below shows that it was sent as Content-Type:
    // header() ignores case.
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("Host"), "localhost:" + std::to_string(server->port()));
    // The body is 36 bytes: 5 up to the first colon, 11 for the quoted digits, 1 comma, 8 for
    // "action", 1 colon, 9 for "confirm" and the closing brace.
    EXPECT_EQ(requests[0].header("Content-Length"), "36");
    EXPECT_EQ(requests[0].body, R"({"d":"000000000","action":"confirm"})");
    // Only the caller's fields and those HTTP needs: no User-Agent.
    std::vector<std::string> names;
    for (const auto& [name, value] : requests[0].headers) {
        names.push_back(name);
    }
    EXPECT_THAT(names, UnorderedElementsAre("Host", "Content-Type", "Content-Length"));
}

TEST_F(HttpClientTest, EveryStatusComesBackAsAResponseAndRedirectsAreNotFollowed) {
    auto server = startServer();
    // Replies are handed out in order, one to a request, so the loop below must name the statuses
    // in the same order.
    server->scriptHttpReplies({{200, {}, ""},
                               {202, {}, ""},
                               {404, {}, "missing"},
                               {500, {}, ""},
                               {302, {{"Location", server->httpsUrl("/elsewhere")}}, ""}});
    for (int expected : {200, 202, 404, 500, 302}) {
        SCOPED_TRACE(expected);
        auto outcome = send(post(server->httpsUrl("/confirm")));
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(outcome->response);
        EXPECT_EQ(outcome->response->status, expected);
    }
    const auto requests = server->httpRequests();
    // A followed redirect would have added a sixth request, for /elsewhere.
    ASSERT_EQ(requests.size(), 5u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/confirm");
    }
}

TEST_F(HttpClientTest, ARequestWithoutAnswerTimesOut) {
    auto server = startServer();
    server->hangHttp();
    auto request = post(server->httpsUrl("/confirm"));
    // Far below kGuard, so that the client's own timeout ends the wait and not send(), which would
    // return no outcome.
    request.timeout = 200ms;

    auto outcome = send(request);

    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->response);
    ASSERT_TRUE(outcome->error);
    EXPECT_THAT(outcome->error->description(), HasSubstr("timed out"));
    // The request did arrive, so the time ran out waiting for the answer and not while connecting.
    EXPECT_EQ(server->httpRequests().size(), 1u);
}

struct Refusal {
    const char* name;
    TestServer::Certificate certificate;
    const char* host;
    // False drops the CA that startServer() registered, so that even a Valid certificate has no
    // trusted issuer.
    bool trustTestCa;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Refusal& p, std::ostream* os) {
    *os << p.name;
}

class HttpClientRefusalTest : public HttpClientTest,
                              public ::testing::WithParamInterface<Refusal> {};

TEST_P(HttpClientRefusalTest, AnUnverifiedServerIsRefusedBeforeTheRequest) {
    TestServer::Options options;
    options.certificate = GetParam().certificate;
    auto server = startServer(options);
    if (!GetParam().trustTestCa) {
        TlsSettings::setExtraCaFile("");
    }

    auto outcome = send(post(server->httpsUrl("/confirm", GetParam().host)));

    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->response);
    ASSERT_TRUE(outcome->error);
    EXPECT_THAT(outcome->error->description(), HasSubstr("Network"));
    EXPECT_THAT(outcome->error->description(), HasSubstr("certificate verify failed"));
    // No handshake was completed, so the refusal came before the request could be sent.
    EXPECT_EQ(server->tlsSessions(), 0u);
    EXPECT_TRUE(server->httpRequests().empty());
}

// WrongHost is tried by name and by address, since certificates list the two as different kinds of
// entry. The last lambda supplies the test names, which GoogleTest limits to letters, digits and
// underscores and requires to be unique.
INSTANTIATE_TEST_SUITE_P(
    Refusals, HttpClientRefusalTest,
    ::testing::Values(
        Refusal{"WrongHostByName", TestServer::Certificate::WrongHost, "localhost", true},
        Refusal{"WrongHostByAddress", TestServer::Certificate::WrongHost, "127.0.0.1", true},
        Refusal{"CommonNameOnly", TestServer::Certificate::CommonNameOnly, "localhost", true},
        Refusal{"UnknownCa", TestServer::Certificate::UnknownCa, "localhost", true},
        Refusal{"TestCaNotTrusted", TestServer::Certificate::Valid, "localhost", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, RequestsThatCannotBeSentFailWithoutReachingTheServer) {
    auto server = startServer();
    auto injected = post(server->httpsUrl("/confirm"));
    injected.headers.emplace_back("X-Evil", "a\r\nInjected: yes");
    auto badName = post(server->httpsUrl("/confirm"));
    badName.headers.emplace_back("Bad Name", "x");
    auto badMethod = post(server->httpsUrl("/confirm"));
    badMethod.method = "PO ST";
    // In turn: a URL without TLS, a blank in the path, user information before the host, a line
    // break in a header value, a blank in a header name and a blank in the method.
    for (const auto& request :
         {post("http://127.0.0.1:" + std::to_string(server->port()) + "/confirm"),
          post(server->httpsUrl("/a b")), post("https://u@127.0.0.1/"), injected, badName,
          badMethod}) {
        SCOPED_TRACE(request.url);
        auto outcome = send(request);
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->response);
        EXPECT_TRUE(outcome->error);
        // Even a request that cannot be sent reports from another thread, so callers need not
        // expect a completion inside send().
        EXPECT_FALSE(outcome->onCaller);
    }
    EXPECT_EQ(server->tlsSessions(), 0u);
}

// A later connection to the same name and port offers the session of the
// one before and the server resumes it; another name for the same server,
// or a change of the trusted CAs, gets a full handshake with verification.
TEST_F(HttpClientTest, ALaterRequestToTheSameNameAndPortResumesTheTlsSession) {
    auto server = startServer();
    const auto ok = [](const std::optional<Outcome>& outcome) {
        return outcome && outcome->response && outcome->response->status == 200;
    };
    ASSERT_TRUE(ok(send(post(server->httpsUrl("/confirm", "localhost")))));
    ASSERT_TRUE(ok(send(post(server->httpsUrl("/confirm", "localhost")))));
    EXPECT_EQ(server->resumedTlsSessions(), 1u);

    // Same server and port under another name: a session verified for localhost must not vouch for
    // 127.0.0.1.
    ASSERT_TRUE(ok(send(post(server->httpsUrl("/confirm", "127.0.0.1")))));
    EXPECT_EQ(server->resumedTlsSessions(), 1u);

    // A copy has the same certificates under another path, so the server still verifies and only
    // the setting changes. The process id keeps parallel runs apart.
    const auto copy = std::filesystem::temp_directory_path() /
                      ("morvane-ca-copy-" + std::to_string(::getpid()) + ".pem");
    std::filesystem::copy_file(server->caFile(), copy,
                               std::filesystem::copy_options::overwrite_existing);
    TlsSettings::setExtraCaFile(copy.string());
    ASSERT_TRUE(ok(send(post(server->httpsUrl("/confirm", "localhost")))));
    EXPECT_EQ(server->resumedTlsSessions(), 1u);
    // The resumed session counts as well: three full handshakes and one resumption.
    EXPECT_EQ(server->tlsSessions(), 4u);
    std::filesystem::remove(copy);
}

// The answer limit is the request's own (1 MiB unless it says otherwise):
// a body of the limit passes, one byte more fails with an error naming it.
TEST_F(HttpClientTest, AnOversizedResponseBodyIsAnError) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // An empty limit leaves the request's default. The default and 100 are each tried with a body
    // of that size and one byte more, such as 1048576 and 1048577; 2 MiB shows that the limit can
    // also be raised.
    const struct {
        std::optional<std::uint64_t> limit;
        std::size_t body;
        bool passes;
    } cases[] = {
        {std::nullopt, kMiB, true}, {std::nullopt, kMiB + 1, false},
        {2 * kMiB, 2 * kMiB, true}, {100, 100, true},
        {100, 101, false},
    };
    auto server = startServer();
    for (const auto& c : cases) {
        // Used for the trace and the expected message alone; the request gets a limit only if the
        // case has one, so the first two cases exercise the default.
        const std::uint64_t limit = c.limit.value_or(HttpClient::DEFAULT_MAX_RESPONSE_BODY);
        SCOPED_TRACE(std::to_string(limit) + " / " + std::to_string(c.body));
        server->scriptHttpReplies({{200, {}, std::string(c.body, 'x')}});
        auto request = post(server->httpsUrl("/confirm"));
        if (c.limit) {
            request.maxResponseBody = *c.limit;
        }
        auto outcome = send(std::move(request));
        ASSERT_TRUE(outcome);
        if (c.passes) {
            ASSERT_TRUE(outcome->response);
            EXPECT_EQ(outcome->response->body.size(), c.body);
        } else {
            EXPECT_FALSE(outcome->response);
            ASSERT_TRUE(outcome->error);
            EXPECT_THAT(outcome->error->description(),
                        HasSubstr("larger than the limit of " + std::to_string(limit) + " bytes"));
        }
    }
}

TEST_F(HttpClientTest, AConnectFailureIsANetworkErrorNamingTheHostAndPortAlone) {
    // A server is started only to learn a port and then destroyed, so that nothing listens there
    // and the connection fails.
    std::uint16_t port = 0;
    {
        TestServer gone;
        port = gone.port();
    }
    const std::string hostAndPort = "127.0.0.1:" + std::to_string(port);
    auto outcome = send(post("https://" + hostAndPort + "/confirm?key=pk_secret_0001"));
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->error);
    const std::string description = outcome->error->description();
    EXPECT_THAT(description, HasSubstr("Network"));
    EXPECT_THAT(description, HasSubstr("cannot connect to " + hostAndPort + ": "));
    EXPECT_THAT(description, Not(HasSubstr("pk_secret_0001")));
    EXPECT_THAT(description, Not(HasSubstr("/confirm")));
}

TEST(FakeHttpClientTest, RecordsRequestsAndAnswersAsScriptedOnAPoolThread) {
    auto fake = std::make_shared<FakeHttpClient>();
    HttpClient::setShared(fake);
    // Answers go to requests in order: the first gets 500, the second an error, the third none,
    // and the fourth, past the end of the script, 200.
    fake->script({FakeHttpClient::Answer::status(500), FakeHttpClient::Answer::networkFailure(),
                  FakeHttpClient::Answer::never()});

    // Sized once, because the completions keep references to the elements and growth would move
    // them.
    std::vector<std::promise<Outcome>> promises(4);
    for (auto& promise : promises) {
        HttpClient::Request request;
        request.url = "https://example.com/x";
        HttpClient::shared()->send(request, [&promise](const auto& response, const auto& error) {
            promise.set_value(Outcome{response, error, RunLoop::isMainThread(), false});
        });
    }
    // A promise gives out its future only once, so each is fetched here and kept for the checks
    // below.
    auto answered = [&](std::size_t i) { return promises[i].get_future(); };
    auto first = answered(0);
    auto second = answered(1);
    auto third = answered(2);
    auto fourth = answered(3);
    ASSERT_EQ(first.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(first.get().response->status, 500);
    ASSERT_EQ(second.wait_for(kGuard), std::future_status::ready);
    EXPECT_THAT(second.get().error->description(), HasSubstr("Network"));
    ASSERT_EQ(fourth.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(fourth.get().response->status, 200);
    // By now a later request has been answered, so the third is held back, which pendingCount()
    // confirms.
    EXPECT_EQ(third.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(fake->pendingCount(), 1u);
    // Completes the held request; this late answer, too, must come off the main thread.
    EXPECT_TRUE(fake->answerPending(FakeHttpClient::Answer::status(201)));
    ASSERT_EQ(third.wait_for(kGuard), std::future_status::ready);
    const auto outcome = third.get();
    EXPECT_EQ(outcome.response->status, 201);
    EXPECT_FALSE(outcome.onMain);
    EXPECT_EQ(fake->requests().size(), 4u);
    HttpClient::setShared(nullptr);
}

}  // namespace
