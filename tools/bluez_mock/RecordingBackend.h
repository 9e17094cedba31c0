#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "morvane/platform/bluetooth/BluetoothBackend.h"

namespace morvane::tools {

// A BluetoothBackend that hands everything to another one and records what
// passed: the values given to write (whole, as the layer handed them over)
// and the last state reported. Tests use it to know when bytes the kit sent
// have all reached a peripheral, or when a central has come up.
class RecordingBackend : public platform::BluetoothBackend {
  public:
    explicit RecordingBackend(std::shared_ptr<platform::BluetoothBackend> inner);

    std::shared_ptr<platform::CentralBackend> openCentral(
        std::shared_ptr<platform::CentralEvents> events) override;

    std::vector<Bytes> writes() const;
    std::size_t bytesWritten() const;
    // The last state that the central opened last reported (Unknown
    // before).
    platform::CentralManagerState state() const;

  private:
    class Central;
    class Events;
    struct Record {
        mutable std::mutex mutex;
        std::vector<Bytes> writes;
        std::size_t bytes = 0;
        std::uint64_t latest = 0;  // the central opened last
        platform::CentralManagerState state = platform::CentralManagerState::Unknown;
    };
    const std::shared_ptr<platform::BluetoothBackend> inner_;
    const std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace morvane::tools
