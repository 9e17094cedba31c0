#pragma once

namespace morvane {

// Told of a WebsocketComm link's failures: retryConnection() for a transport
// error (on the link's worker thread), connectionError() for a close with
// code 1006 (on the main thread).
class WebsocketTimeoutProtocol {
  public:
    virtual ~WebsocketTimeoutProtocol() = default;
    virtual void retryConnection() = 0;
    virtual void connectionError() = 0;
};

}  // namespace morvane
