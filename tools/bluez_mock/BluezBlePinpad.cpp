/*
 * Carries bytes between a mocked bus pinpad and the relay base class. Written signals arrive while
 * onWoken processes the bus, go to toPinpad and are then logged; values from the relay leave
 * through deliver. The log and counters are shared with calling threads under mutex_.
 */
#include "bluez_mock/BluezBlePinpad.h"

#include <algorithm>
#include <stdexcept>

namespace morvane::tools {

using platform::DBusConnection;
using platform::DBusMessage;

// Three bytes of the MTU are overhead, so 23 leaves 20 per value. The floor of 4 keeps the
// unsigned subtraction from wrapping and leaves at least 1.
BluezBlePinpad::BluezBlePinpad(MockBluez& bluez, const std::string& address,
                               const std::string& name, std::uint16_t mtu)
    : PinpadRelay(std::max<std::size_t>(mtu, 4) - 3), bluez_(bluez) {
    std::string failure;
    bus_ = DBusConnection::open(bluez.address(), failure);
    if (!bus_) {
        throw std::runtime_error("BluezBlePinpad: " + failure);
    }
    device_ = bluez.addPinpad(address, name, mtu);
    write_ = MockBluez::writeCharacteristic(device_);
    read_ = MockBluez::readCharacteristic(device_);
    // Listening before the kit can write: addMatch waits for the bus.
    bus_->addMatch(
        "type='signal',interface='com.morvane.PinpadMock',member='Written',path='" + write_ + "'",
        [this](DBusMessage& m) {
            Write w;
            if (!m.readBytes(w.data) || !m.readString(w.type)) {
                return;
            }
            // Forwarded before it is logged, so when waitForWrites returns true, toPinpad has
            // already returned for the counted writes.
            toPinpad(w.data);
            {
                std::lock_guard lock(mutex_);
                bytesWritten_ += w.data.size();
                writes_.push_back(std::move(w));
            }
            written_.notify_all();
        });
    // Last, because the overrides that the relay calls use bus_.
    start();
}

BluezBlePinpad::~BluezBlePinpad() {
    // Stopped here, since the base destructor runs after bus_ and mutex_ are gone.
    stop();
    bus_.reset();
}

PinpadRelay::Watch BluezBlePinpad::extraWatch() {
    return {bus_->descriptor(), bus_->events(), bus_->deadline()};
}

bool BluezBlePinpad::onWoken() {
    return bus_->process();
}

void BluezBlePinpad::deliver(const Bytes& value) {
    if (bluez_.send(read_, value)) {
        std::lock_guard lock(mutex_);
        ++notificationsSent_;
    }
}

std::vector<BluezBlePinpad::Write> BluezBlePinpad::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

// The count is a total since construction, so earlier writes satisfy it at once; a timeout gives
// false.
bool BluezBlePinpad::waitForWrites(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, timeout, [&] { return writes_.size() >= count; });
}

std::size_t BluezBlePinpad::bytesWritten() const {
    std::lock_guard lock(mutex_);
    return bytesWritten_;
}

int BluezBlePinpad::notificationsSent() const {
    std::lock_guard lock(mutex_);
    return notificationsSent_;
}

}  // namespace morvane::tools
