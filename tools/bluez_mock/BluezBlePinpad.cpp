#include "bluez_mock/BluezBlePinpad.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace morvane::tools {

using platform::DBusConnection;
using platform::DBusMessage;

BluezBlePinpad::BluezBlePinpad(MockBluez& bluez, const std::string& address,
                               const std::string& name, std::uint16_t mtu)
    : bluez_(bluez),
      pinpad_(PinpadSimulator::onSocketPair()),
      valueLength_(std::max<std::size_t>(mtu, 4) - 3),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0) {
        throw std::runtime_error("BluezBlePinpad: no eventfd");
    }
    std::string failure;
    bus_ = DBusConnection::open(bluez.address(), failure);
    if (!bus_) {
        ::close(wakeFd_);
        throw std::runtime_error("BluezBlePinpad: " + failure);
    }
    device_ = bluez.addPinpad(address, name, mtu);
    write_ = MockBluez::writeCharacteristic(device_);
    read_ = MockBluez::readCharacteristic(device_);
    // Listening before the kit can write: addMatch waits for the bus.
    const int kitFd = pinpad_->kitDescriptor();
    bus_->addMatch(
        "type='signal',interface='com.morvane.PinpadMock',member='Written',path='" + write_ + "'",
        [this, kitFd](DBusMessage& m) {
            Write w;
            if (!m.readBytes(w.data) || !m.readString(w.type)) {
                return;
            }
            std::size_t done = 0;
            while (done < w.data.size()) {
                const auto n = ::write(kitFd, w.data.data() + done, w.data.size() - done);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            {
                std::lock_guard lock(mutex_);
                bytesWritten_ += w.data.size();
                writes_.push_back(std::move(w));
            }
            written_.notify_all();
        });
    thread_ = std::thread([this] { run(); });
}

BluezBlePinpad::~BluezBlePinpad() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    bus_.reset();
    ::close(wakeFd_);
}

void BluezBlePinpad::run() {
    const int kitFd = pinpad_->kitDescriptor();
    for (;;) {
        pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {kitFd, POLLIN, 0}, {bus_->descriptor(), 0, 0}};
        fds[2].events = bus_->events();
        int timeout = -1;
        if (const auto deadline = bus_->deadline()) {
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                                std::chrono::steady_clock::now())
                       .count()));
        }
        const int n = ::poll(fds, 3, timeout);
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
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            forwardAnswer();
        }
        if (!bus_->process()) {
            std::lock_guard lock(mutex_);
            forwarding_ = false;
            return;
        }
        std::lock_guard lock(mutex_);
        forwarding_ = false;
    }
}

void BluezBlePinpad::forwardAnswer() {
    std::vector<std::uint8_t> buffer(4096);
    const auto got = ::read(pinpad_->kitDescriptor(), buffer.data(), buffer.size());
    if (got <= 0) {
        return;
    }
    const auto size = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at < size; at += valueLength_) {
        const auto end = std::min(size, at + valueLength_);
        const Bytes value(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                          buffer.begin() + static_cast<std::ptrdiff_t>(end));
        if (bluez_.send(read_, value)) {
            std::lock_guard lock(mutex_);
            ++notificationsSent_;
        }
    }
}

std::vector<BluezBlePinpad::Write> BluezBlePinpad::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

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

bool BluezBlePinpad::isQuiet() const {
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
