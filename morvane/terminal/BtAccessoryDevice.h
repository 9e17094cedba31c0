#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/accessory/Accessory.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/terminal/Device.h"

namespace morvane {

// The Device of one accessory pinpad. Its objects are built by the accessory
// finder, one per accessory and per request; all of them work through the
// one EADSessionController, so old and new objects share the session and
// the input it has read. Reads wait for the input stream on the caller's
// thread within waits of one to two seconds (whole seconds of wall time,
// measured on the monotonic clock), blocking in poll meanwhile, and take
// all that has come in one read of the stream.
class BtAccessoryDevice : public Device {
  public:
    // The text entries of the host's "UISupportedExternalAccessoryProtocols"
    // list, in list order, from its information dictionary
    // (HostApplication::infoDictionary: the dictionary the host set, or its
    // Info.plist, whichever it gave last). The finder shares one among the
    // devices that it makes for the same accessory.
    class HostProtocols {
      public:
        // None when the information holds no such list.
        std::optional<std::vector<std::string>> entries();
    };

    // The longest read: also what clearBuffer discards at most.
    static constexpr std::int64_t MAX_READ = 99999;
    // A frame that stays silent this many waits in a row is handed over
    // as it is.
    static constexpr int MAX_SILENT_WAITS = 3;

    // Without `hostProtocols`, the device reads the host's list for itself.
    BtAccessoryDevice(std::string name, std::string serialNumber, std::string manufacturer,
                      std::shared_ptr<HostProtocols> hostProtocols = nullptr);

    std::string getName() const override { return name_; }
    std::string getSerialNumber() const override { return serialNumber_; }
    std::string getManufacturer() const override { return manufacturer_; }
    // Picks the connected accessory with this serial number and, from the
    // host's "UISupportedExternalAccessoryProtocols" list, the last entry
    // that contains the lower-cased manufacturer, and hands both to the
    // session controller.
    void setup() override;
    // Opens the session when none is open. When it cannot be opened, one
    // error line says why, naming the accessory and its device path: the
    // host declares none of the accessory's protocol strings by the rule
    // above (the line gives its protocol strings and the host's list), or
    // its stream cannot be opened (with the system's text of the error).
    // The flag is set all the same; the pinpad link then finds nothing to
    // read, so that the session's opening command gets no answer.
    void open() override;
    void close() override;
    bool isOpen() override;
    // waitForData(1000).
    bool isAvailable() override;
    void write(const Bytes& data) override;
    void read(std::int64_t len, const ReadCompletion& onComplete) override;
    void readCRCData(const FrameCompletion& onComplete) override;
    void clearBuffer() override;
    std::string description() const override { return "Morvane.BtAccessoryDevice"; }
    // The connected accessory's byte stream in log texts: its device path,
    // or "descriptor N"; empty when it is not connected. Any thread.
    std::string streamName() const;

    // Waits until input is waiting: true at once when it is; false when no
    // session is open or once the whole-second wall time would have moved
    // more than `limitMs` / 1000 seconds past the start (so 1000 ms ends 1 to
    // 2 s after the start; measured on the monotonic clock). Blocks in poll
    // on the input meanwhile; what has come is kept for the next read.
    // Within a pinpad exchange it also ends at the exchange's deadline, and
    // at once (false) when the exchange is interrupted. At the stream's end
    // (the pinpad's line hung up) it ends at once, false, once the bytes
    // that came before have been taken, and the pinpad is reported gone
    // (EADSessionController::streamEnded).
    bool waitForData(std::int64_t limitMs);

  private:
    // The error line of a session that did not open; `failure` is the
    // controller's cause, given when the protocol names agree.
    void logSessionNotOpened(const std::string& failure);
    // Why the host's list opens no session for `accessory`, by the rule of
    // setup; none when the protocol names agree.
    std::optional<std::string> undeclaredProtocols(const platform::Accessory& accessory);
    // As above, ended by `cap` at the latest.
    bool waitForData(std::int64_t limitMs, platform::Clock::SteadyTime cap);

    const std::string name_;
    const std::string serialNumber_;
    const std::string manufacturer_;
    const std::shared_ptr<HostProtocols> hostProtocols_;
    std::atomic<bool> isOpen_{false};
};

}  // namespace morvane
