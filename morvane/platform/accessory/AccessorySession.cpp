#include "morvane/platform/accessory/AccessorySession.h"

#include <algorithm>
#include <utility>

#include "morvane/platform/accessory/AccessoryLink.h"
#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/runloop/RunLoop.h"

namespace morvane::platform {

std::shared_ptr<AccessorySession> AccessorySession::open(
    const std::shared_ptr<Accessory>& accessory, const std::string& protocolString,
    EventHandler handler) {
    if (!accessory || protocolString.empty() || !accessory->declaresProtocol(protocolString)) {
        return nullptr;
    }
    const auto connected = AccessoryManager::shared().connectedAccessories();
    if (std::find(connected.begin(), connected.end(), accessory) == connected.end()) {
        return nullptr;
    }
    // Only what the host configured for this accessory is ever opened.
    auto link = accessory->streamPath().empty()
                    ? AccessoryLink::duplicate(accessory->streamDescriptor())
                    : AccessoryLink::openPath(accessory->streamPath(), accessory->baudRate());
    if (!link) {
        return nullptr;
    }
    std::shared_ptr<AccessorySession> session(
        new AccessorySession(accessory, protocolString, link));
    link->startEvents(RunLoop::current(), std::move(handler));
    return session;
}

AccessorySession::AccessorySession(std::shared_ptr<Accessory> accessory, std::string protocolString,
                                   std::shared_ptr<AccessoryLink> link)
    : accessory_(std::move(accessory)),
      protocolString_(std::move(protocolString)),
      link_(link),
      input_(link),
      output_(link) {}

AccessorySession::~AccessorySession() {
    close();
}

void AccessorySession::close() {
    link_->close();
}

bool AccessorySession::isClosed() const {
    return link_->isClosed();
}

}  // namespace morvane::platform
