/*
 * Opens an accessory's byte stream as a session built around one AccessoryLink. open() checks the
 * accessory, the protocol name and the registration before it touches the stream, then starts
 * events on the calling thread's run loop. The session and both its streams share the link, so
 * closing it ends them together.
 */
#include "morvane/platform/accessory/AccessorySession.h"

#include <algorithm>
#include <utility>

#include "morvane/platform/accessory/AccessoryLink.h"
#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/runloop/RunLoop.h"

namespace morvane::platform {

std::shared_ptr<AccessorySession> AccessorySession::open(
    const std::shared_ptr<Accessory>& accessory, const std::string& protocolString,
    EventHandler handler, std::string* failure) {
    const auto refuse = [failure](std::string why) {
        if (failure) {
            *failure = std::move(why);
        }
        return nullptr;
    };
    if (!accessory) {
        return refuse("no accessory chosen");
    }
    if (protocolString.empty() || !accessory->declaresProtocol(protocolString)) {
        return refuse("it does not declare the protocol string \"" + protocolString + "\"");
    }
    const auto connected = AccessoryManager::shared().connectedAccessories();
    // Compared by pointer: registering the same pinpad again makes a new object, so one kept from
    // before is refused.
    if (std::find(connected.begin(), connected.end(), accessory) == connected.end()) {
        return refuse("it is no longer connected");
    }
    // Only what the host configured for this accessory is ever opened.
    std::string why;
    auto link = accessory->streamPath().empty()
                    ? AccessoryLink::duplicate(accessory->streamDescriptor(), &why)
                    : AccessoryLink::openPath(accessory->streamPath(), accessory->baudRate(), &why);
    if (!link) {
        // The link's cause has no subject of its own: an empty path with descriptor -1 gives "its
        // stream has no descriptor".
        return refuse("its stream " + why);
    }
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<AccessorySession> session(
        new AccessorySession(accessory, protocolString, link));
    // Started last, so a refused open never calls the handler.
    link->startEvents(RunLoop::current(), std::move(handler));
    return session;
}

std::string AccessorySession::streamName(const Accessory& accessory) {
    return accessory.streamPath().empty()
               ? "descriptor " + std::to_string(accessory.streamDescriptor())
               : accessory.streamPath();
}

AccessorySession::AccessorySession(std::shared_ptr<Accessory> accessory, std::string protocolString,
                                   std::shared_ptr<AccessoryLink> link)
    : accessory_(std::move(accessory)),
      protocolString_(std::move(protocolString)),
      link_(link),
      input_(link),
      output_(link) {}

AccessorySession::~AccessorySession() {
    // Closed here rather than left to the link's destructor, since another holder of the link
    // would keep its events going.
    close();
}

void AccessorySession::close() {
    link_->close();
}

bool AccessorySession::isClosed() const {
    return link_->isClosed();
}

}  // namespace morvane::platform
