#pragma once

#include <cstdint>

#include "morvane/engine/WebsocketComm.h"

namespace morvane {

// Told of a WebsocketComm link's failures: retryConnection() for a transport
// error (on the link's worker thread), connectionError() for a close with
// code 1006 (on the main thread), and linkEnded() once the link has ended
// for good, whatever ended it (on the main thread, its last event); and of
// each message the kit sends on it (messageSent, on the sending thread).
class WebsocketTimeoutProtocol {
  public:
    virtual ~WebsocketTimeoutProtocol() = default;
    virtual void retryConnection() = 0;
    virtual void connectionError() = 0;
    // `serial` is the ended link's WebsocketComm::serial(). Nothing by
    // default.
    virtual void linkEnded(std::uint64_t serial) { static_cast<void>(serial); }
    // The kit sends a message on the link (its opening message, a reply, a
    // card-data answer: `content` says which): told on the sending thread
    // just before it goes. Nothing by default.
    virtual void messageSent(WebsocketComm::Content content) { static_cast<void>(content); }
};

}  // namespace morvane
