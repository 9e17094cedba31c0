#include "morvane/terminal/BtLeDevice.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <utility>

#include "morvane/platform/bluetooth/BluetoothUUID.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/terminal/BtleDevicesUUID.h"
#include "morvane/terminal/DeviceReadLoop.h"
#include "morvane/terminal/ExchangeLimit.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {

using platform::BluetoothUUID;
using platform::Clock;
using platform::GattCharacteristic;

namespace {

std::shared_ptr<GattCharacteristic> firstWith(
    const std::optional<BtLeDevice::Characteristics>& characteristics, const char* uuid) {
    if (!characteristics) {
        return nullptr;
    }
    const BluetoothUUID wanted(uuid);
    for (const auto& c : *characteristics) {
        if (c && c->uuid() == wanted) {
            return c;
        }
    }
    return nullptr;
}

// Whether the values of `characteristic` come by themselves: it notifies,
// or it can (the finder asks such a read characteristic to notify as soon as
// it finds it; the confirmation may still be on its way).
bool notifies(const GattCharacteristic& characteristic) {
    return characteristic.isNotifying() ||
           (characteristic.properties() & (platform::CharacteristicProperty::Notify |
                                           platform::CharacteristicProperty::Indicate)) != 0;
}

}  // namespace

// The bytes received from one peripheral and not yet read, oldest first.
// Shared by every device object of that peripheral, and kept while one of
// them lives.
class BtLeDevice::ReceiveQueue {
  public:
    static std::shared_ptr<ReceiveQueue> of(const std::string& peripheralId) {
        // Never destroyed: devices may be made while the process ends.
        static auto* const registry = new Registry();
        const platform::MutexLock lock(registry->mutex);
        if (auto queue = registry->queues[peripheralId].lock()) {
            return queue;
        }
        std::erase_if(registry->queues, [](const auto& entry) { return entry.second.expired(); });
        auto queue = std::make_shared<ReceiveQueue>();
        registry->queues[peripheralId] = queue;
        return queue;
    }

    void push(const Bytes& value) MORVANE_EXCLUDES(mutex_) {
        {
            const platform::MutexLock lock(mutex_);
            const std::size_t room = MAX_QUEUED - bytes_.size();
            bytes_.append(value.data(), std::min(room, value.size()));
        }
        arrived_.notify_all();
    }

    // As the accessory transport's wait of 1000 ms: true as soon as a byte
    // waits; false once the whole-second wall time would have moved more
    // than one second past the start, that is 1 to 2 s later (measured on
    // the monotonic clock), or at `cap`. Within a pinpad exchange also
    // false at its deadline, and at once when it is interrupted.
    bool waitForBytes(Clock& clock, Clock::SteadyTime cap) MORVANE_EXCLUDES(mutex_) {
        auto deadline = std::min(DeviceReadLoop::waitDeadline(clock, 1000), cap);
        ExchangeLimit* const limit = ExchangeLimit::current();
        std::optional<ExchangeLimit::Watch> watch;
        if (limit) {
            deadline = std::min(deadline, limit->deadline());
            // Made before the lock is taken, dropped after it is released.
            watch.emplace(*limit, mutex_, arrived_);
        }
        const auto interrupted = [limit] { return limit && limit->interrupted(); };
        platform::UniqueLock lock(mutex_);
        clock.waitUntil(lock.native(), arrived_, deadline, [&]() MORVANE_REQUIRES(mutex_) {
            return !bytes_.empty() || interrupted();
        });
        return !bytes_.empty() && !interrupted();
    }

    Bytes take(std::size_t most) MORVANE_EXCLUDES(mutex_) {
        const platform::MutexLock lock(mutex_);
        return bytes_.take(most);
    }

    // The consumer is the frame loop's parser: it only reads the bytes it is
    // shown, so it runs under the lock that keeps them still.
    void consume(const DeviceReadLoop::Consumer& consumer) MORVANE_EXCLUDES(mutex_) {
        const platform::MutexLock lock(mutex_);
        bytes_.drop(consumer(bytes_.bytes()));
    }

    void discard(std::size_t most) MORVANE_EXCLUDES(mutex_) {
        const platform::MutexLock lock(mutex_);
        bytes_.drop(most);
    }

  private:
    // The queue of each peripheral, while a device object of it lives.
    struct Registry {
        platform::Mutex mutex;
        std::map<std::string, std::weak_ptr<ReceiveQueue>> queues MORVANE_GUARDED_BY(mutex);
    };

    platform::Mutex mutex_;
    std::condition_variable arrived_;
    DeviceReadLoop::Pending bytes_ MORVANE_GUARDED_BY(mutex_);
};

BtLeDevice::BtLeDevice(std::string name, std::string serialNumber, std::string manufacturer,
                       std::shared_ptr<platform::Peripheral> peripheral,
                       std::shared_ptr<platform::CentralManager> cBCentralManager,
                       const std::optional<Characteristics>& characteristics)
    : name_(std::move(name)),
      serialNumber_(std::move(serialNumber)),
      manufacturer_(std::move(manufacturer)),
      peripheral_(std::move(peripheral)),
      cBCentralManager_(std::move(cBCentralManager)),
      writeCharacteristic_(firstWith(characteristics, BtleDevicesUUID::writeCharacteristicUUID)),
      readCharacteristic_(firstWith(characteristics, BtleDevicesUUID::readCharacteristicUUID)),
      queue_(ReceiveQueue::of(peripheral_ ? peripheral_->identifier() : std::string())) {}

bool BtLeDevice::hasLink() const {
    return readCharacteristic_ && peripheral_ &&
           peripheral_->state() == platform::PeripheralState::Connected;
}

void BtLeDevice::setup() {
    if (cBCentralManager_ && peripheral_) {
        cBCentralManager_->connect(peripheral_);
    }
}

void BtLeDevice::open() {
    isOpen_ = true;
}

void BtLeDevice::close() {
    isOpen_ = false;
}

bool BtLeDevice::isOpen() {
    return isOpen_;
}

bool BtLeDevice::isAvailable() {
    if (!hasLink()) {
        return false;
    }
    return queue_->waitForBytes(*Clock::shared(), Clock::SteadyTime::max());
}

void BtLeDevice::write(const Bytes& data) {
    if (writeCharacteristic_) {
        peripheral_->writeValue(data, writeCharacteristic_, platform::WriteType::WithoutResponse);
    }
}

void BtLeDevice::read(std::int64_t len, const ReadCompletion& onComplete) {
    const auto length = static_cast<std::size_t>(std::clamp<std::int64_t>(len, 0, MAX_READ));
    if (readCharacteristic_ && !notifies(*readCharacteristic_)) {
        // A read request brings the characteristic's value. One that
        // notifies has sent each value already: reading it again would put
        // its last value back into the queue.
        peripheral_->readValue(readCharacteristic_);
    }
    Bytes bytes;
    if (hasLink() && queue_->waitForBytes(*Clock::shared(), Clock::SteadyTime::max())) {
        bytes = queue_->take(length);
    }
    onComplete(bytes);
}

void BtLeDevice::readCRCData(const FrameCompletion& onComplete) {
    const auto clock = Clock::shared();
    const DeviceReadLoop::Transport transport{
        [this] { return hasLink(); },
        [&](Clock::SteadyTime cap) { return queue_->waitForBytes(*clock, cap); },
        [this](const DeviceReadLoop::Consumer& consumer) { queue_->consume(consumer); }};
    const Bytes frame = DeviceReadLoop::readCRCData(transport, MAX_SILENT_WAITS, *clock);
    onComplete(frame);
}

void BtLeDevice::clearBuffer() {
    if (hasLink()) {
        queue_->discard(static_cast<std::size_t>(MAX_READ));
    }
}

void BtLeDevice::didUpdateValue(const std::shared_ptr<platform::Peripheral>& peripheral,
                                const std::shared_ptr<GattCharacteristic>& characteristic) {
    if (!readCharacteristic_ || peripheral != peripheral_ ||
        characteristic != readCharacteristic_) {
        return;
    }
    if (const auto value = characteristic->value()) {
        queue_->push(*value);
    }
}

}  // namespace morvane
