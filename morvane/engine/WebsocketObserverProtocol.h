#pragma once

#include <string>

namespace morvane {

// Receives every message of a WebsocketComm link, decoded as UTF-8 text.
class WebsocketObserverProtocol {
  public:
    virtual ~WebsocketObserverProtocol() = default;
    virtual void onMessage(const std::string& response) = 0;
};

}  // namespace morvane
