#pragma once

#include <functional>
#include <memory>
#include <string>

#include "morvane/platform/accessory/Accessory.h"
#include "morvane/platform/accessory/InputStream.h"
#include "morvane/platform/accessory/OutputStream.h"
#include "morvane/platform/accessory/StreamEvent.h"

namespace morvane::platform {

class AccessoryLink;

// A session on a connected accessory for one of the protocol names it
// declares: its byte stream opened once, with an input and an output stream
// on it. Stream events (bytes available, space available, end, error) are
// delivered to the handler on the run loop of the thread that opened the
// session, while that loop runs.
class AccessorySession {
  public:
    using EventHandler = std::function<void(StreamEvent event)>;

    // None when the accessory is no longer connected, does not declare
    // `protocolString`, or its byte stream cannot be opened; then `failure`,
    // when given, holds the cause ("its stream cannot be opened: No such
    // file or directory").
    static std::shared_ptr<AccessorySession> open(const std::shared_ptr<Accessory>& accessory,
                                                  const std::string& protocolString,
                                                  EventHandler handler,
                                                  std::string* failure = nullptr);
    // The accessory's byte stream in log texts: its device path, or
    // "descriptor N" for one the host keeps.
    static std::string streamName(const Accessory& accessory);

    ~AccessorySession();
    AccessorySession(const AccessorySession&) = delete;
    AccessorySession& operator=(const AccessorySession&) = delete;

    const std::shared_ptr<Accessory>& accessory() const { return accessory_; }
    const std::string& protocolString() const { return protocolString_; }
    InputStream& inputStream() { return input_; }
    OutputStream& outputStream() { return output_; }

    // Stops the events and ends every read, write and wait on the streams
    // (also those running on other threads). Idempotent; any thread, also
    // the event handler. The descriptor closes when the last user lets go.
    void close();
    bool isClosed() const;

  private:
    AccessorySession(std::shared_ptr<Accessory> accessory, std::string protocolString,
                     std::shared_ptr<AccessoryLink> link);

    std::shared_ptr<Accessory> accessory_;
    std::string protocolString_;
    std::shared_ptr<AccessoryLink> link_;
    InputStream input_;
    OutputStream output_;
};

}  // namespace morvane::platform
