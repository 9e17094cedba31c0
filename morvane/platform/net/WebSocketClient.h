#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/core/Error.h"

namespace morvane::platform {

// One client connection (RFC 6455) to a "wss" URL.
//
// - Connecting starts when the client is created: TCP, TLS (chain and host
//   name verified, SNI, TLS 1.2 at least) and the opening handshake, with no
//   subprotocol and no extension.
// - Text and binary messages sent before the handshake completes are queued
//   and go out in order once it has; messages sent after the connection
//   closed, or after close() was called, are dropped without an error.
// - open, close, end and message events are delivered on the main queue, in
//   order. While the connection is open and nothing but its read is in
//   flight, the main run loop watches the socket and reads, decrypts and
//   decodes the server's frames itself, calling the message handler
//   directly; a message handler's sends, and the other sends made on the
//   main thread, start out from that thread at once (the main loop's
//   passes write the rest, or the worker once the socket is full); sends
//   from other threads make the worker take the connection back for them
//   (or, while the main loop reads, follow in its next pass). While a
//   write, the closing handshake or the opening is in flight, the worker
//   reads, hands each message to the main queue and waits until its handler
//   has returned. The error event is delivered on the connection's own
//   worker thread, which the handler may block (other connections go on
//   meanwhile); a link that drops while the main loop reads (or does not
//   run) is reported there as well.
// - A connect failure, a stream error, or an opening handshake not complete
//   within `openTimeout` is an error whose description contains "Network";
//   a handshake answered with another status than 101 is an error whose
//   description does not. A connection that ends without a closing
//   handshake while open is a close with code 1006 (after the error event
//   when a transport error caused it); a protocol error in the server's
//   frames a close with 1002; an invalid text payload a close with 1007.
// - A message larger than `maxMessageSize` ends the connection (close 1009).
// - A quiet server is asked whether it is still there: a ping goes out by
//   the time half of `idleTimeout` has passed with nothing at all from the
//   server (no message, no control frame), and when the next half passes
//   with nothing either, a pong included, the link counts as lost: the error
//   event, whose description contains "Network" and says that no answer to a
//   ping came within the bound, then a close with code 1006, not clean, and
//   the end event, as for a dropped link. So a link that hears nothing for
//   `idleTimeout` is lost by then at the latest, and a server that answers
//   each ping within half of it keeps the link open however long it says
//   nothing else. The bound holds while the worker reads, while the main
//   loop reads (also when it does not run: the worker then takes the
//   connection back to ping) and while a write is in flight (a server that
//   takes nothing in answers no ping). Once close() has sent its close
//   frame, `requestTimeout` bounds the wait instead.
// - Once close() has sent its close frame, the connection ends with a close
//   event of that code and reason (not clean when the server did not answer
//   within `requestTimeout` or dropped the link), never with an error.
//
// The connection keeps itself alive while its I/O runs; destroying the last
// reference to it does not close it.
class WebSocketClient {
  public:
    struct Options {
        // How long the server has to answer the closing handshake.
        std::chrono::milliseconds requestTimeout{60000};
        std::chrono::milliseconds openTimeout{30000};
        std::size_t maxMessageSize = 4 * 1024 * 1024;
        // How long an open link may hear nothing from the server before it
        // counts as lost; a ping goes out by half of it. Zero: no bound and
        // no ping.
        std::chrono::milliseconds idleTimeout{30000};
    };

    struct Handlers {
        std::function<void()> onOpen;
        std::function<void(int code, const std::string& reason, bool clean)> onClose;
        std::function<void(int code, const std::string& reason, bool clean,
                           const std::optional<Error>& error)>
            onEnd;
        std::function<void(const Error& error)> onError;
        std::function<void(const Bytes& payload, bool binary)> onMessage;
    };

    using Factory = std::function<std::shared_ptr<WebSocketClient>(
        const std::string& url, Handlers handlers, const Options& options)>;

    virtual ~WebSocketClient() = default;

    // Creates a connection through the installed factory (the TLS client
    // unless a test installed a fake).
    static std::shared_ptr<WebSocketClient> create(const std::string& url, Handlers handlers,
                                                   const Options& options);
    // The same with the default Options.
    static std::shared_ptr<WebSocketClient> create(const std::string& url, Handlers handlers);
    // Tests: replaces the factory; an empty factory restores the TLS client.
    static void setFactory(Factory factory);

    // Has no effect on a connection that is connecting or open.
    virtual void open() = 0;
    virtual void sendText(const std::string& text) = 0;
    virtual void sendBinary(const Bytes& bytes) = 0;
    // Starts the closing handshake with `code` and `reason`; the close event
    // follows.
    virtual void close(int code, const std::string& reason) = 0;
};

}  // namespace morvane::platform
