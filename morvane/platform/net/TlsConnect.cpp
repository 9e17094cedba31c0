#include "morvane/platform/net/TlsConnect.h"

#include <pthread.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "morvane/platform/net/TlsContext.h"

namespace morvane::platform {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The context of every connection's resolver, and the thread that runs it
// once the first lookup begins. Never destroyed: lookups may still complete
// while the process exits.
struct Lookups {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> keep{context.get_executor()};
    std::once_flag running;
};

Lookups& lookups() {
    static auto* const instance = new Lookups;
    return *instance;
}

void runLookups() {
    Lookups& l = lookups();
    std::call_once(l.running, [&l] {
        std::thread([&l] {
            pthread_setname_np(pthread_self(), "morvane-resolve");
            l.context.run();
        }).detach();
    });
}

// The host and port a failure names: never the target, whose query may
// carry a key. An IPv6 literal in brackets, as in a URL.
std::string hostAndPort(const NetworkUrl& url) {
    const bool ipv6 = url.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + url.host + "]" : url.host) + ":" + url.port;
}

}  // namespace

asio::io_context& TlsConnect::resolverContext() {
    return lookups().context;
}

void TlsConnect::start(tcp::resolver& resolver, Stream& stream, const NetworkUrl& url,
                       Steps steps) {
    auto shared = std::make_shared<const Steps>(std::move(steps));
    const auto handshakeDone = [shared, &stream](const error_code& ec) {
        if (!shared->wanted()) {
            return;
        }
        if (ec) {
            shared->done("TLS handshake failed: " +
                         TlsContext::describeFailure(stream.native_handle(), ec));
            return;
        }
        shared->done(std::nullopt);
    };
    const auto connected = [shared, &stream, &url, handshakeDone](const error_code& ec,
                                                                  const tcp::endpoint&) {
        if (!shared->wanted()) {
            return;
        }
        if (ec) {
            shared->done("cannot connect to " + hostAndPort(url) + ": " + ec.message());
            return;
        }
        if (shared->connected) {
            shared->connected(stream);
        }
        stream.async_handshake(ssl::stream_base::client, handshakeDone);
    };
    if (url.hostIsIp) {
        error_code ec;
        const auto address = asio::ip::make_address(url.host, ec);
        if (!ec) {
            const auto port =
                static_cast<unsigned short>(std::strtoul(url.port.c_str(), nullptr, 10));
            asio::async_connect(stream.next_layer(), std::array{tcp::endpoint(address, port)},
                                connected);
            return;
        }
    }
    runLookups();
    // The lookup completes on the shared context; its result is handed to
    // the stream's own context, whose run() it keeps going until then.
    resolver.async_resolve(
        url.host, url.port,
        asio::bind_executor(
            stream.get_executor(), [shared, &stream, &url, connected](
                                       const error_code& ec, tcp::resolver::results_type results) {
                if (!shared->wanted()) {
                    return;
                }
                if (ec) {
                    shared->done("cannot resolve " + url.host + ": " + ec.message());
                    return;
                }
                asio::async_connect(stream.next_layer(), results, connected);
            }));
}

}  // namespace morvane::platform
