/*
 * Plays a WebSocket connection and the factory that creates it. Outgoing messages pass through
 * `record` into `sent_`, where the waiting methods see them; the open, message, close and end
 * events go the other way, through `post` to the main queue and the handlers. `closed_` and
 * `closeRequest_`, both guarded by `mutex_`, decide whether a send still counts and whether an end
 * may still be delivered. The factory hooks into WebSocketClient::setFactory and keeps its list of
 * clients in a state object shared with the installed callback.
 */
#include "fakes/FakeWebSocketClient.h"

#include <utility>

#include "morvane/platform/runloop/DispatchQueue.h"

namespace morvane::tools {

using platform::Error;

FakeWebSocketClient::FakeWebSocketClient(std::string url, Handlers handlers, Options options)
    : url_(std::move(url)), handlers_(std::move(handlers)), options_(options) {}

void FakeWebSocketClient::open() {
    std::lock_guard lock(mutex_);
    ++openCalls_;
}

void FakeWebSocketClient::sendText(const std::string& text) {
    record(Sent{false, toBytes(text)});
}

void FakeWebSocketClient::sendBinary(const Bytes& bytes) {
    record(Sent{true, bytes});
}

// Common path of both send methods. The lock is taken twice, so that the observer can run in
// between and may itself call `sent()`, `close()` or a deliver method, which lock the same
// non-recursive mutex.
void FakeWebSocketClient::record(Sent sent) {
    std::function<void(const Sent&)> observer;
    {
        std::lock_guard lock(mutex_);
        // A message dropped here reaches neither the observer nor `sent_`.
        if (closed_ || closeRequest_) {
            return;
        }
        observer = sendObserver_;
    }
    // The observer is the test's code: called without the lock.
    if (observer) {
        observer(sent);
    }
    {
        std::lock_guard lock(mutex_);
        // Recorded only after the observer has returned, so a thread woken from `waitForSent` can
        // rely on the observer's work for that message being done.
        sent_.push_back(std::move(sent));
    }
    changed_.notify_all();
}

void FakeWebSocketClient::setSendObserver(std::function<void(const Sent&)> observer) {
    std::lock_guard lock(mutex_);
    sendObserver_ = std::move(observer);
}

void FakeWebSocketClient::close(int code, const std::string& reason) {
    bool answer = false;
    {
        std::lock_guard lock(mutex_);
        // The first close wins: a second call changes neither the stored code and reason nor posts
        // another event.
        if (closed_ || closeRequest_) {
            return;
        }
        closeRequest_ = CloseRequest{code, reason};
        // Copied here and acted on after the block, because `deliverClose` locks `mutex_` itself
        // and would deadlock if called with it held.
        answer = answersClose_;
    }
    changed_.notify_all();
    if (answer) {
        deliverClose(code, reason, true);
    }
}

std::vector<FakeWebSocketClient::Sent> FakeWebSocketClient::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

bool FakeWebSocketClient::waitForSent(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
}

bool FakeWebSocketClient::waitForSentOrClose(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Looks at `closeRequest_`, which only `close()` sets. A close that the test plays with
    // `deliverClose` doesn't end this wait.
    return changed_.wait_for(lock, timeout,
                             [&] { return sent_.size() >= count || closeRequest_.has_value(); });
}

std::optional<FakeWebSocketClient::CloseRequest> FakeWebSocketClient::closeRequest() const {
    std::lock_guard lock(mutex_);
    return closeRequest_;
}

int FakeWebSocketClient::openCalls() const {
    std::lock_guard lock(mutex_);
    return openCalls_;
}

bool FakeWebSocketClient::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// The block holds a shared pointer to the client, so an event still queued when the last outside
// owner lets go finds its handlers alive. This requires the client to be owned by a shared_ptr, as
// the factory makes it. `handlers_` is const and is read without the lock.
void FakeWebSocketClient::post(std::function<void(const Handlers&)> event) {
    platform::DispatchQueue::main()->async(
        [self = shared_from_this(), event = std::move(event)] { event(self->handlers_); });
}

void FakeWebSocketClient::deliverOpen() {
    post([](const Handlers& h) {
        if (h.onOpen) {
            h.onOpen();
        }
    });
}

void FakeWebSocketClient::deliverMessage(const Bytes& payload, bool binary) {
    post([payload, binary](const Handlers& h) {
        if (h.onMessage) {
            h.onMessage(payload, binary);
        }
    });
}

void FakeWebSocketClient::deliverServerText(const std::string& text) {
    deliverMessage(toBytes(text), true);
}

void FakeWebSocketClient::deliverClose(int code, const std::string& reason, bool clean) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        // Set before the events are queued: `isClosed()` is true and sends are dropped even while
        // `onClose` still waits for the main loop to run. The flag is shared with `deliverEnd`, so
        // whichever comes first delivers the end and the other does nothing.
        closed_ = true;
    }
    changed_.notify_all();
    post([code, reason, clean](const Handlers& h) {
        if (h.onClose) {
            h.onClose(code, reason, clean);
        }
        // One block runs both handlers, so `onEnd` follows `onClose` with no other main queue work
        // in between.
        if (h.onEnd) {
            h.onEnd(code, reason, clean, std::nullopt);
        }
    });
}

void FakeWebSocketClient::deliverError(const Error& error) {
    // Doesn't look at `closed_`: an error is passed on even after the connection has ended.
    if (handlers_.onError) {
        handlers_.onError(error);
    }
}

void FakeWebSocketClient::deliverEnd(const std::optional<Error>& error) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
    }
    changed_.notify_all();
    post([error](const Handlers& h) {
        if (h.onEnd) {
            // 1006 is the WebSocket code for a connection that ended without a close frame.
            h.onEnd(1006, "", false, error);
        }
    });
}

void FakeWebSocketClient::drop() {
    // `onError` has returned before the close is queued, so the handlers see the error first even
    // when another thread runs the main loop.
    deliverError(networkError());
    deliverClose(1006, "", false);
}

void FakeWebSocketClient::setAnswersClose(bool answers) {
    std::lock_guard lock(mutex_);
    answersClose_ = answers;
}

Error FakeWebSocketClient::networkError(const std::string& text) {
    return Error("WebSocket", 1, {{Error::kLocalizedDescriptionKey, "Network error: " + text}});
}

Error FakeWebSocketClient::handshakeRefused(int status) {
    // The status is given twice, in the text and as a number under "status": 401 gives "Handshake
    // refused with status 401" and the value 401.
    return Error("WebSocket", 2,
                 {{Error::kLocalizedDescriptionKey,
                   "Handshake refused with status " + std::to_string(status)},
                  {"status", status}});
}

// --- Factory ----------------------------------------------------------------------

struct FakeWebSocketFactory::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::shared_ptr<FakeWebSocketClient>> clients;
    std::function<void(const std::shared_ptr<FakeWebSocketClient>&)> creationObserver;
};

// The installed callback captures the state and not `this`, so a call still running when the
// factory object is destroyed keeps a valid mutex and list.
FakeWebSocketFactory::FakeWebSocketFactory() : state_(std::make_shared<State>()) {
    platform::WebSocketClient::setFactory(
        [state = state_](const std::string& url, platform::WebSocketClient::Handlers handlers,
                         const platform::WebSocketClient::Options& options) {
            auto client = std::make_shared<FakeWebSocketClient>(url, std::move(handlers), options);
            std::function<void(const std::shared_ptr<FakeWebSocketClient>&)> observer;
            {
                std::lock_guard lock(state->mutex);
                // Added before the observer is called, so the observer already finds the client
                // through `last()` or `clients()`.
                state->clients.push_back(client);
                // Copied so that it can be called after the lock is released; `clients()`,
                // `last()` and `count()` take the same mutex.
                observer = state->creationObserver;
            }
            state->changed.notify_all();
            if (observer) {
                observer(client);
            }
            return std::shared_ptr<platform::WebSocketClient>(client);
        });
}

FakeWebSocketFactory::~FakeWebSocketFactory() {
    platform::WebSocketClient::setFactory(nullptr);
}

void FakeWebSocketFactory::setCreationObserver(
    std::function<void(const std::shared_ptr<FakeWebSocketClient>&)> observer) {
    std::lock_guard lock(state_->mutex);
    state_->creationObserver = std::move(observer);
}

std::vector<std::shared_ptr<FakeWebSocketClient>> FakeWebSocketFactory::clients() const {
    std::lock_guard lock(state_->mutex);
    return state_->clients;
}

std::shared_ptr<FakeWebSocketClient> FakeWebSocketFactory::last() const {
    std::lock_guard lock(state_->mutex);
    // Null until the first client has been created.
    return state_->clients.empty() ? nullptr : state_->clients.back();
}

std::size_t FakeWebSocketFactory::count() const {
    std::lock_guard lock(state_->mutex);
    return state_->clients.size();
}

bool FakeWebSocketFactory::waitForClients(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->clients.size() >= count; });
}

}  // namespace morvane::tools
