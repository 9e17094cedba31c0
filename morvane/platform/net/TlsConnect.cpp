#include "morvane/platform/net/TlsConnect.h"

#include <boost/asio/connect.hpp>

#include <memory>
#include <utility>

#include "morvane/platform/net/TlsContext.h"

namespace morvane::platform {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

}  // namespace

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
    const auto connected = [shared, &stream, handshakeDone](const error_code& ec,
                                                            const tcp::endpoint&) {
        if (!shared->wanted()) {
            return;
        }
        if (ec) {
            shared->done("cannot connect: " + ec.message());
            return;
        }
        if (shared->connected) {
            shared->connected(stream);
        }
        stream.async_handshake(ssl::stream_base::client, handshakeDone);
    };
    resolver.async_resolve(url.host, url.port,
                           [shared, &stream, &url, connected](const error_code& ec,
                                                              tcp::resolver::results_type results) {
                               if (!shared->wanted()) {
                                   return;
                               }
                               if (ec) {
                                   shared->done("cannot resolve " + url.host + ": " + ec.message());
                                   return;
                               }
                               asio::async_connect(stream.next_layer(), results, connected);
                           });
}

}  // namespace morvane::platform
