#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "morvane/platform/core/Bytes.h"

namespace morvane {

namespace platform {
class WebSocketClient;
}

class WebsocketObserverProtocol;
class WebsocketTimeoutProtocol;

// One WebSocket link to one URL: creates the client connection, hands its
// events to two observers and sends text and binary messages. Knows nothing
// of the messages themselves.
//
// Events: open, close, end and message on the main thread; error on the
// connection's worker thread. Only binary messages of valid UTF-8 reach the
// message observer; an error whose description contains "Network" calls
// retryConnection(), a close with code 1006 connectionError(), and the end
// of the connection, whatever ended it, linkEnded() with the link's serial
// (hasEnded() is true from then on).
//
// The observers are held weakly. The event handlers hold neither the link
// nor the observers strongly, and the connection keeps itself alive while
// its I/O runs, so a dropped link still reports its close to a live
// observer and a finished session is freed with its owner.
//
// Send lines carry the message's code and length (LogMask), never its
// content; card-data answers log the fixed words alone.
class WebsocketComm {
  public:
    // How a send shows on its log line.
    enum class Content {
        Message,   // an opening message: its code and length
        Reply,     // a reply to the server: its status byte and length
        CardData,  // a card-data answer: the fixed words alone
    };

    // Logs "Starting websocket" and creates the connection, which starts
    // connecting at once.
    static std::shared_ptr<WebsocketComm> create(
        const std::string& url, std::weak_ptr<WebsocketObserverProtocol> observer,
        std::weak_ptr<WebsocketTimeoutProtocol> observerTimeout);
    ~WebsocketComm();
    WebsocketComm(const WebsocketComm&) = delete;
    WebsocketComm& operator=(const WebsocketComm&) = delete;

    const std::shared_ptr<platform::WebSocketClient>& websocket() const { return websocket_; }
    // Tells this link from every other link of the process (linkEnded).
    std::uint64_t serial() const { return serial_; }
    // True once the connection has ended (its end event has come, before
    // linkEnded is told). Any thread.
    bool hasEnded() const;

    // The client's open(): no effect on a connection connecting or open.
    void open();
    void close(int code, const std::string& reason);

    // One text message ("Websocket sent string: ").
    void sendString(const std::string& text, Content content = Content::Message);
    // The text's UTF-8 bytes as one binary message
    // ("Websocket sent bytes in string format: ").
    void sendBytesAsString(const std::string& text);
    // One binary message ("Websocket sent bytes: ").
    void sendBytes(const Bytes& bytes, Content content = Content::Message);

  private:
    struct Observers;
    WebsocketComm() = default;
    void setupEvents(const std::string& url);
    // Tells the timeout observer of a message sent.
    void sent(Content content);

    std::shared_ptr<Observers> observers_;
    std::shared_ptr<platform::WebSocketClient> websocket_;
    std::uint64_t serial_ = 0;
};

}  // namespace morvane
