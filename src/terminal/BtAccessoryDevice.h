#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "morvane/terminal/Device.h"

namespace morvane {

// The Device of one accessory pinpad. Its objects are built by the accessory
// finder, one per accessory and per request; all of them work through the
// one EADSessionController, so old and new objects share the session.
// Reads poll the input stream on the caller's thread within waits of one to
// two seconds of wall time, blocking in poll meanwhile.
class BtAccessoryDevice : public Device {
  public:
    // The longest read: also what clearBuffer discards at most.
    static constexpr std::int64_t MAX_READ = 99999;
    // A frame that stays silent this many waits in a row is handed over
    // as it is.
    static constexpr int MAX_SILENT_WAITS = 3;

    BtAccessoryDevice(std::string name, std::string serialNumber, std::string manufacturer);

    std::string getName() const override { return name_; }
    std::string getSerialNumber() const override { return serialNumber_; }
    std::string getManufacturer() const override { return manufacturer_; }
    // Picks the connected accessory with this serial number and, from the
    // host's "UISupportedExternalAccessoryProtocols" list, the last entry
    // that contains the lower-cased manufacturer, and hands both to the
    // session controller.
    void setup() override;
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

    // Waits until input is waiting: true at once when it is; false when no
    // session is open or once the whole-second wall time has moved more
    // than `limitMs` / 1000 seconds past the start (so 1000 ms ends 1 to
    // 2 s after the start). Blocks in poll on the input meanwhile.
    bool waitForData(std::int64_t limitMs);

  private:
    const std::string name_;
    const std::string serialNumber_;
    const std::string manufacturer_;
    std::atomic<bool> isOpen_{false};
};

}  // namespace morvane
