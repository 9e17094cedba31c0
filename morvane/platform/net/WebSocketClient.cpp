#include "morvane/platform/net/WebSocketClient.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <utility>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/net/NetworkActivity.h"
#include "morvane/platform/net/NetworkUrl.h"
#include "morvane/platform/net/TlsConnect.h"
#include "morvane/platform/net/TlsContext.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/platform/runloop/RunLoop.h"

namespace morvane::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr const char* kErrorDomain = "WebSocket";

// Error codes of kErrorDomain.
enum : long long {
    kNetworkError = 1,      // connect, TLS, stream or time-out: the text has "Network"
    kHandshakeRefused = 2,  // the server answered the upgrade with another status than 101
    kHandshakeFailed = 3,   // the server's 101 answer was not a valid upgrade
    kProtocolError = 4,     // the server's frames broke the protocol (close 1002/1007/1009)
    kInvalidUrl = 5,        // not an absolute "wss" URL
};

constexpr int kCloseNoStatus = 1005;
constexpr int kCloseAbnormal = 1006;
constexpr std::size_t kMaxCloseReasonBytes = 123;

Error makeError(long long code, const std::string& text,
                nlohmann::json userInfo = nlohmann::json::object()) {
    userInfo[Error::kLocalizedDescriptionKey] = text;
    return Error(kErrorDomain, code, std::move(userInfo));
}

Error networkError(const std::string& text) {
    return makeError(kNetworkError, "Network error: " + text);
}

// The TLS stream under the WebSocket. It is its own type so that the
// teardown below takes the place of Beast's for TLS streams.
class TlsStream : public TlsConnect::Stream {
  public:
    using TlsConnect::Stream::Stream;
};

// Ends the TLS stream once the WebSocket is done with it (after the closing
// handshake, or after Beast failed the connection with 1002, 1007 or 1009).
// A failed TLS shutdown is no error here: the peer may still be sending its
// close frame after our close_notify, and that must not hide why the
// connection closed.
template <typename Handler>
auto async_teardown(beast::role_type, TlsStream& stream, Handler&& handler) {
    return asio::async_compose<Handler, void(error_code)>(
        [&stream, started = false](auto& self, const error_code& = {}) mutable {
            if (!started) {
                started = true;
                stream.async_shutdown(std::move(self));
                return;
            }
            error_code ignored;
            stream.next_layer().close(ignored);
            self.complete(error_code{});
        },
        handler, stream);
}

// Failures of the stream below the WebSocket protocol: the socket, TLS, a
// time-out, or an HTTP answer that ended early.
bool isTransportError(const error_code& ec) {
    if (ec.category() == make_error_code(websocket::error::closed).category() ||
        ec == websocket::condition::protocol_violation) {
        return false;
    }
    if (ec.category() == make_error_code(http::error::end_of_stream).category()) {
        return ec == http::error::end_of_stream || ec == http::error::partial_message;
    }
    return true;
}

bool isSendableCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

// Cuts `reason` to what a close frame can carry, at a UTF-8 character border.
std::string closeReasonText(const std::string& reason) {
    if (reason.size() <= kMaxCloseReasonBytes) {
        return reason;
    }
    std::size_t end = kMaxCloseReasonBytes;
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) {
        --end;
    }
    return reason.substr(0, end);
}

// Delivers a connection's events on the main queue, one at a time, while the
// connection's worker waits for each handler to return.
class MainHandOff : public std::enable_shared_from_this<MainHandOff> {
  public:
    // Worker: runs `task` on the main queue and blocks until it has returned.
    // Returns at once, without running it, once the hand-off is closed, and
    // also when the queue destroys the task unrun, so that a worker never
    // waits for a task that cannot run any more. `streamFree` tells the
    // handler's thread that it may drive the stream while the task runs (no
    // read or other operation of the worker is outstanding meanwhile).
    void run(std::function<void()> task, bool streamFree) MORVANE_EXCLUDES(mutex_) {
        std::uint64_t generation;
        {
            MutexLock lock(mutex_);
            if (closed_) {
                return;
            }
            phase_ = Phase::Queued;
            generation = ++generation_;
            streamFree_ = streamFree;
        }
        {
            auto guard = std::make_shared<Unrun>(shared_from_this(), generation);
            DispatchQueue::main()->async([guard, task = std::move(task)] {
                if (guard->handOff->startTask(guard->generation)) {
                    task();
                    guard->ran = true;
                    guard->handOff->finish(guard->generation);
                }
            });
        }
        UniqueLock lock(mutex_);
        cv_.wait(lock.native(), [&]() MORVANE_REQUIRES(mutex_) {
            if (generation_ != generation || phase_ == Phase::Idle) {
                return true;
            }
            // Closed at exit: a task that has not started never will, and
            // one that runs on the exiting thread is never returned to.
            return closed_ && (phase_ == Phase::Queued || runner_ == closer_);
        });
        if (generation_ == generation) {
            phase_ = Phase::Idle;
        }
    }

    // True on the thread that runs a task given with `streamFree`, while it
    // runs.
    bool streamFreeHere() const MORVANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return phase_ == Phase::Running && streamFree_ && runner_ == std::this_thread::get_id();
    }

    // The process exits (the main queue does not run again): nothing more
    // is delivered, and the worker stops waiting for a task not yet started.
    void close() MORVANE_EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            closed_ = true;
            closer_ = std::this_thread::get_id();
        }
        cv_.notify_all();
    }

  private:
    enum class Phase { Idle, Queued, Running };

    // Ends the wait when the queue destroys the task without running it.
    struct Unrun {
        Unrun(std::shared_ptr<MainHandOff> h, std::uint64_t g)
            : handOff(std::move(h)), generation(g) {}
        Unrun(const Unrun&) = delete;
        Unrun& operator=(const Unrun&) = delete;
        ~Unrun() {
            if (!ran) {
                handOff->finish(generation);
            }
        }
        const std::shared_ptr<MainHandOff> handOff;
        const std::uint64_t generation;
        bool ran = false;  // main thread
    };

    bool startTask(std::uint64_t generation) MORVANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (generation != generation_ || phase_ != Phase::Queued) {
            return false;
        }
        phase_ = Phase::Running;
        runner_ = std::this_thread::get_id();
        return true;
    }

    // Once per task (the guard does not signal again after a run): a second
    // signal would take the mutex just as the worker wakes up and wants it.
    void finish(std::uint64_t generation) MORVANE_EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            if (generation != generation_ || phase_ == Phase::Idle) {
                return;
            }
            phase_ = Phase::Idle;
            runner_ = {};
        }
        cv_.notify_one();
    }

    mutable Mutex mutex_;
    std::condition_variable cv_;
    Phase phase_ MORVANE_GUARDED_BY(mutex_) = Phase::Idle;
    std::uint64_t generation_ MORVANE_GUARDED_BY(mutex_) = 0;
    bool streamFree_ MORVANE_GUARDED_BY(mutex_) = false;
    std::thread::id runner_ MORVANE_GUARDED_BY(mutex_);
    bool closed_ MORVANE_GUARDED_BY(mutex_) = false;
    std::thread::id closer_ MORVANE_GUARDED_BY(mutex_);
};

// The TLS client: one io_context and one worker thread per connection.
//
// The io_context and all connection state below `mutex_` belong to one
// thread at a time, the driver. The worker drives while the connection
// opens, while a write or the closing handshake is in flight, and while it
// ends. Once the connection is open and idle it hands the io_context to the
// main run loop and waits: the main loop watches the socket and, when it is
// readable (or a task of another thread is queued), polls the io_context
// itself, so that a server message is read, decrypted, decoded and handed to
// onMessage on the main thread, and the handler's reply is written there,
// without waking the worker; so is a message that the main thread sends
// between two polls (from a timer, say). When a write does not complete at
// once, a close is asked for or the stream ends, the main loop hands the
// io_context back to the worker, which carries on from there (and reports
// the error and the close as before). The hand-over goes through `mutex_`,
// so that each driver sees all that the other did.
//
// While the worker drives, a server message is handed to the main queue and
// the worker waits for the handler (MainHandOff); the handler's replies are
// written on its own thread meanwhile (see enqueue).
//
// Keep-alive: Beast's idle timer (stream_base::timeout with keep-alive
// pings) runs on the io_context beside the read: a ping once half the idle
// time passed without any byte from the server, the read failed with
// beast::error::timeout once the rest passed too. That timer fires only
// while someone runs the io_context, and the main loop polls it only when
// the socket is readable: so the lending worker also wakes once half the
// idle time passed since something last came in (`lastHeard_`), takes the
// io_context back and keeps it (`awaitingPeer_`) until the server answers
// or the timer gives up on it; a pong hands it to the main loop again.
class BeastWebSocketClient final : public WebSocketClient,
                                   public std::enable_shared_from_this<BeastWebSocketClient> {
  public:
    BeastWebSocketClient(std::string url, Handlers handlers, const Options& options)
        : url_(std::move(url)),
          handlers_(std::move(handlers)),
          options_(options),
          work_(asio::make_work_guard(io_)),
          resolver_(TlsConnect::resolverContext()),
          deadline_(io_) {}

    ~BeastWebSocketClient() override {
        if (handBackFd_ >= 0) {
            ::close(handBackFd_);
        }
    }
    BeastWebSocketClient(const BeastWebSocketClient&) = delete;
    BeastWebSocketClient& operator=(const BeastWebSocketClient&) = delete;

    // The worker holds a reference while it runs (its thread is detached).
    void start() {
        const bool started = NetworkActivity::runDetached(
            "morvane-ws",
            [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->stopForExit();
                }
            },
            [self = shared_from_this()] {
                self->begin();
                self->drive();
                self->releaseTls();
                self->deliverEnd();
            });
        if (!started) {
            // The process is exiting: the connection never starts.
            stopAccepting();
        }
    }

    // Connecting starts at creation; a closed connection is not reopened.
    void open() override {}

    void sendText(const std::string& text) override { enqueue(Outgoing{false, text}); }

    void sendBinary(const Bytes& bytes) override {
        enqueue(Outgoing{true, std::string(bytes.begin(), bytes.end())});
    }

    void close(int code, const std::string& reason) override MORVANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (!accepting_) {
            return;
        }
        accepting_ = false;
        asio::post(io_,
                   [self = shared_from_this(), code, reason] { self->requestClose(code, reason); });
        wakeDriverLocked();
    }

  private:
    enum class State { Connecting, Open, Closed };

    struct Outgoing {
        bool binary = true;
        std::string data;
    };

    // A message handler's reply is written by the handler's own thread:
    // the worker waits for that handler with no read outstanding, so the
    // stream is this thread's until the handler returns, and the reply goes
    // out without waking the worker first. It is queued behind a write in
    // flight, and when the socket would block the worker finishes it.
    //
    // Other messages wait in `outgoing_` for the worker, which takes them
    // all at once: in a task posted with the first of them, or, for those
    // sent while a handler runs, as soon as the handler has returned (before
    // the next read is started). The post stays under the lock, so that a
    // close() that follows a send is taken after it.
    //
    // While the main loop drives, a send made by a handler that its poll
    // runs goes out at once in the same way, and so does one made on the
    // main thread between its polls (a timer's or a task's): that thread
    // drives the io_context for the write as a poll would, and a poll posted
    // to the main loop completes it, so that the worker is not woken for
    // it. Any other waits in `outgoing_`: a main loop that is polling now
    // takes it in a poll that a posted task brings; else the worker takes
    // the io_context back for it at once, so that it goes out also while
    // the main loop does not run.
    void enqueue(Outgoing message) MORVANE_EXCLUDES(mutex_) {
        bool direct = false;
        bool betweenPolls = false;
        {
            MutexLock lock(mutex_);
            if (!accepting_) {
                return;
            }
            if (outgoing_.empty() && driver_ == Driver::Main && !pumping_ && !exiting_ &&
                !reclaim_ && RunLoop::isMainThread()) {
                // Marked as a poll: the exit and the worker keep off the
                // io_context until the write has been started.
                betweenPolls = true;
                pumping_ = true;
                pumpThread_ = std::this_thread::get_id();
            }
            direct = outgoing_.empty() && (pumpingHereLocked() || handOff_->streamFreeHere());
            if (!direct) {
                outgoing_.push_back(std::move(message));
                if (!takePosted_) {
                    takePosted_ = true;
                    asio::post(io_, [self = shared_from_this()] { self->takeOutgoing(); });
                    wakeDriverLocked();
                }
            }
        }
        if (direct) {
            // Outside the lock: the write may reach the socket.
            queueMessage(std::move(message));
        }
        if (betweenPolls) {
            MutexLock lock(mutex_);
            pumping_ = false;
            pumpThread_ = {};
            unparkWatchLocked();
            if (driver_ != Driver::Main) {
                // Taken back meanwhile: the worker runs the completion.
            } else if (exiting_ || reclaim_) {
                handBackLocked();
            } else {
                // The write's completion (and whatever else is ready) runs
                // in the main loop's next pass, not inside this send.
                RunLoop::main().post([self = shared_from_this()] { self->pump(); });
            }
        }
    }

    // The driver: queues what the public operations have sent, in order.
    void takeOutgoing() MORVANE_EXCLUDES(mutex_) {
        std::deque<Outgoing> taken;
        {
            MutexLock lock(mutex_);
            taken.swap(outgoing_);
            takePosted_ = false;
        }
        for (auto& message : taken) {
            queueMessage(std::move(message));
        }
        maybeHandToMain();
    }

    // Under mutex_, once a poll is done: the socket's watch set to nothing
    // during the poll (see pump) watches the socket's input again; input
    // that came meanwhile makes the main loop's next pass poll again.
    void unparkWatchLocked() MORVANE_REQUIRES(mutex_) {
        if (watchParked_) {
            watchParked_ = false;
            if (watch_) {
                watch_->setEvents(RunLoop::Readable);
            }
        }
    }

    // Under mutex_: true on the thread of the main loop's poll, while it
    // runs.
    bool pumpingHereLocked() const MORVANE_REQUIRES(mutex_) {
        return driver_ == Driver::Main && pumping_ && pumpThread_ == std::this_thread::get_id();
    }

    // Under mutex_, after a task was posted to the io_context: while the
    // main loop drives, a poll of it runs the task: the next one (a posted
    // task brings it) when it is polling now, else the worker takes the
    // io_context back and runs it.
    void wakeDriverLocked() MORVANE_REQUIRES(mutex_) {
        if (driver_ != Driver::Main) {
            return;
        }
        if (pumping_) {
            RunLoop::main().post([self = shared_from_this()] { self->pump(); });
            return;
        }
        handBackLocked();
    }

    // Under mutex_, while the main loop drives and does not poll: the worker
    // drives from now on (wake it). The watch goes first: the socket may stay
    // readable, and a level-triggered watch would spin.
    void handBackLocked(bool wakeWorker = true) MORVANE_REQUIRES(mutex_) {
        if (watch_) {
            watch_->cancel();
            watch_.reset();
        }
        watchParked_ = false;
        mainDriving_ = false;
        reclaim_ = false;
        driver_ = Driver::Worker;
        if (wakeWorker) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(handBackFd_, &one, sizeof one);
        }
    }

    // --- Driving ------------------------------------------------------------

    // Worker: runs the io_context until the I/O is over, lending it to the
    // main loop meanwhile whenever the connection is open and idle.
    void drive() {
        for (;;) {
            io_.run();
            if (!toMain_) {
                return;  // out of work: the connection has ended
            }
            toMain_ = false;
            lendToMain();
            // Quiet for half the idle time: the worker keeps the io_context
            // until the server answers the idle timer's ping (or is lost).
            awaitingPeer_ = keepAlive() && Clock::now() >= pingDue();
            io_.restart();
            if (pendingEnd_) {
                const error_code ec = *pendingEnd_;
                pendingEnd_.reset();
                if (state_ == State::Open) {
                    streamEnded(ec);
                }
            }
        }
    }

    // Worker: hands the io_context to the main loop, unless a send or the
    // close waits for the worker's run, and waits until it drives again.
    // Meanwhile it watches the socket for its end alone (a hang-up or an
    // error, never the input the main loop reads, which does not wake it),
    // so that a dropped link is reported also while the main loop does not
    // run: it then takes the io_context back at once, or, while the main
    // loop polls it, once that poll is done. It does the same once half the
    // idle time has passed with nothing from the server, so that the idle
    // timer pings it (or gives up on it) whether or not the main loop runs.
    void lendToMain() MORVANE_EXCLUDES(mutex_) {
        // Taken while this thread still drives: the main loop may close it.
        int socket = beast::get_lowest_layer(*ws_).native_handle();
        {
            MutexLock lock(mutex_);
            if (exiting_ || !accepting_ || takePosted_ || handBackFd_ < 0) {
                return;
            }
            mainDriving_ = true;
            driver_ = Driver::Main;
            // Watched from now on, so that a host that waits for the main
            // loop's descriptor sees the server's input before the first
            // poll. The socket is the driver's: its number stays valid while
            // the main loop drives.
            watch_ = RunLoop::main().watch(socket, RunLoop::Readable,
                                           [weak = weak_from_this()](unsigned) {
                                               if (auto self = weak.lock()) {
                                                   self->pump(true);
                                               }
                                           });
            RunLoop::main().post([self = shared_from_this()] { self->pump(); });
        }
        bool watchQuiet = keepAlive();
        for (;;) {
            pollfd fds[2] = {{handBackFd_, POLLIN, 0}, {socket, POLLRDHUP, 0}};
            const int wait = watchQuiet ? millisecondsUntil(pingDue()) : -1;
            if (::poll(fds, 2, wait) < 0 && errno != EINTR) {
                socket = -1;  // cannot be watched: wait for the main loop alone
            }
            if ((fds[0].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto n = ::read(handBackFd_, &count, sizeof count);
            }
            MutexLock lock(mutex_);
            if (driver_ == Driver::Worker) {
                return;
            }
            const bool hungUp = socket >= 0 && fds[1].revents != 0;
            const bool quiet = watchQuiet && Clock::now() >= pingDue();
            if (hungUp || quiet) {
                if (!pumping_) {
                    handBackLocked(false);
                    return;
                }
                reclaim_ = true;
                socket = -1;
                watchQuiet = false;
            }
        }
    }

    // The driver, on the worker: once the connection is open and nothing
    // but the read is in flight, the main loop takes over.
    void maybeHandToMain() MORVANE_EXCLUDES(mutex_) {
        if (mainDriving_ || toMain_ || awaitingPeer_ || !idleOpen()) {
            return;
        }
        {
            MutexLock lock(mutex_);
            if (exiting_) {
                return;
            }
        }
        toMain_ = true;
        io_.stop();
    }

    // The driver: open with only the read in flight.
    bool idleOpen() const {
        return state_ == State::Open && !writing_ && queue_.empty() && !closeRequested_ &&
               !pendingEnd_;
    }

    // Main loop: runs what the io_context has ready (the read that the
    // socket's input completes, and their handlers), then hands the
    // io_context back to the worker unless the connection is still open and
    // idle. Not re-entered by a handler that runs the main loop nested. The
    // loop leaves the socket's watch out of such a nested run while the
    // watch's own callback polls; a poll that a posted task runs sets the
    // watch to nothing instead when the nested run finds the socket
    // readable (`fromWatch`), until the poll is done: else the level-
    // triggered watch would keep the main loop's descriptor readable for
    // input that only that poll reads, and a host's nested pump would spin.
    void pump(bool fromWatch = false) MORVANE_EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            if (driver_ != Driver::Main) {
                return;
            }
            if (pumping_) {
                if (fromWatch && watch_ && !watchParked_) {
                    watchParked_ = true;
                    watch_->setEvents(0);
                }
                return;
            }
            pumping_ = true;
            pumpThread_ = std::this_thread::get_id();
        }
        io_.restart();
        io_.poll();
        {
            MutexLock lock(mutex_);
            pumping_ = false;
            pumpThread_ = {};
            unparkWatchLocked();
            if (driver_ == Driver::Main && (exiting_ || reclaim_ || !idleOpen())) {
                handBackLocked();
            }
        }
    }

    void stopAccepting() MORVANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        accepting_ = false;
    }

    // --- Keep-alive ---------------------------------------------------------

    bool keepAlive() const { return options_.idleTimeout.count() > 0; }

    // The driver: something came from the server (a message or a control
    // frame), so the link is not quiet.
    void heard() {
        lastHeard_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        awaitingPeer_ = false;
    }

    // When the idle timer pings a server that says nothing more (any thread).
    Clock::time_point pingDue() const {
        return Clock::time_point(Clock::duration(lastHeard_.load(std::memory_order_relaxed))) +
               options_.idleTimeout / 2;
    }

    static int millisecondsUntil(Clock::time_point due) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
        return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }

    // The driver, once open: Beast's idle timer with its pings; it runs
    // beside each read.
    void startKeepAlive() {
        if (keepAlive()) {
            ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                            options_.idleTimeout, true});
        }
    }

    // The driver: the idle timer stops (its wait is cancelled).
    void stopKeepAlive() {
        ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                        websocket::stream_base::none(), false});
    }

    // --- Opening ------------------------------------------------------------

    void begin() {
        target_ = NetworkUrl::parse(url_, "wss");
        if (!target_) {
            failBeforeOpen(
                makeError(kInvalidUrl, "Invalid URL: only absolute wss URLs are opened"));
            return;
        }
        std::string problem;
        tls_ = TlsContext::client(problem);
        if (!tls_) {
            failBeforeOpen(networkError("TLS set-up failed: " + problem));
            return;
        }
        ws_.emplace(io_, *tls_);
        if (!TlsContext::prepare(ws_->next_layer().native_handle(), target_->host, target_->port,
                                 target_->hostIsIp, problem)) {
            failBeforeOpen(networkError("TLS set-up failed: " + problem));
            return;
        }
        ws_->read_message_max(options_.maxMessageSize);
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
            const bool wasAwaiting = awaitingPeer_;
            heard();
            if (kind == websocket::frame_type::close) {
                closeReceived_ = true;
            } else if (wasAwaiting) {
                // The server answered: the main loop may read again, once
                // the read under way has given the stream back.
                asio::post(io_, [self = shared_from_this()] { self->maybeHandToMain(); });
            }
        });
        // The upgrade request carries the handshake's own fields alone: the
        // library's default User-Agent is taken out.
        ws_->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.erase(http::field::user_agent); }));

        deadline_.expires_after(options_.openTimeout);
        deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) {
                self->openTimedOut();
            }
        });
        const auto self = shared_from_this();
        TlsConnect::start(
            resolver_, ws_->next_layer(), *target_,
            {[self] { return self->state_ == State::Connecting; },
             [](TlsConnect::Stream& stream) {
                 error_code ignored;
                 stream.next_layer().set_option(tcp::no_delay(true), ignored);
             },
             [self](const std::optional<std::string>& failure) { self->tlsDone(failure); }});
    }

    void openTimedOut() {
        if (state_ != State::Connecting) {
            return;
        }
        failBeforeOpen(networkError("the connection did not open within " +
                                    std::to_string(options_.openTimeout.count()) + " ms"));
    }

    // The TLS connection stands (no failure) or could not be made.
    void tlsDone(const std::optional<std::string>& failure) {
        if (failure) {
            failBeforeOpen(networkError(*failure));
            return;
        }
        ws_->async_handshake(
            handshakeResponse_, target_->hostHeader, target_->target,
            [self = shared_from_this()](const error_code& ec) { self->handshakeDone(ec); });
    }

    void handshakeDone(const error_code& ec) {
        if (state_ != State::Connecting) {
            return;
        }
        if (ec == websocket::error::upgrade_declined) {
            const int status = static_cast<int>(handshakeResponse_.result_int());
            failBeforeOpen(makeError(kHandshakeRefused,
                                     "Handshake refused with status " + std::to_string(status),
                                     {{"status", status}}));
            return;
        }
        if (ec) {
            failBeforeOpen(isTransportError(ec)
                               ? networkError(ec.message())
                               : makeError(kHandshakeFailed, "Handshake failed: " + ec.message()));
            return;
        }
        state_ = State::Open;
        deadline_.cancel();
        heard();
        startKeepAlive();
        readNext();
        writeNext();
        deliverOnMain([h = &handlers_] {
            if (h->onOpen) {
                h->onOpen();
            }
        });
        maybeHandToMain();
    }

    // --- Reading ------------------------------------------------------------

    void readNext() {
        ws_->async_read(
            readBuffer_,
            [self = shared_from_this()](const error_code& ec, std::size_t) { self->readDone(ec); });
    }

    void readDone(const error_code& ec) {
        if (state_ != State::Open) {
            return;
        }
        if (ec) {
            streamEnded(ec);
            return;
        }
        heard();
        const auto data = readBuffer_.cdata();
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        Bytes payload(begin, begin + data.size());
        readBuffer_.consume(readBuffer_.size());
        const bool binary = ws_->got_binary();
        if (mainDriving_) {
            // On the main thread already: its replies go out as it sends them.
            if (handlers_.onMessage) {
                handlers_.onMessage(payload, binary);
            }
            if (state_ == State::Open) {
                readNext();
            }
            return;
        }
        deliverOnMain(
            [h = &handlers_, &payload, binary] {
                if (h->onMessage) {
                    h->onMessage(payload, binary);
                }
            },
            true);
        // The handler's replies go out first.
        takeOutgoing();
        if (state_ == State::Open) {
            readNext();
        }
    }

    // The stream of an open connection ended: a closing handshake, a broken
    // frame, or the transport.
    void streamEnded(const error_code& ec) {
        if (mainDriving_) {
            // The worker reports it (the error event is the worker's): the
            // main loop hands the io_context back after this poll.
            if (!pendingEnd_) {
                pendingEnd_ = ec;
            }
            return;
        }
        // After our close frame went out, the connection ends as the kit
        // asked, whether or not the server finished the closing handshake
        // (a server may just drop the link, or never answer): no error, and
        // not the 1006 of a lost link.
        if (closeSent_ && ec != websocket::error::closed) {
            finishOpen(closeReason_.code, std::string(closeReason_.reason.c_str()), false,
                       std::nullopt);
            return;
        }
        // Once the server's close frame is in, a failure of the echo or of
        // the teardown does not make the close less clean.
        if (ec == websocket::error::closed || (closeReceived_ && isTransportError(ec))) {
            const auto& reason = ws_->reason();
            const int code = reason.code == websocket::close_code::none
                                 ? kCloseNoStatus
                                 : static_cast<int>(reason.code);
            finishOpen(code, std::string(reason.reason.c_str()), true, std::nullopt);
            return;
        }
        if (ec == websocket::error::message_too_big) {
            finishOpen(static_cast<int>(websocket::close_code::too_big), "", false,
                       makeError(kProtocolError, "Message too big: " + ec.message()));
            return;
        }
        if (ec == websocket::error::bad_frame_payload) {
            finishOpen(static_cast<int>(websocket::close_code::bad_payload), "", false,
                       makeError(kProtocolError, "Invalid text payload: " + ec.message()));
            return;
        }
        if (ec == websocket::condition::protocol_violation) {
            finishOpen(static_cast<int>(websocket::close_code::protocol_error), "", false,
                       makeError(kProtocolError, "Protocol error: " + ec.message()));
            return;
        }
        const Error error = ec == beast::error::timeout
                                ? networkError("no answer to a ping within " +
                                               std::to_string(options_.idleTimeout.count()) + " ms")
                                : networkError(ec.message());
        state_ = State::Closed;
        stopAccepting();
        teardown();
        if (handlers_.onError) {
            handlers_.onError(error);
        }
        finishOpen(kCloseAbnormal, "", false, error);
    }

    // --- Writing ------------------------------------------------------------

    void queueMessage(Outgoing message) {
        if (state_ == State::Closed || closeRequested_) {
            return;
        }
        queue_.push_back(std::move(message));
        writeNext();
    }

    void requestClose(int code, const std::string& reason) {
        if (state_ == State::Closed || closeRequested_) {
            return;
        }
        closeRequested_ = true;
        closeReason_ = websocket::close_reason(
            static_cast<websocket::close_code>(isSendableCloseCode(code) ? code : 1000),
            closeReasonText(reason));
        writeNext();
    }

    // One write at a time: the queued messages in order, then the close.
    void writeNext() {
        if (state_ != State::Open || writing_) {
            return;
        }
        if (!queue_.empty()) {
            writing_ = true;
            current_ = std::move(queue_.front());
            queue_.pop_front();
            ws_->binary(current_.binary);
            ws_->async_write(asio::buffer(current_.data),
                             [self = shared_from_this()](const error_code& ec, std::size_t) {
                                 self->writeDone(ec);
                             });
            return;
        }
        if (closeRequested_ && !closeSent_) {
            closeSent_ = true;
            writing_ = true;
            // From here on requestTimeout bounds the wait for the server.
            stopKeepAlive();
            ws_->async_close(closeReason_, [self = shared_from_this()](const error_code& ec) {
                self->closeDone(ec);
            });
            // The server has requestTimeout to answer the close frame.
            deadline_.expires_after(options_.requestTimeout);
            deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
                if (!ec && self->state_ == State::Open) {
                    self->teardown();
                }
            });
        }
    }

    void writeDone(const error_code& ec) {
        writing_ = false;
        current_ = Outgoing{};
        if (state_ != State::Open) {
            return;
        }
        if (ec) {
            streamEnded(ec);
            return;
        }
        writeNext();
        maybeHandToMain();
    }

    void closeDone(const error_code& ec) {
        writing_ = false;
        if (state_ != State::Open) {
            return;
        }
        streamEnded(ec ? ec : error_code(websocket::error::closed));
    }

    // --- Ending -------------------------------------------------------------

    void teardown() {
        error_code ignored;
        deadline_.cancel();
        resolver_.cancel();
        if (ws_) {
            // Else the idle timer's wait would keep the io_context running.
            stopKeepAlive();
            beast::get_lowest_layer(*ws_).close(ignored);
        }
    }

    void failBeforeOpen(const Error& error) {
        state_ = State::Closed;
        stopAccepting();
        teardown();
        if (handlers_.onError) {
            handlers_.onError(error);
        }
        end_ = End{kCloseAbnormal, "", false, error};
        work_.reset();
    }

    void finishOpen(int code, const std::string& reason, bool clean,
                    const std::optional<Error>& error) {
        state_ = State::Closed;
        stopAccepting();
        teardown();
        deliverOnMain([h = &handlers_, code, &reason, clean] {
            if (h->onClose) {
                h->onClose(code, reason, clean);
            }
        });
        end_ = End{code, reason, clean, error};
        work_.reset();
    }

    // Once the I/O is over: the TLS objects and this thread's OpenSSL state
    // go before the end event, so that nothing of OpenSSL is left running
    // when a host (or a test) takes the end event as its cue to exit.
    void releaseTls() {
        ws_.reset();
        tls_.reset();
        OPENSSL_thread_stop();
    }

    void deliverEnd() {
        deliverOnMain([h = &handlers_, &end = end_] {
            if (h->onEnd) {
                h->onEnd(end.code, end.reason, end.clean, end.error);
            }
        });
    }

    // The worker waits while the main queue runs the handler, so a task may
    // refer to this object and to the worker's locals.
    void deliverOnMain(std::function<void()> task, bool streamFree = false) {
        handOff_->run(std::move(task), streamFree);
    }

    // At exit (any thread): no more events, no more sends, and the I/O ends
    // at once. The posted task holds no reference: it runs only while the
    // worker, which holds one, runs the io_context.
    //
    // While the main loop drives, the worker takes the io_context back at
    // once when the main loop is not polling it now (or when the exit comes
    // from inside its poll, which is never returned to); else the poll hands
    // it back when it is done.
    void stopForExit() MORVANE_EXCLUDES(mutex_) {
        stopAccepting();
        handOff_->close();
        {
            MutexLock lock(mutex_);
            exiting_ = true;
            if (driver_ == Driver::Main &&
                (!pumping_ || pumpThread_ == std::this_thread::get_id())) {
                // A poll that the exit left behind counts as work of the
                // io_context for good: the worker's run stops without it.
                abandonedPoll_ = pumping_;
                handBackLocked();
            }
        }
        asio::post(io_, [this] { abortForExit(); });
    }

    // Worker: ends every operation without a word (their handlers find the
    // connection closed) and lets the io_context run out.
    void abortForExit() MORVANE_EXCLUDES(mutex_) {
        state_ = State::Closed;
        teardown();
        work_.reset();
        bool abandoned = false;
        {
            MutexLock lock(mutex_);
            abandoned = abandonedPoll_;
        }
        if (abandoned) {
            io_.stop();
        }
    }

    const std::string url_;
    const Handlers handlers_;
    const Options options_;
    const std::shared_ptr<MainHandOff> handOff_ = std::make_shared<MainHandOff>();

    Mutex mutex_;
    // Sends and close are still taken.
    bool accepting_ MORVANE_GUARDED_BY(mutex_) = true;
    // Sent, not yet taken by the worker.
    std::deque<Outgoing> outgoing_ MORVANE_GUARDED_BY(mutex_);
    // A takeOutgoing() task is queued.
    bool takePosted_ MORVANE_GUARDED_BY(mutex_) = false;
    enum class Driver { Worker, Main };
    // Who runs the io_context.
    Driver driver_ MORVANE_GUARDED_BY(mutex_) = Driver::Worker;
    // The main loop polls it now, on this thread.
    bool pumping_ MORVANE_GUARDED_BY(mutex_) = false;
    std::thread::id pumpThread_ MORVANE_GUARDED_BY(mutex_);
    // The process exits.
    bool exiting_ MORVANE_GUARDED_BY(mutex_) = false;
    // The socket, while the main loop drives.
    std::shared_ptr<RunLoop::Watch> watch_ MORVANE_GUARDED_BY(mutex_);
    // watch_ is set to nothing until the poll under way is done.
    bool watchParked_ MORVANE_GUARDED_BY(mutex_) = false;
    // The exit came from inside a poll.
    bool abandonedPoll_ MORVANE_GUARDED_BY(mutex_) = false;
    // The worker wants it back after the poll.
    bool reclaim_ MORVANE_GUARDED_BY(mutex_) = false;
    const int handBackFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // wakes the lending worker

    // The driver's (handed over through mutex_, see the class comment).
    bool mainDriving_ = false;  // the main loop runs the io_context
    bool toMain_ = false;       // the worker's run() stopped to lend it to the main loop
    std::optional<error_code> pendingEnd_;  // how the stream ended while the main loop drove
    // The worker took the io_context back from a quiet link and keeps it
    // until something comes from the server.
    bool awaitingPeer_ = false;
    // When something last came from the server (Clock ticks): the driver
    // sets it, the lending worker reads it to know when the link is quiet.
    std::atomic<Clock::rep> lastHeard_{0};

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    tcp::resolver resolver_;
    asio::steady_timer deadline_;
    std::optional<NetworkUrl> target_;
    std::shared_ptr<ssl::context> tls_;
    std::optional<websocket::stream<TlsStream>> ws_;
    websocket::response_type handshakeResponse_;
    beast::flat_buffer readBuffer_;
    State state_ = State::Connecting;
    std::deque<Outgoing> queue_;
    Outgoing current_;
    bool writing_ = false;
    bool closeRequested_ = false;
    bool closeSent_ = false;
    bool closeReceived_ = false;
    struct End {
        int code = kCloseAbnormal;
        std::string reason;
        bool clean = false;
        std::optional<Error> error;
    };
    End end_;  // what the end event reports, once the I/O is over
    websocket::close_reason closeReason_;
};

struct InstalledFactory {
    Mutex mutex;
    WebSocketClient::Factory factory MORVANE_GUARDED_BY(mutex);
};

// Never destroyed: connections may still be made while the process exits.
InstalledFactory& installedFactory() {
    static auto* const installed = new InstalledFactory;
    return *installed;
}

}  // namespace

std::shared_ptr<WebSocketClient> WebSocketClient::create(const std::string& url, Handlers handlers,
                                                         const Options& options) {
    Factory factory;
    {
        auto& installed = installedFactory();
        MutexLock lock(installed.mutex);
        factory = installed.factory;
    }
    if (factory) {
        return factory(url, std::move(handlers), options);
    }
    auto client = std::make_shared<BeastWebSocketClient>(url, std::move(handlers), options);
    client->start();
    return client;
}

std::shared_ptr<WebSocketClient> WebSocketClient::create(const std::string& url,
                                                         Handlers handlers) {
    return create(url, std::move(handlers), Options{});
}

void WebSocketClient::setFactory(Factory factory) {
    auto& installed = installedFactory();
    {
        MutexLock lock(installed.mutex);
        installed.factory.swap(factory);
    }
    // The factory replaced is destroyed here, after the lock is let go.
}

}  // namespace morvane::platform
