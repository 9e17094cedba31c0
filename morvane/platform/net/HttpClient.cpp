#include "morvane/platform/net/HttpClient.h"

#include <openssl/crypto.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <utility>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/net/NetworkActivity.h"
#include "morvane/platform/net/NetworkUrl.h"
#include "morvane/platform/net/TlsConnect.h"
#include "morvane/platform/net/TlsContext.h"
#include "morvane/platform/runloop/DispatchQueue.h"

namespace morvane::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr const char* kErrorDomain = "HttpClient";

// Error codes of kErrorDomain.
enum : long long {
    kNetworkError = 1,     // resolve, connect, TLS or stream: the text has "Network"
    kTimedOut = 2,         // no complete answer within the request's time-out
    kInvalidRequest = 3,   // the URL or a header cannot be sent
    kBadResponse = 4,      // the answer is not valid HTTP/1.1
    kResponseTooLarge = 5  // the answer's body is larger than the request allows
};

Error makeError(long long code, const std::string& text) {
    return Error(kErrorDomain, code, {{Error::kLocalizedDescriptionKey, text}});
}

bool isToken(const std::string& text) {
    static const std::string kSpecials = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               kSpecials.find(c) != std::string::npos;
    });
}

bool isFieldValue(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool isManagedHeader(const std::string& name) {
    auto lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "host" || lower == "content-length" || lower == "transfer-encoding";
}

// One request: its own io_context and worker thread, which ends with the
// request. The completion is handed to a global queue, never run here.
class BeastHttpRequest final : public std::enable_shared_from_this<BeastHttpRequest> {
  public:
    BeastHttpRequest(HttpClient::Request request, HttpClient::Completion completion)
        : request_(std::move(request)),
          completion_(std::move(completion)),
          work_(asio::make_work_guard(io_)),
          resolver_(TlsConnect::resolverContext()),
          deadline_(io_) {}

    // The request's thread holds a reference while it runs. Once the process
    // is exiting nothing starts: the request is not sent.
    void start() {
        NetworkActivity::runDetached(
            "morvane-http",
            [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->stopForExit();
                }
            },
            [self = shared_from_this()] {
                self->begin();
                self->io_.run();
                self->complete();
            });
    }

  private:
    // At exit (any thread): the request ends at once and its answer is not
    // handed on. The posted task holds no reference: it runs only while the
    // request's thread, which holds one, runs the io_context.
    void stopForExit() {
        asio::post(io_, [this] {
            if (!done_) {
                finish(std::nullopt,
                       makeError(kNetworkError, "Network error: the process is exiting"));
            }
        });
    }

    void begin() {
        target_ = NetworkUrl::parse(request_.url, "https");
        if (!target_) {
            finish(std::nullopt,
                   makeError(kInvalidRequest, "Invalid URL: only https URLs are requested"));
            return;
        }
        if (!buildMessage()) {
            return;
        }
        std::string problem;
        tls_ = TlsContext::client(problem);
        if (!tls_) {
            finish(std::nullopt,
                   makeError(kNetworkError, "Network error: TLS set-up failed: " + problem));
            return;
        }
        stream_.emplace(io_, *tls_);
        if (!TlsContext::prepare(stream_->native_handle(), target_->host, target_->port,
                                 target_->hostIsIp, problem)) {
            finish(std::nullopt,
                   makeError(kNetworkError, "Network error: TLS set-up failed: " + problem));
            return;
        }
        deadline_.expires_after(request_.timeout);
        deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) {
                self->timedOut();
            }
        });
        const auto self = shared_from_this();
        TlsConnect::start(
            resolver_, *stream_, *target_,
            {[self] { return !self->done_; }, nullptr,
             [self](const std::optional<std::string>& failure) { self->connected(failure); }});
    }

    bool buildMessage() {
        if (!isToken(request_.method)) {
            finish(std::nullopt, makeError(kInvalidRequest, "Invalid request: bad method"));
            return false;
        }
        message_.version(11);
        const http::verb verb = http::string_to_verb(request_.method);
        if (verb == http::verb::unknown) {
            message_.method_string(request_.method);
        } else {
            message_.method(verb);
        }
        message_.target(target_->target);
        // The kit sends the caller's fields and those HTTP needs (Host,
        // Content-Length), nothing else: no User-Agent.
        message_.set(http::field::host, target_->hostHeader);
        for (const auto& [name, value] : request_.headers) {
            if (!isToken(name) || !isFieldValue(value)) {
                finish(std::nullopt,
                       makeError(kInvalidRequest, "Invalid request: bad header field"));
                return false;
            }
            if (!isManagedHeader(name)) {
                message_.insert(name, value);
            }
        }
        message_.body() = request_.body;
        message_.prepare_payload();
        parser_.body_limit(request_.maxResponseBody);
        parser_.skip(verb == http::verb::head);
        return true;
    }

    void timedOut() {
        if (done_) {
            return;
        }
        finish(std::nullopt,
               makeError(kTimedOut, "Network error: the request timed out after " +
                                        std::to_string(request_.timeout.count()) + " ms"));
    }

    void networkFailure(const std::string& what, const error_code& ec) {
        finish(std::nullopt, makeError(kNetworkError, "Network error: " + what + ec.message()));
    }

    // The connection stands (no failure) or could not be made.
    void connected(const std::optional<std::string>& failure) {
        if (failure) {
            finish(std::nullopt, makeError(kNetworkError, "Network error: " + *failure));
            return;
        }
        http::async_write(
            *stream_, message_,
            [self = shared_from_this()](const error_code& ec, std::size_t) { self->written(ec); });
    }

    void written(const error_code& ec) {
        if (done_) {
            return;
        }
        if (ec) {
            networkFailure("cannot send the request: ", ec);
            return;
        }
        http::async_read(
            *stream_, buffer_, parser_,
            [self = shared_from_this()](const error_code& ec, std::size_t) { self->read(ec); });
    }

    void read(const error_code& ec) {
        if (done_) {
            return;
        }
        if (ec == http::error::body_limit) {
            finish(std::nullopt,
                   makeError(kResponseTooLarge, "Response body larger than the limit of " +
                                                    std::to_string(request_.maxResponseBody) +
                                                    " bytes"));
            return;
        }
        if (ec && ec.category() == make_error_code(http::error::body_limit).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            finish(std::nullopt, makeError(kBadResponse, "Bad response: " + ec.message()));
            return;
        }
        if (ec) {
            networkFailure("cannot read the response: ", ec);
            return;
        }
        auto& message = parser_.get();
        HttpClient::Response response;
        response.status = static_cast<int>(message.result_int());
        for (const auto& field : message) {
            response.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        response.body = std::move(message.body());
        finish(std::move(response), std::nullopt);
    }

    void finish(std::optional<HttpClient::Response> response, std::optional<Error> error) {
        done_ = true;
        error_code ignored;
        deadline_.cancel();
        resolver_.cancel();
        if (stream_) {
            stream_->next_layer().close(ignored);
        }
        work_.reset();
        response_ = std::move(response);
        error_ = std::move(error);
    }

    // Once the I/O is over: the TLS objects and this thread's OpenSSL state
    // go before the completion is handed on, so that nothing of OpenSSL is
    // left running when the caller takes the completion as its cue to exit.
    void complete() {
        stream_.reset();
        tls_.reset();
        OPENSSL_thread_stop();
        if (!response_ && !error_) {
            error_ = makeError(kNetworkError, "Network error: the request ended without an answer");
        }
        // The completion's call is work of its own (none once the process
        // is exiting: nobody waits for the answer then).
        auto work = NetworkActivity::begin(nullptr);
        if (!work) {
            return;
        }
        DispatchQueue::global()->async([completion = std::move(completion_),
                                        response = std::move(response_), error = std::move(error_),
                                        work = std::move(work)] {
            if (completion && !NetworkActivity::exiting()) {
                work->enter();
                completion(response, error);
                work->leave();
            }
        });
    }

    const HttpClient::Request request_;
    HttpClient::Completion completion_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    tcp::resolver resolver_;
    asio::steady_timer deadline_;
    std::optional<NetworkUrl> target_;
    std::shared_ptr<ssl::context> tls_;
    std::optional<TlsConnect::Stream> stream_;
    http::request<http::string_body> message_;
    beast::flat_buffer buffer_;
    http::response_parser<http::string_body> parser_;
    bool done_ = false;
    std::optional<HttpClient::Response> response_;
    std::optional<Error> error_;
};

class BeastHttpClient final : public HttpClient {
  public:
    void send(Request request, Completion completion) override {
        auto job = std::make_shared<BeastHttpRequest>(std::move(request), std::move(completion));
        job->start();
    }
};

// The client that shared() hands out.
struct InstalledClient {
    Mutex mutex;
    std::shared_ptr<HttpClient> client MORVANE_GUARDED_BY(mutex);
};

// Never destroyed: requests may still be sent while the process exits.
InstalledClient& installedClient() {
    static auto* const installed = new InstalledClient;
    return *installed;
}

}  // namespace

std::shared_ptr<HttpClient> HttpClient::shared() {
    InstalledClient& installed = installedClient();
    MutexLock lock(installed.mutex);
    if (!installed.client) {
        installed.client = std::make_shared<BeastHttpClient>();
    }
    return installed.client;
}

void HttpClient::setShared(std::shared_ptr<HttpClient> client) {
    InstalledClient& installed = installedClient();
    MutexLock lock(installed.mutex);
    installed.client = std::move(client);
}

}  // namespace morvane::platform
