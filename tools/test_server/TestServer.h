#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/platform/core/Bytes.h"

namespace morvane::tools {

// A local TLS server for tests and the demo host, on 127.0.0.1 with a port
// chosen by the system. One port serves both:
// - WebSocket upgrades (the payment server's session), each an accepted
//   Connection that records what the client sends and acts on cue;
// - plain HTTPS requests (the confirm/revert service, the REST API), recorded
//   and answered by route, by the receipt resource, or with scripted replies;
// - the log collector's uploads on any WebSocket connection, acknowledged on
//   cue.
// Its certificate is made at start-up; `caFile()` is the CA a client must
// trust (TlsSettings::setExtraCaFile).
//
// Every wait takes a real-time timeout: a guard for tests, not a delay.
class TestServer {
  public:
    enum class Certificate {
        Valid,           // "localhost" and 127.0.0.1, signed by the test CA
        WrongHost,       // another host name, signed by the test CA
        CommonNameOnly,  // "localhost" in the subject's CN alone, signed by the test CA
        UnknownCa,       // "localhost" and 127.0.0.1, signed by an untrusted CA
    };

    // How the server answers a WebSocket upgrade request.
    struct Handshake {
        std::chrono::milliseconds delay{0};  // wait this long, then accept
        bool hold = false;                   // never answer
        int refuseStatus = 0;                // answer with this status (0: accept with 101)
    };

    struct Options {
        Certificate certificate = Certificate::Valid;
        Handshake handshake;
    };

    struct Message {
        bool binary = false;
        Bytes bytes;
        std::string text() const { return toString(bytes); }
        friend bool operator==(const Message&, const Message&) = default;
    };

    struct HttpRequest {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // The first header of that name (without regard to case), if any.
        std::optional<std::string> header(const std::string& name) const;
        // The target before "?", as sent.
        std::string path() const;
        // The target's query pairs and the body's form fields, decoded as
        // application/x-www-form-urlencoded ("+" is a blank).
        std::vector<std::pair<std::string, std::string>> query() const;
        std::vector<std::pair<std::string, std::string>> formFields() const;
    };

    struct HttpReply {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    // An upload to the log collector: "LOG", the size field, "||", the text.
    struct LogUpload {
        std::string sizeField;
        std::string text;
    };
    // The upload a text message carries, when it is well formed (the size
    // field at least four digits and equal to the text's characters plus 3).
    static std::optional<LogUpload> parseLogUpload(const Message& message);
    // "LOG0" as the log collector acknowledges an upload: a binary message.
    static Message logAcknowledgement();

    struct Core;
    struct Session;

    // One WebSocket connection the server accepted.
    class Connection {
      public:
        explicit Connection(std::shared_ptr<Session> session);

        // The request target of the upgrade request ("/ios/...").
        std::string path() const;
        // The upgrade request as it came in.
        HttpRequest upgradeRequest() const;
        std::vector<Message> messages() const;
        // True once at least `count` messages have arrived.
        bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const;
        // The client's pings that have come in; each is answered with a pong
        // while the server reads (stopReading() ends the answers too).
        std::size_t pings() const;
        // The code of the client's close frame (1005 when it carried none),
        // once the closing handshake has come in.
        std::optional<int> waitForClose(std::chrono::milliseconds timeout) const;
        // True once the connection is over: closed, dropped or broken.
        bool waitForEnd(std::chrono::milliseconds timeout) const;

        // Queued behind each other, one write at a time.
        void sendBinary(const Bytes& bytes);
        void sendText(const std::string& text);
        // Bytes written as they are to the TLS stream (a malformed frame).
        void sendRaw(const Bytes& bytes);
        // Starts the closing handshake once the queued messages are out.
        void closeWith(int code, const std::string& reason = "");
        // Drops the TCP link at once, without a close frame: an RST.
        void drop();
        // Reads no further message after the one now awaited, so that a
        // close frame from the client goes unanswered.
        void stopReading();

      private:
        std::shared_ptr<Session> session_;
    };

    TestServer();
    explicit TestServer(Options options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const;
    // The test CA's PEM file.
    std::string caFile() const;
    // "127.0.0.1:<port>", as the kit's host settings take it.
    std::string hostAndPort() const;
    // "wss://<host>:<port><path>" and "https://<host>:<port><path>".
    std::string wssUrl(const std::string& path, const std::string& host = "127.0.0.1") const;
    std::string httpsUrl(const std::string& path, const std::string& host = "127.0.0.1") const;

    // Applies to upgrade requests that arrive from now on.
    void setHandshake(const Handshake& handshake);
    // The next accepted WebSocket connection, in order of acceptance; null
    // when none was accepted within `timeout`.
    std::shared_ptr<Connection> nextConnection(std::chrono::milliseconds timeout);
    // Upgrade requests that reached the server (after TLS), accepted or not.
    std::size_t upgradeRequests() const;
    // TLS handshakes that completed, for WebSocket and HTTPS alike.
    std::size_t tlsSessions() const;
    // Of those, the handshakes that resumed an earlier session.
    std::size_t resumedTlsSessions() const;

    std::vector<HttpRequest> httpRequests() const;
    bool waitForHttpRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Called on the server's thread each time an HTTPS request has been
    // recorded, without the server's lock (an empty function: nothing). The
    // demo host wakes its run loop with it.
    void setHttpObserver(std::function<void()> observer);
    // Replies for the next requests, in order; once they are used up every
    // request gets 200 with an empty body.
    void scriptHttpReplies(std::vector<HttpReply> replies);
    void scriptHttpStatuses(const std::vector<int>& statuses);
    // While set, requests are recorded and never answered.
    void hangHttp(bool hang = true);

    // Scripted REST answers: every request with this method and path (the
    // target before "?", as sent) gets `reply`, ahead of the ordered script.
    void routeHttp(const std::string& method, const std::string& path, HttpReply reply);
    // A receipt of the REST API, at /v1/marketplaces/<marketplaceId>/
    // receipts/<receiptId> (each id percent-decoded from its one segment):
    // GET answers 200 with {"original_receipt": originalReceipt}; POST to
    // .../emails and .../texts answers `sendStatus`. Once a receipt is
    // added, requests of that form for another receipt get 404.
    void addReceipt(const std::string& marketplaceId, const std::string& receiptId,
                    nlohmann::json originalReceipt, int sendStatus = 201);

    // The log collector: from now on every WebSocket connection answers each
    // well-formed upload it receives (parseLogUpload) with `answer`; none:
    // uploads are recorded and never answered.
    void setLogAnswer(std::optional<Message> answer);

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace morvane::tools
