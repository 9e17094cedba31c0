#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morvane/Export.h"

namespace morvane::platform {

// An accessory that the host application attached: a pinpad on a serial
// line (/dev/ttyACM0, /dev/rfcomm0, ...), or in tests a pseudo-terminal or
// one end of a socket pair. The host registers it with AccessoryManager;
// sessions open its byte stream, and only ever the path or descriptor that
// the host configured here.
//
// Immutable once made: any thread may read it. AccessoryManager holds it
// while it is registered, and every device object built from it holds it
// too.
class MORVANE_EXPORT Accessory {
  public:
    static constexpr int DEFAULT_BAUD_RATE = 19200;

    struct Configuration {
        std::string manufacturer;
        std::string serialNumber;
        // The protocol names the accessory declares; a session opens only
        // for one of them.
        std::vector<std::string> protocolStrings;
        // The byte stream: a device path, opened for each session...
        std::string streamPath;
        // ...or, when streamPath is empty, a descriptor that the host keeps
        // open (a socket pair end). Sessions leave its flags as they are: a
        // socket is read and written without blocking call by call, another
        // kind is opened anew for each session.
        int streamDescriptor = -1;
        // A serial line is set to raw 8N1 at this rate.
        int baudRate = DEFAULT_BAUD_RATE;
    };

    Accessory(Configuration configuration, std::uint64_t connectionID);

    const std::string& manufacturer() const { return configuration_.manufacturer; }
    const std::string& serialNumber() const { return configuration_.serialNumber; }
    const std::vector<std::string>& protocolStrings() const {
        return configuration_.protocolStrings;
    }
    const std::string& streamPath() const { return configuration_.streamPath; }
    int streamDescriptor() const { return configuration_.streamDescriptor; }
    int baudRate() const { return configuration_.baudRate; }
    // Unique per registration within the process.
    std::uint64_t connectionID() const { return connectionID_; }

    bool declaresProtocol(const std::string& protocolString) const;

  private:
    Configuration configuration_;
    std::uint64_t connectionID_;
};

}  // namespace morvane::platform
