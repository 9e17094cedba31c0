/*
 * Carries bytes between a simulated pinpad and a peripheral that a subclass provides. `toPinpad`
 * writes straight to the line, while the thread in `run` polls it, cuts what it reads into values
 * and passes them to `deliver`. The same thread watches the subclass's extra descriptor and an
 * eventfd that `stop` uses to wake it. `stopping_` and `forwarding_`, under `mutex_`, tell the
 * thread to end and tell `isQuiet` whether bytes are in its hands.
 */
#include "pinpad_simulator/PinpadRelay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace morvane::tools {

PinpadRelay::PinpadRelay(std::size_t valueLength)
    : pinpad_(PinpadSimulator::onSocketPair()),
      valueLength_(std::max<std::size_t>(valueLength, 1)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0) {
        throw std::runtime_error("pinpad relay: no eventfd");
    }
}

PinpadRelay::~PinpadRelay() {
    // The thread polls `wakeFd_`, so it is joined before the descriptor is closed. A subclass has
    // to stop it earlier still, because the thread calls virtual methods that need the subclass
    // alive.
    stop();
    ::close(wakeFd_);
}

void PinpadRelay::start() {
    thread_ = std::thread([this] { run(); });
}

void PinpadRelay::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set before the write, so the woken thread finds it. A second call finds nothing to join
        // and does no harm.
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PinpadRelay::toPinpad(const Bytes& data) {
    const int kitFd = pinpad_->kitDescriptor();
    std::size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of the data, so the loop goes on from `done`. On an error
        // other than an interruption the rest is dropped.
        const auto n = ::write(kitFd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void PinpadRelay::run() {
    const int kitFd = pinpad_->kitDescriptor();
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        const Watch extra = extraWatch();
        pollfd fds[3] = {
            {kitFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {extra.descriptor, extra.events, 0}};
        int timeout = -1;
        if (extra.deadline) {
            // Rounded up to whole milliseconds: with 0.4 ms left, 0 would make the loop spin until
            // the deadline, so it waits 1. A past deadline gives 0, and no deadline leaves -1, an
            // endless wait.
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(*extra.deadline -
                                                                std::chrono::steady_clock::now())
                       .count()));
        }
        const int n = ::poll(fds, extra.descriptor >= 0 ? 3 : 2, timeout);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || n < 0) {
                return;
            }
            // Set before the read takes bytes off the line; otherwise `isQuiet` could find the
            // line empty while those bytes still wait in the buffer.
            forwarding_ = true;
        }
        bool goOn = true;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const auto got = ::read(kitFd, buffer.data(), buffer.size());
            if (got <= 0 && !(got < 0 && errno == EINTR)) {
                goOn = false;
            }
            const auto size = got > 0 ? static_cast<std::size_t>(got) : 0;
            // With a value length of 20, a read of 45 bytes is delivered as 20, 20 and 5.
            for (std::size_t at = 0; at < size; at += valueLength_) {
                const auto end = std::min(size, at + valueLength_);
                deliver(Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                              buffer.begin() + static_cast<std::ptrdiff_t>(end)));
            }
        }
        // `onWoken` stands first so that it runs even when the line has just ended.
        goOn = onWoken() && goOn;
        std::lock_guard lock(mutex_);
        forwarding_ = false;
        if (!goOn) {
            return;
        }
    }
}

bool PinpadRelay::isQuiet() const {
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
    // Checked a second time because the thread may have taken bytes off the line between the first
    // check and the poll.
    return !forwarding_;
}

}  // namespace morvane::tools
