#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "morvane/platform/net/NetworkUrl.h"

namespace morvane::platform {

// The opening steps that the WebSocket and HTTPS clients share for one
// connection: resolve the URL's host, connect to the first address that
// answers, and run the TLS client handshake. Internal to the network
// clients.
//
// An address (an IP literal) is connected to as it is, without a lookup. A
// name is looked up by a resolver made on resolverContext(): the lookups of
// every connection share Asio's lookup thread and one thread that hands the
// results back to each connection's own context, both started at the first
// lookup and kept, rather than a lookup thread started per connection.
class TlsConnect {
  public:
    // A TCP socket bound to its io_context's own executor type: every
    // operation on it dispatches without the type-erased executor's copies.
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                    boost::asio::io_context::executor_type>;
    using Stream = boost::asio::ssl::stream<Socket>;

    // The context to make the resolver of start() on. Never destroyed.
    static boost::asio::io_context& resolverContext();

    struct Steps {
        // Whether the connection is still wanted; asked as each step
        // completes. When it is not, the steps end without a word.
        std::function<bool()> wanted;
        // Called once the TCP connection stands, before the handshake; may
        // be empty.
        std::function<void(Stream&)> connected;
        // The end: none once the handshake is done, else the failure ("cannot
        // resolve example.com: …", "cannot connect to example.com:443: …",
        // "TLS handshake failed: …"). It names the host and port alone,
        // never the request target.
        std::function<void(const std::optional<std::string>& failure)> done;
    };

    // Starts the steps on `stream`, whose SSL object is already prepared for
    // `url`; every step completes on the stream's executor. `resolver` (made
    // on resolverContext()), `stream` and `url` must outlive the steps; the
    // callbacks are kept until the last step has completed.
    static void start(boost::asio::ip::tcp::resolver& resolver, Stream& stream,
                      const NetworkUrl& url, Steps steps);
};

}  // namespace morvane::platform
