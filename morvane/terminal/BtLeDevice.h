#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/bluetooth/CentralManager.h"
#include "morvane/terminal/BtAccessoryDevice.h"
#include "morvane/terminal/Device.h"

namespace morvane {

// The Device of one pinpad reached over Bluetooth LE. Built by the Bluetooth
// LE finder only: one without characteristics when the pinpad is found (the
// entry of the finder's list), and one carrying the serial service's
// characteristics once a connection has found them; only that one writes
// and receives.
//
// Each frame goes to the write characteristic as one write without
// response. Values that the pinpad sends on the read characteristic go into
// a receive queue that keeps every byte in order, shared by all objects of
// the same peripheral; isAvailable, read and readCRCData take from it with
// the accessory transport's waits (1 to 2 s, blocking the caller without
// polling) and bounds. Values reach the queue on the Bluetooth LE layer's
// own thread, so reads on the main thread get them. Writes no log lines.
class BtLeDevice : public Device {
  public:
    static constexpr std::int64_t MAX_READ = BtAccessoryDevice::MAX_READ;
    static constexpr int MAX_SILENT_WAITS = BtAccessoryDevice::MAX_SILENT_WAITS;
    // Bytes the receive queue keeps at most; later ones are dropped until
    // the link has taken some.
    static constexpr std::size_t MAX_QUEUED = 1024 * 1024;

    using Characteristics = std::vector<std::shared_ptr<platform::GattCharacteristic>>;

    // The write and read characteristics are the first of `characteristics`
    // with their identifiers; none without a list or a match.
    BtLeDevice(std::string name, std::string serialNumber, std::string manufacturer,
               std::shared_ptr<platform::Peripheral> peripheral,
               std::shared_ptr<platform::CentralManager> cBCentralManager,
               const std::optional<Characteristics>& characteristics);

    std::string getName() const override { return name_; }
    std::string getSerialNumber() const override { return serialNumber_; }
    std::string getManufacturer() const override { return manufacturer_; }
    // Asks the central to connect to the peripheral; the finder finds the
    // service and its characteristics once connected.
    void setup() override;
    // The flag alone: the peripheral is not touched.
    void open() override;
    void close() override;
    bool isOpen() override;
    // True when bytes wait; else waits for them as the accessory transport
    // does (1 to 2 s). False at once without a link (no read characteristic,
    // or the peripheral not connected).
    bool isAvailable() override;
    // The whole frame as one write without response; nothing without a
    // write characteristic.
    void write(const Bytes& data) override;
    // Requests a read of the read characteristic unless it notifies (its
    // values then come by themselves, and a read would bring the last one
    // again), waits as isAvailable does, then hands over up to `len` bytes
    // (capped to 0..MAX_READ).
    void read(std::int64_t len, const ReadCompletion& onComplete) override;
    // The rest of an answer frame: the body without its zero bytes, ETB and
    // the two bytes after it, taken from the queue all that waits at a time.
    // Ends early, with what it has, after MAX_SILENT_WAITS silent waits in a
    // row, when the link goes, or at the link's frame cap or frame time.
    void readCRCData(const FrameCompletion& onComplete) override;
    // Discards up to MAX_READ bytes that wait, without waiting.
    void clearBuffer() override;
    std::string description() const override { return "Morvane.BtLeDevice"; }

    // A value update of `characteristic`, handed over by the finder: kept
    // only when it comes from this device's peripheral and read
    // characteristic.
    void didUpdateValue(const std::shared_ptr<platform::Peripheral>& peripheral,
                        const std::shared_ptr<platform::GattCharacteristic>& characteristic);

    const std::shared_ptr<platform::Peripheral>& peripheral() const { return peripheral_; }
    const std::shared_ptr<platform::GattCharacteristic>& writeCharacteristic() const {
        return writeCharacteristic_;
    }
    const std::shared_ptr<platform::GattCharacteristic>& readCharacteristic() const {
        return readCharacteristic_;
    }

  private:
    class ReceiveQueue;

    bool hasLink() const;

    const std::string name_;
    const std::string serialNumber_;
    const std::string manufacturer_;
    const std::shared_ptr<platform::Peripheral> peripheral_;
    const std::shared_ptr<platform::CentralManager> cBCentralManager_;
    const std::shared_ptr<platform::GattCharacteristic> writeCharacteristic_;
    const std::shared_ptr<platform::GattCharacteristic> readCharacteristic_;
    const std::shared_ptr<ReceiveQueue> queue_;
    std::atomic<bool> isOpen_{false};
};

}  // namespace morvane
