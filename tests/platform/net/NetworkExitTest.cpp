// A host may exit while the network clients are still at work: a link still
// closing after its sale, a revert in flight. The process exits at once and
// cleanly, and once the kit's exit handler has run none of that work is
// left, so nothing of it runs inside OpenSSL while OpenSSL frees its state
// (which once showed as leaked OpenSSL memory and as a double free at exit).
#include "morvane/platform/net/NetworkActivity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "morvane/platform/net/HttpClient.h"
#include "morvane/platform/net/TlsSettings.h"
#include "morvane/platform/net/WebSocketClient.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "test_server/TestCertificates.h"

namespace {

using namespace std::chrono_literals;
using morvane::Bytes;
using morvane::platform::HttpClient;
using morvane::platform::NetworkActivity;
using morvane::platform::RunLoop;
using morvane::platform::TlsSettings;
using morvane::platform::WebSocketClient;
using morvane::tools::TestCertificates;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Exit codes of the child when something went wrong.
constexpr int kSetUpFailed = 3;
constexpr int kWorkLeftAtExit = 4;
constexpr int kExitTooSlow = 5;

std::atomic<std::chrono::steady_clock::rep> exitCalledAt{0};

void noteExitCall() {
    exitCalledAt = std::chrono::steady_clock::now().time_since_epoch().count();
}

// Registered before anything of the kit or OpenSSL, so it runs after their
// exit handlers: by then no network work may be left, and waiting for it
// must not have taken the whole grace.
void checkAfterTheKitsExitHandler() {
    if (NetworkActivity::active() != 0) {
        std::_Exit(kWorkLeftAtExit);
    }
    const auto called =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(exitCalledAt));
    if (std::chrono::steady_clock::now() - called >= NetworkActivity::kExitGrace) {
        std::_Exit(kExitTooSlow);
    }
}

void exitNow() {
    noteExitCall();
    std::exit(0);
}

// A TCP listener that accepts and never answers: a client's TLS handshake
// waits there.
class SilentListener {
  public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::_Exit(kSetUpFailed);
        }
        port_ = ntohs(address.sin_port);
    }

    std::string url(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + "/exit";
    }

    // Accepts the next connection and waits for its first bytes (the
    // client's hello).
    void awaitHello() {
        pollfd listening{fd_, POLLIN, 0};
        if (::poll(&listening, 1, 10000) != 1) {
            std::_Exit(kSetUpFailed);
        }
        const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        pollfd hello{peer, POLLIN, 0};
        if (peer < 0 || ::poll(&hello, 1, 10000) != 1) {
            std::_Exit(kSetUpFailed);
        }
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A TLS WebSocket server on a thread of its own for two connections: it
// sends one message on the first and one on the second, each when told to,
// then holds them without reading, so that it does nothing while the process
// exits.
class QuietServer {
  public:
    explicit QuietServer(const TestCertificates& certificates) {
        std::promise<std::uint16_t> port;
        auto listening = port.get_future();
        std::thread([&certificates, &port, first = first_, second = second_] {
            using Stream = websocket::stream<asio::ssl::stream<tcp::socket>>;
            asio::io_context io;
            asio::ssl::context tls(asio::ssl::context::tls_server);
            tls.use_certificate_chain_file(certificates.valid().certificateFile);
            tls.use_private_key_file(certificates.valid().keyFile, asio::ssl::context::pem);
            tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            port.set_value(acceptor.local_endpoint().port());
            std::vector<std::unique_ptr<Stream>> held;
            for (int i = 0; i < 2; ++i) {
                auto ws = std::make_unique<Stream>(acceptor.accept(), tls);
                ws->next_layer().handshake(asio::ssl::stream_base::server);
                ws->accept();
                ws->binary(true);
                held.push_back(std::move(ws));
            }
            first->get_future().wait();
            held[0]->write(asio::buffer(std::string("OPN")));
            second->get_future().wait();
            held[1]->write(asio::buffer(std::string("OPN")));
            std::promise<void>().get_future().wait();  // holds until the process ends
        }).detach();
        port_ = listening.get();
    }

    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/exit"; }
    void sendFirst() { first_->set_value(); }
    void sendSecond() { second_->set_value(); }

  private:
    std::shared_ptr<std::promise<void>> first_ = std::make_shared<std::promise<void>>();
    std::shared_ptr<std::promise<void>> second_ = std::make_shared<std::promise<void>>();
    std::uint16_t port_ = 0;
};

// The request's thread and the link's worker are both inside their TLS
// handshakes when the host exits.
void exitDuringHandshakes() {
    std::atexit(checkAfterTheKitsExitHandler);
    SilentListener listener;
    HttpClient::Request request;
    request.method = "POST";
    request.url = listener.url("https");
    HttpClient::shared()->send(request, [](const auto&, const auto&) {});
    listener.awaitHello();
    auto link = WebSocketClient::create(listener.url("wss"), {});
    listener.awaitHello();
    exitNow();
}

// Two open links: the host exits from the message handler of one, while the
// other one's message waits in the main queue.
void exitWhileWorkersWaitForTheMainQueue() {
    std::atexit(checkAfterTheKitsExitHandler);
    static const TestCertificates certificates;
    TlsSettings::setExtraCaFile(certificates.caFile());
    static QuietServer server(certificates);
    static int opened = 0;
    WebSocketClient::Handlers handlers;
    handlers.onOpen = [] { ++opened; };
    handlers.onMessage = [](const Bytes&, bool) {
        // The other link, idle since its open, has its message queued once
        // the main loop's descriptor says that work was posted.
        server.sendSecond();
        pollfd posted{RunLoop::main().wakeFd(), POLLIN, 0};
        if (::poll(&posted, 1, 10000) != 1) {
            std::_Exit(kSetUpFailed);
        }
        exitNow();
    };
    auto first = WebSocketClient::create(server.url(), handlers);
    auto second = WebSocketClient::create(server.url(), handlers);
    if (!RunLoop::main().runUntil([] { return opened == 2; }, 10s)) {
        std::_Exit(kSetUpFailed);
    }
    server.sendFirst();
    RunLoop::main().runUntil([] { return false; }, 10s);
    std::_Exit(kSetUpFailed);
}

// The host's first use of the kit sets its CA file (which starts the TLS
// set-up, OpenSSL's own included, in the background), and it exits at once.
void exitRightAfterTheTlsSettings() {
    std::atexit(checkAfterTheKitsExitHandler);
    TlsSettings::setExtraCaFile("/nonexistent/ca.pem");
    exitNow();
}

TEST(NetworkExitDeathTest, TheTlsSetUpInTheBackgroundEndsBeforeOpenSslCleansUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitRightAfterTheTlsSettings(), ::testing::ExitedWithCode(0), "");
}

TEST(NetworkExitDeathTest, WorkInTheTlsHandshakeEndsBeforeOpenSslCleansUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitDuringHandshakes(), ::testing::ExitedWithCode(0), "");
}

TEST(NetworkExitDeathTest, WorkersWaitingForTheMainQueueEndBeforeOpenSslCleansUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileWorkersWaitForTheMainQueue(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
