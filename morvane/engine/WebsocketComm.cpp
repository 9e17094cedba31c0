/*
 * Joins a WebSocket client to two weakly held observers: one receives the text of incoming
 * messages, the other hears of sends, lost connections, network errors and the link's end. The
 * event handlers share one small Observers block with the link and never touch the link itself, so
 * events that come after the link is destroyed still find valid memory. create() fills that block
 * before it builds the client, because events may follow at once. Each send writes its log line,
 * notifies the timeout observer and then hands the data to the client.
 */
#include "morvane/engine/WebsocketComm.h"

#include <atomic>
#include <optional>

#include "morvane/engine/LogMask.h"
#include "morvane/engine/WebsocketObserverProtocol.h"
#include "morvane/engine/WebsocketTimeoutProtocol.h"
#include "morvane/platform/core/Error.h"
#include "morvane/platform/log/StandardOutput.h"
#include "morvane/platform/net/WebSocketClient.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/PLog.h"

namespace morvane {

namespace {

// The code a WebSocket client reports itself when the connection drops without a close frame; it
// is never sent by the peer.
constexpr int kAbnormalClosure = 1006;
// Matched as a case-sensitive substring: "Network is down" matches, "network is down" does not.
constexpr const char* kNetwork = "Network";

// Every link of the process gets the next number (WebsocketComm::serial).
std::atomic<std::uint64_t> nextSerial{1};

const char* flag(bool value) {
    return value ? "true" : "false";
}

// For CardData the masked text is discarded, so not even a length is logged: "Websocket sent
// bytes: " stands alone.
std::string sendLine(const char* words, const std::string& masked, WebsocketComm::Content content) {
    if (content == WebsocketComm::Content::CardData) {
        return words;
    }
    return std::string(words) + masked;
}

}  // namespace

// What the event handlers reach: the two observers, weakly. Shared by the
// handlers, never pointing back at the link.
struct WebsocketComm::Observers {
    // Both pointers are assigned in create() before the client exists and not changed afterwards,
    // so the handlers read them without a lock.
    std::weak_ptr<WebsocketObserverProtocol> observer;
    std::weak_ptr<WebsocketTimeoutProtocol> observerTimeout;
    // A copy of the link's number, so that the end event can name the link without a pointer to
    // it.
    std::uint64_t serial = 0;
    // Set on the main thread by the end event; read from any thread.
    std::atomic<bool> ended{false};
};

std::shared_ptr<WebsocketComm> WebsocketComm::create(
    const std::string& url, std::weak_ptr<WebsocketObserverProtocol> observer,
    std::weak_ptr<WebsocketTimeoutProtocol> observerTimeout) {
    PLog::info("Starting websocket");
    std::shared_ptr<WebsocketComm> comm(new WebsocketComm());
    comm->observers_ = std::make_shared<Observers>();
    comm->observers_->observer = std::move(observer);
    comm->observers_->observerTimeout = std::move(observerTimeout);
    // fetch_add returns the value before the addition: the first link gets 1, the next 2, and 0
    // stays the mark of a link not yet numbered.
    comm->serial_ = nextSerial.fetch_add(1);
    comm->observers_->serial = comm->serial_;
    comm->setupEvents(url);
    return comm;
}

WebsocketComm::~WebsocketComm() = default;

bool WebsocketComm::hasEnded() const {
    return observers_->ended;
}

void WebsocketComm::setupEvents(const std::string& url) {
    platform::WebSocketClient::Handlers handlers;
    // The lambdas capture this local pointer. Using the member instead would capture `this` and
    // leave them dangling once the link is destroyed.
    const std::shared_ptr<Observers> observers = observers_;

    handlers.onOpen = [] { PLog::info("Websocket opened"); };

    handlers.onClose = [observers](int code, const std::string& reason, bool clean) {
        PLog::info("Websocket closed");
        platform::StandardOutput::writeLine("[WEBSOCKET] close...");
        platform::StandardOutput::writeLine("[WEBSOCKET] Code " + std::to_string(code));
        platform::StandardOutput::writeLine("[WEBSOCKET] Reason " + reason);
        platform::StandardOutput::writeLine(std::string("[WEBSOCKET] Clean ") + flag(clean));
        // Another code, such as 1000, is only logged here; the observer learns of that link's end
        // from onEnd.
        if (code == kAbnormalClosure) {
            if (auto timeout = observers->observerTimeout.lock()) {
                timeout->connectionError();
            }
        }
    };

    handlers.onEnd = [observers](int code, const std::string& reason, bool clean,
                                 const std::optional<platform::Error>& error) {
        PLog::info("Websocket end");
        platform::StandardOutput::writeLine("[WEBSOCKET] end...");
        platform::StandardOutput::writeLine("[WEBSOCKET] Code " + std::to_string(code));
        platform::StandardOutput::writeLine("[WEBSOCKET] Reason " + reason);
        platform::StandardOutput::writeLine(std::string("[WEBSOCKET] WasClean ") + flag(clean));
        if (error) {
            platform::StandardOutput::writeLine("[WEBSOCKET] Error " + error->description());
        }
        // Set before the observer is looked up, so hasEnded() turns true even when the observer is
        // already gone, and an observer that asks from inside linkEnded gets true.
        observers->ended = true;
        if (auto timeout = observers->observerTimeout.lock()) {
            timeout->linkEnded(observers->serial);
        }
    };

    handlers.onError = [observers](const platform::Error& error) {
        PLog::error("Websocket error", error);
        // Errors without the word are logged and start no retry. The call is made on the thread
        // that reports the error; it is not moved to the main thread.
        if (error.description().find(kNetwork) != std::string::npos) {
            if (auto timeout = observers->observerTimeout.lock()) {
                timeout->retryConnection();
            }
        }
    };

    handlers.onMessage = [observers](const Bytes& payload, bool binary) {
        // The server sends every message as binary UTF-8 text.
        if (!binary) {
            return;
        }
        std::string text(payload.begin(), payload.end());
        // A text frame or invalid UTF-8 is dropped before the log line below, so "received event"
        // marks only messages that passed both checks.
        if (!platform::Text::isValidUtf8(text)) {
            return;
        }
        PLog::info("Websocket received event");
        // The locked pointer keeps the observer alive until onMessage returns.
        if (auto observer = observers->observer.lock()) {
            observer->onMessage(text);
        }
    };

    // An event may come before websocket_ is assigned, which is harmless because no handler reads
    // it.
    websocket_ = platform::WebSocketClient::create(url, std::move(handlers),
                                                   platform::WebSocketClient::Options());
}

void WebsocketComm::open() {
    websocket_->open();
}

void WebsocketComm::close(int code, const std::string& reason) {
    // Does not mark the link as ended: hasEnded() changes only when the end event comes.
    websocket_->close(code, reason);
}

void WebsocketComm::sendString(const std::string& text, Content content) {
    PLog::info(
        [&] { return sendLine("Websocket sent string: ", LogMask::message(text), content); });
    // Told before the data is handed over, so an answer cannot overtake the notice. It therefore
    // announces a send about to be made, not one that succeeded.
    sent(content);
    websocket_->sendText(text);
}

void WebsocketComm::sendBytesAsString(const std::string& text) {
    PLog::info([&] {
        return sendLine("Websocket sent bytes in string format: ", LogMask::message(text),
                        Content::Message);
    });
    sent(Content::Message);
    websocket_->sendBinary(toBytes(text));
}

void WebsocketComm::sendBytes(const Bytes& bytes, Content content) {
    PLog::info([&] {
        // Only a Reply is masked as a status byte and length. CardData takes the message() branch
        // too, but sendLine then drops the result.
        const std::string masked =
            content == Content::Reply ? LogMask::reply(bytes) : LogMask::message(bytes);
        return sendLine("Websocket sent bytes: ", masked, content);
    });
    sent(content);
    websocket_->sendBinary(bytes);
}

void WebsocketComm::sent(Content content) {
    // Without a live observer the notice is skipped and the send still goes ahead.
    if (auto timeout = observers_->observerTimeout.lock()) {
        timeout->messageSent(content);
    }
}

}  // namespace morvane
