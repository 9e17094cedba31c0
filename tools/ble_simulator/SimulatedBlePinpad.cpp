#include "ble_simulator/SimulatedBlePinpad.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "morvane/platform/bluetooth/BluetoothUUID.h"
#include "morvane/terminal/BtleDevicesUUID.h"

namespace morvane::tools {

using platform::BluetoothUUID;
using platform::CharacteristicProperty;

SimulatedBlePinpad::SimulatedBlePinpad(SimulatedBluetooth& bluetooth, const std::string& identifier,
                                       const std::string& name, std::size_t valueLength,
                                       bool readable)
    : pinpad_(PinpadSimulator::onSocketPair()),
      valueLength_(std::max<std::size_t>(valueLength, 1)),
      readable_(readable),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0) {
        throw std::runtime_error("simulated Bluetooth LE pinpad: no eventfd");
    }
    peripheral_ =
        bluetooth.addPeripheral(identifier, name, SimulatedBluetooth::advertising(true, name));
    const auto service = peripheral_->addService(BluetoothUUID(BtleDevicesUUID::serviceUUID));
    write_ = peripheral_->addCharacteristic(
        service, BluetoothUUID(BtleDevicesUUID::writeCharacteristicUUID),
        CharacteristicProperty::WriteWithoutResponse | CharacteristicProperty::Write);
    read_ = peripheral_->addCharacteristic(
        service, BluetoothUUID(BtleDevicesUUID::readCharacteristicUUID),
        CharacteristicProperty::Notify | (readable ? CharacteristicProperty::Read : 0u));
    const int kitFd = pinpad_->kitDescriptor();
    peripheral_->setWriteHandler(write_, [kitFd](const Bytes& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const auto n = ::write(kitFd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    });
    thread_ = std::thread([this] { run(); });
}

SimulatedBlePinpad::~SimulatedBlePinpad() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    peripheral_->setWriteHandler(write_, nullptr);
    ::close(wakeFd_);
}

void SimulatedBlePinpad::run() {
    const int kitFd = pinpad_->kitDescriptor();
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        pollfd fds[2] = {{kitFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || n < 0) {
                return;
            }
            forwarding_ = true;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const auto got = ::read(kitFd, buffer.data(), buffer.size());
            if (got <= 0 && !(got < 0 && errno == EINTR)) {
                std::lock_guard lock(mutex_);
                forwarding_ = false;
                return;
            }
            for (std::size_t at = 0; got > 0 && at < static_cast<std::size_t>(got);
                 at += valueLength_) {
                const auto end = std::min(static_cast<std::size_t>(got), at + valueLength_);
                const Bytes value(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                                  buffer.begin() + static_cast<std::ptrdiff_t>(end));
                if (readable_) {
                    // A characteristic's value is the last one it sent.
                    peripheral_->setReadValue(read_, value);
                }
                peripheral_->notify(read_, value);
            }
        }
        std::lock_guard lock(mutex_);
        forwarding_ = false;
    }
}

bool SimulatedBlePinpad::isQuiet() const {
    // In the order the bytes travel: the pinpad, the line, this thread.
    if (!pinpad_->waitUntilQuiet(std::chrono::milliseconds(0))) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        if (forwarding_) {
            return false;
        }
    }
    pollfd p{pinpad_->kitDescriptor(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    return !forwarding_;
}

}  // namespace morvane::tools
