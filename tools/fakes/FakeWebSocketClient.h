#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/net/WebSocketClient.h"

namespace morvane::tools {

// A scripted stand-in for the TLS WebSocket client, for tests of the code
// above it. It records what is sent and lets the test play the server:
// open, message, close and end events go to the main queue (as the real
// client delivers them; pump RunLoop::main() to run them), the error event
// runs synchronously on the thread that calls deliverError or drop (call it
// from a thread of your own to stand in for the client's worker).
//
// Like the real client it drops sends after close() or after the link
// closed, and it answers close() with a clean close event carrying the same
// code and reason, unless `setAnswersClose(false)`.
class FakeWebSocketClient : public platform::WebSocketClient,
                            public std::enable_shared_from_this<FakeWebSocketClient> {
  public:
    struct Sent {
        bool binary = true;
        Bytes bytes;
        std::string text() const { return toString(bytes); }
    };

    struct CloseRequest {
        int code = 0;
        std::string reason;
    };

    FakeWebSocketClient(std::string url, Handlers handlers, Options options);

    // WebSocketClient
    void open() override;
    void sendText(const std::string& text) override;
    void sendBinary(const Bytes& bytes) override;
    void close(int code, const std::string& reason) override;

    const std::string& url() const { return url_; }
    const Options& options() const { return options_; }
    std::vector<Sent> sent() const;
    // True once at least `count` messages were sent (real-time guard).
    bool waitForSent(std::size_t count, std::chrono::milliseconds timeout) const;
    // True once `count` messages were sent or the kit asked to close.
    bool waitForSentOrClose(std::size_t count, std::chrono::milliseconds timeout) const;
    std::optional<CloseRequest> closeRequest() const;
    int openCalls() const;
    bool isClosed() const;

    // Playing the server.
    void deliverOpen();
    void deliverMessage(const Bytes& payload, bool binary = true);
    // A server message: the UTF-8 bytes of `text` as one binary message.
    void deliverServerText(const std::string& text);
    // close(code, reason, clean) and then end on the main queue; later sends
    // are dropped.
    void deliverClose(int code, const std::string& reason = "", bool clean = true);
    // onError with `error`, now, on the calling thread.
    void deliverError(const platform::Error& error);
    // The end event alone, on the main queue: how a connection that never
    // opened (a refused handshake, a failed connect) ends after its error.
    // Later sends are dropped.
    void deliverEnd(const std::optional<platform::Error>& error = std::nullopt);
    // What a dropped link gives: an error whose text contains "Network" on
    // the calling thread, then close 1006 (not clean) on the main queue.
    void drop();
    void setAnswersClose(bool answers);
    // Called with each message the kit sends, on the sending thread, before
    // it is recorded (none: nobody). Set it before the kit sends.
    void setSendObserver(std::function<void(const Sent&)> observer);

    // The errors the real client reports.
    static platform::Error networkError(const std::string& text = "Connection reset by peer");
    static platform::Error handshakeRefused(int status);

  private:
    void post(std::function<void(const Handlers&)> event);
    void record(Sent sent);

    const std::string url_;
    const Handlers handlers_;
    const Options options_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Sent> sent_;
    std::optional<CloseRequest> closeRequest_;
    int openCalls_ = 0;
    bool closed_ = false;
    bool answersClose_ = true;
    std::function<void(const Sent&)> sendObserver_;
};

// Installs itself as the WebSocketClient factory for its lifetime and keeps
// every FakeWebSocketClient created meanwhile, in order of creation.
class FakeWebSocketFactory {
  public:
    FakeWebSocketFactory();
    ~FakeWebSocketFactory();
    FakeWebSocketFactory(const FakeWebSocketFactory&) = delete;
    FakeWebSocketFactory& operator=(const FakeWebSocketFactory&) = delete;

    std::vector<std::shared_ptr<FakeWebSocketClient>> clients() const;
    std::shared_ptr<FakeWebSocketClient> last() const;
    std::size_t count() const;
    // True once at least `count` clients were created (real-time guard).
    bool waitForClients(std::size_t count, std::chrono::milliseconds timeout) const;
    // Called with each client as it is made, on the thread that makes it,
    // before the kit has it (none: nobody): plays a link that fails at once.
    // Set it before the kit connects.
    void setCreationObserver(
        std::function<void(const std::shared_ptr<FakeWebSocketClient>&)> observer);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace morvane::tools
