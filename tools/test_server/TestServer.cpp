/*
 * Runs a TLS server on one background io thread, while tests drive it and inspect it from their
 * own threads. An accepted socket becomes a Session, which does the TLS handshake and reads an
 * HTTP request; an upgrade request leads to the WebSocket message loop, another request is
 * answered and, with keep-alive, followed by the next read. State is split in two: the sockets,
 * queues and flags belong to the io thread, while recorded data and settings sit under Core's
 * mutex. Session::record() changes the recorded data and wakes the waiting tests, and Connection's
 * actions are posted to the io thread. The constructor starts the thread as its last step, and the
 * destructor closes the sockets and joins it.
 */
#include "test_server/TestServer.h"

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "morvane/platform/text/Text.h"
#include "morvane/support/Url.h"
#include "test_server/TestCertificates.h"

namespace morvane::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// 1 MiB, or 1,048,576 bytes. A request with a larger body fails in the read, so the connection
// ends with the request neither recorded nor answered.
constexpr std::uint64_t kMaxRequestBody = 1024 * 1024;

// The sizes are compared first because this form of std::equal reads as many characters from `b`
// as `a` has. The casts matter since std::tolower is undefined for a negative char.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A form component: "+" is a blank, then the "%XX" escapes.
std::string formComponent(std::string text) {
    // This must come before the escapes are decoded, or an escaped plus would turn into a blank:
    // "a+b%2Bc" gives "a b+c".
    std::replace(text.begin(), text.end(), '+', ' ');
    return Url::decodePercentEscapes(text);
}

// Splits at "&" first and decodes afterwards, so an escaped "&" or "=" stays part of its name or
// value. Order and duplicates are kept, and empty pieces are skipped: "a=1&&b&c=x=y" gives (a, 1),
// (b, empty) and (c, "x=y").
std::vector<std::pair<std::string, std::string>> formDecoded(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('&', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string pair = text.substr(start, end - start);
        const auto equals = pair.find('=');
        if (!pair.empty()) {
            // Without a "=", `equals` is npos and substr takes the whole piece as the name.
            pairs.emplace_back(formComponent(pair.substr(0, equals)),
                               equals == std::string::npos
                                   ? std::string()
                                   : formComponent(pair.substr(equals + 1)));
        }
        // After the last piece `end` is the text's size, so `start` passes it and the loop stops.
        start = end + 1;
    }
    return pairs;
}

// The path's segments after the leading "/", each percent-decoded.
std::vector<std::string> decodedSegments(const std::string& path) {
    std::vector<std::string> segments;
    // A path without the leading "/" is split from its first character.
    std::size_t start = path.empty() || path[0] != '/' ? 0 : 1;
    for (;;) {
        const auto slash = path.find('/', start);
        // Decoding follows the split, so "r%2F1" stays one segment and becomes "r/1". For the last
        // segment `slash` is npos; the difference is then a huge length, which substr cuts to the
        // rest of the path. A trailing "/" yields a last, empty segment.
        segments.push_back(Url::decodePercentEscapes(path.substr(start, slash - start)));
        if (slash == std::string::npos) {
            return segments;
        }
        start = slash + 1;
    }
}

// A fixed reply for one exact method and path. The path is compared as sent, without decoding.
struct Route {
    std::string method;
    std::string path;
    TestServer::HttpReply reply;
};

// The ids are held in plain form, because served() compares them with segments that are already
// percent-decoded.
struct ReceiptEntry {
    std::string marketplaceId;
    std::string receiptId;
    nlohmann::json originalReceipt;
    int sendStatus = 201;
};

}  // namespace

// The server's shared state. Fields under `mutex` are read by tests; the
// others belong to the io thread.
struct TestServer::Core : std::enable_shared_from_this<TestServer::Core> {
    TestCertificates certificates;
    // Declared before the acceptor, which is built on it and must be destroyed before it.
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    // Mutable, like the condition variable, so that the const getters and waits can lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Handshake handshake;
    // WebSocket sessions that no test has taken yet, oldest first. These are owning pointers, and
    // a session owns the core in turn; stop() breaks that cycle.
    std::deque<std::shared_ptr<Session>> accepted;
    std::size_t upgrades = 0;
    std::size_t tlsSessions = 0;
    std::size_t resumedTlsSessions = 0;
    std::vector<HttpRequest> httpRequests;
    std::function<void()> httpObserver;
    // Replies still to be given, next one at the front. A request that is routed, served as a
    // receipt or left hanging takes none.
    std::deque<HttpReply> script;
    bool hang = false;
    std::vector<Route> routes;
    std::vector<ReceiptEntry> receipts;
    std::optional<Message> logAnswer;

    // The reply of the routes or the receipt resource, if either serves
    // `request`. Called with `mutex` held.
    std::optional<HttpReply> served(const HttpRequest& request) const;

    // Weak, so that this list does not keep a finished session alive; stop() skips the expired
    // ones.
    std::vector<std::weak_ptr<Session>> sessions;  // io thread
    // Checked when an accept completes, since a connection may have been accepted just before
    // stop() closed the acceptor.
    bool stopping = false;                         // io thread

    void acceptNext();
    void stop();
};

// One TCP connection: TLS, then either a WebSocket session or HTTPS requests.
// Everything but the fields under the core's mutex runs on the io thread.
struct TestServer::Session : std::enable_shared_from_this<TestServer::Session> {
    // Binary, Text and Close go through the WebSocket layer; Raw goes to the TLS stream below it,
    // without a frame.
    enum class Kind { Binary, Text, Raw, Close };
    struct Outgoing {
        Kind kind;
        std::string data;
        int code = 0;
    };

    // Members are initialised in the order of their declaration, so `core` is already set when
    // `ws` and `timer` use it. By then `owner` has been moved from.
    Session(std::shared_ptr<Core> owner, tcp::socket socket)
        : core(std::move(owner)), ws(std::move(socket), core->tls), timer(core->io) {}

    std::shared_ptr<Core> core;  // first: the io_context outlives the socket
    websocket::stream<ssl::stream<tcp::socket>> ws;
    asio::steady_timer timer;
    // May hold bytes read past the end of a request, so it is kept between reads: an HTTP request
    // that arrives early is parsed from here.
    beast::flat_buffer buffer;
    // A Beast parser handles a single message, so readRequest() builds a new one for each request.
    std::optional<http::request_parser<http::string_body>> parser;
    http::request<http::string_body> request;
    // A member because the asynchronous write refers to it until its handler runs.
    std::optional<http::response<http::string_body>> response;
    std::array<char, 512> scratch{};
    std::deque<Outgoing> queue;
    // The message being written. The write refers to these bytes without copying them, so they
    // must stay in place until it completes.
    Outgoing current{Kind::Raw, {}, 0};
    // True from the start of a queued write until its handler runs; Beast does not allow two such
    // writes at once on one stream.
    bool writing = false;
    // True from the completed upgrade until end(); writeNext() sends nothing outside that span.
    bool open = false;
    bool reading = true;

    // Under the core's mutex.
    std::string path;
    HttpRequest upgradeRequest;
    std::vector<Message> messages;
    std::size_t pings = 0;
    std::optional<int> closeCode;
    bool ended = false;

    // Runs `fn` with the core's mutex held and then wakes the waiting tests, so a change to a
    // field they wait for belongs in here. The mutex is not recursive: `fn` must not call anything
    // that locks it again. The notification comes after the unlock, so that a woken thread does
    // not run straight into a held lock.
    template <typename Fn>
    void record(Fn&& fn) {
        {
            std::lock_guard lock(core->mutex);
            fn();
        }
        core->changed.notify_all();
    }

    // May run more than once for a session: closing the socket makes the pending operations
    // complete with an error, and their handlers call it again. Repeating these steps changes
    // nothing more. Errors from the close are ignored because the link is finished either way.
    void end() {
        error_code ignored;
        timer.cancel();
        beast::get_lowest_layer(ws).close(ignored);
        open = false;
        record([&] { ended = true; });
    }

    // Joins the core's list before the handshake, so that stop() can also close a session that is
    // still in it. The `self` held by the pending handler is what keeps the session alive; once no
    // operation is pending and no one else owns it, it is destroyed.
    void start() {
        core->sessions.push_back(weak_from_this());
        ws.next_layer().async_handshake(
            ssl::stream_base::server, [self = shared_from_this()](const error_code& ec) {
                if (ec) {
                    self->end();
                    return;
                }
                const bool resumed = SSL_session_reused(self->ws.next_layer().native_handle()) == 1;
                self->record([&] {
                    ++self->core->tlsSessions;
                    if (resumed) {
                        ++self->core->resumedTlsSessions;
                    }
                });
                self->readRequest();
            });
    }

    void readRequest() {
        parser.emplace();
        // Must be set before the read starts, as the parser checks it while the body comes in.
        parser->body_limit(kMaxRequestBody);
        http::async_read(ws.next_layer(), buffer, *parser,
                         [self = shared_from_this()](const error_code& ec, std::size_t) {
                             // This is also the ordinary end of a kept-alive connection, when the
                             // client closes it instead of sending another request.
                             if (ec) {
                                 self->end();
                                 return;
                             }
                             self->request = self->parser->release();
                             if (websocket::is_upgrade(self->request)) {
                                 self->upgrade();
                             } else {
                                 self->answerHttp();
                             }
                         });
    }

    // Waits for the client to give up: the end of a held request.
    void awaitClientEnd() {
        // Whatever arrives is read into `scratch` and thrown away. The read is needed to notice
        // that the client has closed: without a pending operation no handler would run, and
        // `ended` would stay false.
        ws.next_layer().async_read_some(
            asio::buffer(scratch), [self = shared_from_this()](const error_code& ec, std::size_t) {
                if (ec) {
                    self->end();
                } else {
                    self->awaitClientEnd();
                }
            });
    }

    // --- WebSocket ------------------------------------------------------------

    void upgrade() {
        // A copy taken under the lock, so that a setHandshake() call during the delay does not
        // affect this request.
        Handshake behaviour;
        record([&] {
            ++core->upgrades;
            path = std::string(request.target());
            upgradeRequest = recordedRequest();
            behaviour = core->handshake;
        });
        // The settings are tried in this order: hold, then refusal, then delay. With `hold` set
        // and a refuseStatus of 503 the client gets no answer, and with a 503 and a delay the
        // refusal goes out at once.
        if (behaviour.hold) {
            awaitClientEnd();
            return;
        }
        if (behaviour.refuseStatus != 0) {
            refuse(behaviour.refuseStatus);
            return;
        }
        if (behaviour.delay.count() > 0) {
            timer.expires_after(behaviour.delay);
            // The wait ends with an error when end() cancels the timer, for example because the
            // server stops during the delay.
            timer.async_wait([self = shared_from_this()](const error_code& ec) {
                if (ec) {
                    self->end();
                } else {
                    self->accept();
                }
            });
            return;
        }
        accept();
    }

    // Answers with a plain HTTP response instead of the upgrade and then ends the connection,
    // whether or not the write succeeded.
    void refuse(int status) {
        response.emplace(static_cast<http::status>(status), request.version());
        response->set(http::field::connection, "close");
        response->body() = "refused";
        response->prepare_payload();
        http::async_write(
            ws.next_layer(), *response,
            [self = shared_from_this()](const error_code&, std::size_t) { self->end(); });
    }

    void accept() {
        // Sends the 101 answer to the request that was already read from the stream, so Beast does
        // not read one of its own.
        ws.async_accept(request, [self = shared_from_this()](const error_code& ec) {
            if (ec) {
                self->end();
                return;
            }
            self->open = true;
            self->ws.control_callback(
                [raw = self.get()](websocket::frame_type kind, beast::string_view) {
                    if (kind == websocket::frame_type::close) {
                        raw->recordClose();
                    } else if (kind == websocket::frame_type::ping) {
                        raw->record([&] { ++raw->pings; });
                    }
                });
            // This makes the session visible to nextConnection() and wakes it. The reference in
            // `accepted` then counts as an owner until a test takes the session or the server
            // stops.
            self->record([&] { self->core->accepted.push_back(self); });
            self->readMessage();
            self->writeNext();
        });
    }

    // Keeps one read pending. Beast handles control frames as part of a read, so pings and the
    // client's close frame are noticed here too.
    void readMessage() {
        ws.async_read(buffer, [self = shared_from_this()](const error_code& ec, std::size_t) {
            self->messageRead(ec);
        });
    }

    void messageRead(const error_code& ec) {
        if (ec) {
            // This error means that the closing handshake took place. Other errors, such as a
            // reset, leave `closeCode` as it is, so that a test can tell a broken link from a
            // close.
            if (ec == websocket::error::closed) {
                recordClose();
            }
            end();
            return;
        }
        // A flat_buffer keeps its data in one contiguous block, so a single pointer and size cover
        // the whole message.
        const auto data = buffer.cdata();
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        Message message{ws.got_binary(), Bytes(begin, begin + data.size())};
        // Done after the copy, and needed because the next read appends to the buffer: a leftover
        // would become the start of the next message.
        buffer.consume(buffer.size());
        std::optional<Message> answer;
        record([&] {
            // The parse must precede the move below, which empties `message`. The answer is copied
            // under the lock because a test may replace it at any time.
            if (core->logAnswer && parseLogUpload(message)) {
                answer = core->logAnswer;
            }
            messages.push_back(std::move(message));
        });
        if (answer) {
            send({answer->binary ? Kind::Binary : Kind::Text, answer->text()});
        }
        // With `reading` cleared the loop ends here, after the message that was already awaited
        // has been recorded.
        if (reading) {
            readMessage();
        }
    }

    // Can run several times for one close: from the control callback, from the failed read and
    // from the end of closeWith(). The first code is kept. A close frame without a code is stored
    // as 1005, the number RFC 6455 reserves for that case.
    void recordClose() {
        const auto code = ws.reason().code;
        record([&] {
            if (!closeCode) {
                closeCode = code == websocket::close_code::none ? 1005 : static_cast<int>(code);
            }
        });
    }

    // Must run on the io thread, as the queue has no lock. What is queued after end() is not
    // written.
    void send(Outgoing outgoing) {
        queue.push_back(std::move(outgoing));
        writeNext();
    }

    // Starts the next queued write if none is running; the handler of a finished write calls it
    // again, so the queue drains in order, one item at a time.
    void writeNext() {
        if (!open || writing || queue.empty()) {
            return;
        }
        writing = true;
        // Moved out of the queue because pop_front() destroys the element while the write still
        // needs its bytes.
        current = std::move(queue.front());
        queue.pop_front();
        auto done = [self = shared_from_this()](const error_code& ec, std::size_t = 0) {
            self->writing = false;
            if (ec) {
                self->end();
                return;
            }
            self->writeNext();
        };
        switch (current.kind) {
            case Kind::Binary:
            case Kind::Text:
                // The stream remembers this setting for later messages, so it is set before each
                // write.
                ws.binary(current.kind == Kind::Binary);
                ws.async_write(asio::buffer(current.data), done);
                break;
            case Kind::Raw:
                asio::async_write(ws.next_layer(), asio::buffer(current.data), done);
                break;
            case Kind::Close:
                // Has a handler of its own that does not go on with the queue, since no message
                // may follow a close frame.
                ws.async_close(websocket::close_reason(
                                   static_cast<websocket::close_code>(current.code), current.data),
                               [self = shared_from_this()](const error_code& ec) {
                                   // The client's answering close frame.
                                   self->recordClose();
                                   self->writing = false;
                                   if (ec) {
                                       self->end();
                                   }
                               });
                break;
        }
    }

    void drop() {
        error_code ignored;
        auto& socket = beast::get_lowest_layer(ws);
        // A linger time of zero makes the close discard unsent data and reset the connection. It
        // must be set before end() closes the socket.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        end();
    }

    // --- HTTPS ----------------------------------------------------------------

    HttpRequest recordedRequest() const {
        // Copies everything into plain strings, so that the record does not depend on the
        // session's `request`, which the next read replaces. A header that is sent twice gets two
        // entries.
        HttpRequest recorded;
        recorded.method = std::string(request.method_string());
        recorded.target = std::string(request.target());
        for (const auto& field : request) {
            recorded.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        recorded.body = request.body();
        return recorded;
    }

    // Records the request and picks its reply under one lock. The order is: hang, then a route or
    // receipt, then the front of the script, then the default reply of 200 with an empty body.
    void answerHttp() {
        HttpRequest recorded = recordedRequest();
        bool hang = false;
        HttpReply reply;
        std::function<void()> observer;
        record([&] {
            core->httpRequests.push_back(std::move(recorded));
            observer = core->httpObserver;
            hang = core->hang;
            // Leaves before the script is touched, so a hanging request does not use up a scripted
            // reply.
            if (hang) {
                return;
            }
            if (auto fixed = core->served(core->httpRequests.back())) {
                reply = std::move(*fixed);
            } else if (!core->script.empty()) {
                reply = std::move(core->script.front());
                core->script.pop_front();
            }
        });
        // Called without the lock, so that the observer may use getters such as httpRequests(),
        // which would deadlock otherwise. It runs before the reply is written, so a slow observer
        // delays the answer.
        if (observer) {
            observer();
        }
        if (hang) {
            awaitClientEnd();
            return;
        }
        response.emplace(static_cast<http::status>(reply.status), request.version());
        for (const auto& [name, value] : reply.headers) {
            // insert() keeps repeated headers, for example two cookies, where set() would replace
            // the first.
            response->insert(name, value);
        }
        response->body() = std::move(reply.body);
        response->keep_alive(request.keep_alive());
        // Sets the length header from the body, so it has to come after the body is in place.
        response->prepare_payload();
        http::async_write(ws.next_layer(), *response,
                          [self = shared_from_this()](const error_code& ec, std::size_t) {
                              // keep_alive() repeats what the client asked for: the session either
                              // reads the next request on the same TLS stream or ends.
                              if (ec || !self->response->keep_alive()) {
                                  self->end();
                              } else {
                                  self->readRequest();
                              }
                          });
    }
};

// An empty result passes the request on to the script. Routes come first, and among routes with
// the same method and path the one added first wins.
std::optional<TestServer::HttpReply> TestServer::Core::served(const HttpRequest& request) const {
    const std::string path = request.path();
    for (const auto& route : routes) {
        if (route.method == request.method && route.path == path) {
            return route.reply;
        }
    }
    // Until a receipt is added, requests of the receipt form are left to the script instead of
    // getting 404.
    if (receipts.empty()) {
        return std::nullopt;
    }
    // v1 / marketplaces / <m> / receipts / <r> [/ emails | / texts]
    const auto segments = decodedSegments(path);
    // "/v1/marketplaces/m1/receipts/r%2F1/emails" gives six segments: "v1", "marketplaces", "m1",
    // "receipts", "r/1", "emails". The ids are at 2 and 4, and a sixth segment marks a send.
    if (segments.size() < 5 || segments.size() > 6 || segments[0] != "v1" ||
        segments[1] != "marketplaces" || segments[3] != "receipts") {
        return std::nullopt;
    }
    const bool isSend = segments.size() == 6;
    // A wrong method or an unknown last segment is not a 404 here; such a request goes on to the
    // script.
    if (isSend &&
        (request.method != "POST" || (segments[5] != "emails" && segments[5] != "texts"))) {
        return std::nullopt;
    }
    if (!isSend && request.method != "GET") {
        return std::nullopt;
    }
    for (const auto& receipt : receipts) {
        if (receipt.marketplaceId == segments[2] && receipt.receiptId == segments[4]) {
            if (isSend) {
                return HttpReply{receipt.sendStatus, {}, "{}"};
            }
            // In nlohmann::json a list of two-element lists that each start with a string becomes
            // an object, so the result is {"original_receipt": ...}.
            const nlohmann::json body = {{"original_receipt", receipt.originalReceipt}};
            return HttpReply{200, {{"Content-Type", "application/json"}}, body.dump()};
        }
    }
    // The request has the receipt form but its pair of ids is not known.
    return HttpReply{404, {{"Content-Type", "application/json"}}, R"({"error":"not found"})"};
}

// The handler starts the next accept itself, so one is pending at a time. After an error or a stop
// it does not, which leaves the io_context without this work.
void TestServer::Core::acceptNext() {
    acceptor.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
        if (ec || self->stopping) {
            return;
        }
        // As the kit's own client does: a small write (the upgrade answer, a
        // reply) must not wait for the peer's delayed ACK of the last one.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto session = std::make_shared<Session>(self, std::move(socket));
        session->start();
        self->acceptNext();
    });
}

// The closing is posted because the acceptor and the sessions belong to the io thread. The
// io_context is not stopped by force: with everything closed the pending handlers run with errors,
// no work remains and run() returns.
void TestServer::Core::stop() {
    asio::post(io, [self = shared_from_this()] {
        self->stopping = true;
        error_code ignored;
        self->acceptor.close(ignored);
        for (const auto& weak : self->sessions) {
            if (auto session = weak.lock()) {
                session->end();
            }
        }
        self->sessions.clear();
    });
    // Must not happen on the io thread, which cannot join itself. The mutex is not held yet,
    // because end() on the io thread needs it; locking it before the join would deadlock.
    thread.join();
    std::lock_guard lock(mutex);
    // The sessions left here own the core, and the core owns this queue. Without the clear neither
    // would be freed.
    accepted.clear();
}

// --- Connection -----------------------------------------------------------------

TestServer::Connection::Connection(std::shared_ptr<Session> session)
    : session_(std::move(session)) {}

// Works on a copy made under the lock, as the other getters do. The session owns the core, so a
// Connection can still be read after the TestServer is gone.
std::string TestServer::Connection::path() const {
    std::lock_guard lock(session_->core->mutex);
    return session_->path;
}

TestServer::HttpRequest TestServer::Connection::upgradeRequest() const {
    std::lock_guard lock(session_->core->mutex);
    return session_->upgradeRequest;
}

std::vector<TestServer::Message> TestServer::Connection::messages() const {
    std::lock_guard lock(session_->core->mutex);
    return session_->messages;
}

// `count` is the total since the connection began, not the number of new messages. The end of the
// connection does not cut the wait short: with too few messages it runs to the timeout and returns
// false.
bool TestServer::Connection::waitForMessages(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
    std::unique_lock lock(session_->core->mutex);
    return session_->core->changed.wait_for(lock, timeout,
                                            [&] { return session_->messages.size() >= count; });
}

std::size_t TestServer::Connection::pings() const {
    std::lock_guard lock(session_->core->mutex);
    return session_->pings;
}

std::optional<int> TestServer::Connection::waitForClose(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(session_->core->mutex);
    // Waiting for `ended` as well lets a link that breaks without a close frame return an empty
    // result at once instead of at the timeout.
    session_->core->changed.wait_for(lock, timeout,
                                     [&] { return session_->closeCode || session_->ended; });
    return session_->closeCode;
}

bool TestServer::Connection::waitForEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(session_->core->mutex);
    return session_->core->changed.wait_for(lock, timeout, [&] { return session_->ended; });
}

namespace {

// Runs `fn` on the io thread after the caller has returned, so the lambdas passed in capture their
// data by value. The weak pointer skips a session that is gone. It also prevents a cycle: a
// handler left in the stopped io_context would otherwise own the session, and through it the core
// and that io_context.
template <typename Fn>
void onIoThread(const std::shared_ptr<TestServer::Session>& session, asio::io_context& io, Fn fn) {
    asio::post(io, [weak = std::weak_ptr<TestServer::Session>(session), fn = std::move(fn)] {
        if (auto locked = weak.lock()) {
            fn(*locked);
        }
    });
}

}  // namespace

void TestServer::Connection::sendBinary(const Bytes& bytes) {
    onIoThread(session_, session_->core->io, [data = toString(bytes)](Session& s) {
        s.send({Session::Kind::Binary, data});
    });
}

void TestServer::Connection::sendText(const std::string& text) {
    onIoThread(session_, session_->core->io, [text](Session& s) {
        s.send({Session::Kind::Text, text});
    });
}

void TestServer::Connection::sendRaw(const Bytes& bytes) {
    onIoThread(session_, session_->core->io, [data = toString(bytes)](Session& s) {
        s.send({Session::Kind::Raw, data});
    });
}

void TestServer::Connection::closeWith(int code, const std::string& reason) {
    onIoThread(session_, session_->core->io, [code, reason](Session& s) {
        s.send({Session::Kind::Close, reason, code});
    });
}

// Takes effect when the posted step runs, and does not cancel the read that is pending then.
void TestServer::Connection::stopReading() {
    onIoThread(session_, session_->core->io, [](Session& s) { s.reading = false; });
}

// Does not go through the session's queue, so messages still waiting there are lost.
void TestServer::Connection::drop() {
    onIoThread(session_, session_->core->io, [](Session& s) { s.drop(); });
}

// --- TestServer -----------------------------------------------------------------

std::optional<std::string> TestServer::HttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::string TestServer::HttpRequest::path() const {
    // Without a "?" find() returns npos and the whole target is the path.
    return target.substr(0, target.find('?'));
}

std::vector<std::pair<std::string, std::string>> TestServer::HttpRequest::query() const {
    // "/a?x=1&y" gives (x, 1) and (y, empty).
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::vector<std::pair<std::string, std::string>>()
                                     : formDecoded(target.substr(mark + 1));
}

std::vector<std::pair<std::string, std::string>> TestServer::HttpRequest::formFields() const {
    return formDecoded(body);
}

// For "LOG0008||hello" the separator is at 7, the size field is "0008" and the text has 5
// characters; 5 + 3 is 8, so the upload is accepted. The first "||" separates, and later ones
// belong to the text.
std::optional<TestServer::LogUpload> TestServer::parseLogUpload(const Message& message) {
    if (message.binary) {
        return std::nullopt;
    }
    const std::string text = message.text();
    const auto separator = text.find("||");
    // "LOG" takes three characters, so a separator below 7 would leave fewer than four for the
    // size field.
    if (text.compare(0, 3, "LOG") != 0 || separator == std::string::npos || separator < 7) {
        return std::nullopt;
    }
    LogUpload upload{text.substr(3, separator - 3), text.substr(separator + 2)};
    // Checked before the characters are counted, since a count means little for malformed UTF-8.
    if (!platform::Text::isValidUtf8(upload.text)) {
        return std::nullopt;
    }
    char expected[32];
    // Pads to four digits but does not cut: 9,997 characters give "10000". The fields are compared
    // as strings, so "00008" is refused where "0008" is expected.
    std::snprintf(expected, sizeof expected, "%04llu",
                  static_cast<unsigned long long>(platform::Text::characterCount(upload.text) + 3));
    if (upload.sizeField != expected) {
        return std::nullopt;
    }
    return upload;
}

TestServer::Message TestServer::logAcknowledgement() {
    return Message{true, toBytes(std::string("LOG0"))};
}

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : core_(std::make_shared<Core>()) {
    const auto& certificates = core_->certificates;
    // The explicit return type makes the lambda return a reference to the leaf held by
    // `certificates`; without it the leaf would be copied.
    const TestCertificates::Leaf& leaf = [&]() -> const TestCertificates::Leaf& {
        switch (options.certificate) {
            case Certificate::Valid:
                return certificates.valid();
            case Certificate::WrongHost:
                return certificates.wrongHost();
            case Certificate::CommonNameOnly:
                return certificates.commonNameOnly();
            case Certificate::UnknownCa:
                break;
        }
        return certificates.unknownCa();
    }();
    // Sets the lowest version that is accepted; newer ones can still be negotiated.
    SSL_CTX_set_min_proto_version(core_->tls.native_handle(), TLS1_2_VERSION);
    // From here to listen() the calls are the overloads that throw on failure. The thread does not
    // exist yet, so an exception leaves nothing to join.
    core_->tls.use_certificate_chain_file(leaf.certificateFile);
    core_->tls.use_private_key_file(leaf.keyFile, ssl::context::pem);
    core_->handshake = options.handshake;

    // Port 0 asks the system for a free port, which port() reads back from the acceptor.
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    core_->acceptor.open(loopback.protocol());
    core_->acceptor.set_option(asio::socket_base::reuse_address(true));
    core_->acceptor.bind(loopback);
    core_->acceptor.listen();
    // Must come before the thread starts: run() returns at once when the io_context has no work.
    core_->acceptNext();
    // The raw pointer is enough, because the destructor joins this thread while `core_` still
    // holds the core.
    core_->thread = std::thread([core = core_.get()] { core->io.run(); });
}

TestServer::~TestServer() {
    core_->stop();
}

std::uint16_t TestServer::port() const {
    return core_->acceptor.local_endpoint().port();
}

std::string TestServer::caFile() const {
    return core_->certificates.caFile();
}

std::string TestServer::hostAndPort() const {
    return "127.0.0.1:" + std::to_string(port());
}

// `path` is appended as it is, so it needs its own leading "/".
std::string TestServer::wssUrl(const std::string& path, const std::string& host) const {
    return "wss://" + host + ":" + std::to_string(port()) + path;
}

std::string TestServer::httpsUrl(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port()) + path;
}

void TestServer::setHandshake(const Handshake& handshake) {
    std::lock_guard lock(core_->mutex);
    core_->handshake = handshake;
}

// Each session is handed out once. It may have ended by the time it is returned; what it recorded
// can still be read.
std::shared_ptr<TestServer::Connection> TestServer::nextConnection(
    std::chrono::milliseconds timeout) {
    std::unique_lock lock(core_->mutex);
    if (!core_->changed.wait_for(lock, timeout, [&] { return !core_->accepted.empty(); })) {
        return nullptr;
    }
    auto session = std::move(core_->accepted.front());
    core_->accepted.pop_front();
    return std::make_shared<Connection>(std::move(session));
}

std::size_t TestServer::upgradeRequests() const {
    std::lock_guard lock(core_->mutex);
    return core_->upgrades;
}

std::size_t TestServer::tlsSessions() const {
    std::lock_guard lock(core_->mutex);
    return core_->tlsSessions;
}

std::size_t TestServer::resumedTlsSessions() const {
    std::lock_guard lock(core_->mutex);
    return core_->resumedTlsSessions;
}

std::vector<TestServer::HttpRequest> TestServer::httpRequests() const {
    std::lock_guard lock(core_->mutex);
    return core_->httpRequests;
}

// `count` is the total since the server started, so requests that came in before the call count
// too.
bool TestServer::waitForHttpRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(core_->mutex);
    return core_->changed.wait_for(lock, timeout,
                                   [&] { return core_->httpRequests.size() >= count; });
}

// answerHttp() copies the function before calling it, so a request in progress may still call the
// previous observer shortly after this returns.
void TestServer::setHttpObserver(std::function<void()> observer) {
    std::lock_guard lock(core_->mutex);
    core_->httpObserver = std::move(observer);
}

// Replaces what is left of an earlier script; it does not append to it.
void TestServer::scriptHttpReplies(std::vector<HttpReply> replies) {
    std::lock_guard lock(core_->mutex);
    core_->script.assign(std::make_move_iterator(replies.begin()),
                         std::make_move_iterator(replies.end()));
}

// The replies have no headers and an empty body. With {503, 200} the first scripted request gets
// 503 and the second 200.
void TestServer::scriptHttpStatuses(const std::vector<int>& statuses) {
    std::vector<HttpReply> replies;
    for (int status : statuses) {
        replies.push_back(HttpReply{status, {}, {}});
    }
    scriptHttpReplies(std::move(replies));
}

// Clearing it affects later requests; one that is already held stays unanswered until its client
// closes.
void TestServer::hangHttp(bool hang) {
    std::lock_guard lock(core_->mutex);
    core_->hang = hang;
}

// Adding a second route with the same method and path has no effect, since served() returns the
// first match.
void TestServer::routeHttp(const std::string& method, const std::string& path, HttpReply reply) {
    std::lock_guard lock(core_->mutex);
    core_->routes.push_back(Route{method, path, std::move(reply)});
}

// The ids are given in plain form, "r/1" and not "r%2F1". For a pair of ids that is added twice,
// the first entry answers.
void TestServer::addReceipt(const std::string& marketplaceId, const std::string& receiptId,
                            nlohmann::json originalReceipt, int sendStatus) {
    std::lock_guard lock(core_->mutex);
    core_->receipts.push_back(
        ReceiptEntry{marketplaceId, receiptId, std::move(originalReceipt), sendStatus});
}

// Looked up for each message, so connections that are already open follow the change as well.
void TestServer::setLogAnswer(std::optional<Message> answer) {
    std::lock_guard lock(core_->mutex);
    core_->logAnswer = std::move(answer);
}

}  // namespace morvane::tools
