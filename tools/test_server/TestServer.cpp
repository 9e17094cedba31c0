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
#include <deque>
#include <mutex>
#include <thread>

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

constexpr std::uint64_t kMaxRequestBody = 1024 * 1024;

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// The server's shared state. Fields under `mutex` are read by tests; the
// others belong to the io thread.
struct TestServer::Core : std::enable_shared_from_this<TestServer::Core> {
    TestCertificates certificates;
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Handshake handshake;
    std::deque<std::shared_ptr<Session>> accepted;
    std::size_t upgrades = 0;
    std::size_t tlsSessions = 0;
    std::vector<HttpRequest> httpRequests;
    std::deque<HttpReply> script;
    bool hang = false;

    std::vector<std::weak_ptr<Session>> sessions;  // io thread
    bool stopping = false;                         // io thread

    void acceptNext();
    void stop();
};

// One TCP connection: TLS, then either a WebSocket session or HTTPS requests.
// Everything but the fields under the core's mutex runs on the io thread.
struct TestServer::Session : std::enable_shared_from_this<TestServer::Session> {
    enum class Kind { Binary, Text, Raw, Close };
    struct Outgoing {
        Kind kind;
        std::string data;
        int code = 0;
    };

    Session(std::shared_ptr<Core> owner, tcp::socket socket)
        : core(std::move(owner)), ws(std::move(socket), core->tls), timer(core->io) {}

    std::shared_ptr<Core> core;  // first: the io_context outlives the socket
    websocket::stream<ssl::stream<tcp::socket>> ws;
    asio::steady_timer timer;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    http::request<http::string_body> request;
    std::optional<http::response<http::string_body>> response;
    std::array<char, 512> scratch{};
    std::deque<Outgoing> queue;
    Outgoing current{Kind::Raw, {}, 0};
    bool writing = false;
    bool open = false;
    bool reading = true;

    // Under the core's mutex.
    std::string path;
    std::vector<Message> messages;
    std::optional<int> closeCode;
    bool ended = false;

    template <typename Fn>
    void record(Fn&& fn) {
        {
            std::lock_guard lock(core->mutex);
            fn();
        }
        core->changed.notify_all();
    }

    void end() {
        error_code ignored;
        timer.cancel();
        beast::get_lowest_layer(ws).close(ignored);
        open = false;
        record([&] { ended = true; });
    }

    void start() {
        core->sessions.push_back(weak_from_this());
        ws.next_layer().async_handshake(ssl::stream_base::server,
                                        [self = shared_from_this()](const error_code& ec) {
                                            if (ec) {
                                                self->end();
                                                return;
                                            }
                                            self->record([&] { ++self->core->tlsSessions; });
                                            self->readRequest();
                                        });
    }

    void readRequest() {
        parser.emplace();
        parser->body_limit(kMaxRequestBody);
        http::async_read(ws.next_layer(), buffer, *parser,
                         [self = shared_from_this()](const error_code& ec, std::size_t) {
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
        Handshake behaviour;
        record([&] {
            ++core->upgrades;
            path = std::string(request.target());
            behaviour = core->handshake;
        });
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
                    }
                });
            self->record([&] { self->core->accepted.push_back(self); });
            self->readMessage();
            self->writeNext();
        });
    }

    void readMessage() {
        ws.async_read(buffer, [self = shared_from_this()](const error_code& ec, std::size_t) {
            self->messageRead(ec);
        });
    }

    void messageRead(const error_code& ec) {
        if (ec) {
            if (ec == websocket::error::closed) {
                recordClose();
            }
            end();
            return;
        }
        const auto data = buffer.cdata();
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        Message message{ws.got_binary(), Bytes(begin, begin + data.size())};
        buffer.consume(buffer.size());
        record([&] { messages.push_back(std::move(message)); });
        if (reading) {
            readMessage();
        }
    }

    void recordClose() {
        const auto code = ws.reason().code;
        record([&] {
            if (!closeCode) {
                closeCode = code == websocket::close_code::none ? 1005 : static_cast<int>(code);
            }
        });
    }

    void send(Outgoing outgoing) {
        queue.push_back(std::move(outgoing));
        writeNext();
    }

    void writeNext() {
        if (!open || writing || queue.empty()) {
            return;
        }
        writing = true;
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
                ws.binary(current.kind == Kind::Binary);
                ws.async_write(asio::buffer(current.data), done);
                break;
            case Kind::Raw:
                asio::async_write(ws.next_layer(), asio::buffer(current.data), done);
                break;
            case Kind::Close:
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
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        end();
    }

    // --- HTTPS ----------------------------------------------------------------

    void answerHttp() {
        HttpRequest recorded;
        recorded.method = std::string(request.method_string());
        recorded.target = std::string(request.target());
        for (const auto& field : request) {
            recorded.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        recorded.body = request.body();
        bool hang = false;
        HttpReply reply;
        record([&] {
            core->httpRequests.push_back(std::move(recorded));
            hang = core->hang;
            if (!hang && !core->script.empty()) {
                reply = std::move(core->script.front());
                core->script.pop_front();
            }
        });
        if (hang) {
            awaitClientEnd();
            return;
        }
        response.emplace(static_cast<http::status>(reply.status), request.version());
        for (const auto& [name, value] : reply.headers) {
            response->insert(name, value);
        }
        response->body() = std::move(reply.body);
        response->keep_alive(request.keep_alive());
        response->prepare_payload();
        http::async_write(ws.next_layer(), *response,
                          [self = shared_from_this()](const error_code& ec, std::size_t) {
                              if (ec || !self->response->keep_alive()) {
                                  self->end();
                              } else {
                                  self->readRequest();
                              }
                          });
    }
};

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
    thread.join();
    std::lock_guard lock(mutex);
    accepted.clear();
}

// --- Connection -----------------------------------------------------------------

TestServer::Connection::Connection(std::shared_ptr<Session> session)
    : session_(std::move(session)) {}

std::string TestServer::Connection::path() const {
    std::lock_guard lock(session_->core->mutex);
    return session_->path;
}

std::vector<TestServer::Message> TestServer::Connection::messages() const {
    std::lock_guard lock(session_->core->mutex);
    return session_->messages;
}

bool TestServer::Connection::waitForMessages(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
    std::unique_lock lock(session_->core->mutex);
    return session_->core->changed.wait_for(lock, timeout,
                                            [&] { return session_->messages.size() >= count; });
}

std::optional<int> TestServer::Connection::waitForClose(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(session_->core->mutex);
    session_->core->changed.wait_for(lock, timeout,
                                     [&] { return session_->closeCode || session_->ended; });
    return session_->closeCode;
}

bool TestServer::Connection::waitForEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(session_->core->mutex);
    return session_->core->changed.wait_for(lock, timeout, [&] { return session_->ended; });
}

namespace {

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

void TestServer::Connection::stopReading() {
    onIoThread(session_, session_->core->io, [](Session& s) { s.reading = false; });
}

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

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : core_(std::make_shared<Core>()) {
    const auto& certificates = core_->certificates;
    const TestCertificates::Leaf& leaf =
        options.certificate == Certificate::Valid       ? certificates.valid()
        : options.certificate == Certificate::WrongHost ? certificates.wrongHost()
                                                        : certificates.unknownCa();
    SSL_CTX_set_min_proto_version(core_->tls.native_handle(), TLS1_2_VERSION);
    core_->tls.use_certificate_chain_file(leaf.certificateFile);
    core_->tls.use_private_key_file(leaf.keyFile, ssl::context::pem);
    core_->handshake = options.handshake;

    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    core_->acceptor.open(loopback.protocol());
    core_->acceptor.set_option(asio::socket_base::reuse_address(true));
    core_->acceptor.bind(loopback);
    core_->acceptor.listen();
    core_->acceptNext();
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

std::vector<TestServer::HttpRequest> TestServer::httpRequests() const {
    std::lock_guard lock(core_->mutex);
    return core_->httpRequests;
}

bool TestServer::waitForHttpRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(core_->mutex);
    return core_->changed.wait_for(lock, timeout,
                                   [&] { return core_->httpRequests.size() >= count; });
}

void TestServer::scriptHttpReplies(std::vector<HttpReply> replies) {
    std::lock_guard lock(core_->mutex);
    core_->script.assign(std::make_move_iterator(replies.begin()),
                         std::make_move_iterator(replies.end()));
}

void TestServer::scriptHttpStatuses(const std::vector<int>& statuses) {
    std::vector<HttpReply> replies;
    for (int status : statuses) {
        replies.push_back(HttpReply{status, {}, {}});
    }
    scriptHttpReplies(std::move(replies));
}

void TestServer::hangHttp(bool hang) {
    std::lock_guard lock(core_->mutex);
    core_->hang = hang;
}

}  // namespace morvane::tools
