#include "morvane/platform/accessory/InputStream.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <utility>

#include "morvane/platform/accessory/AccessoryLink.h"

namespace morvane::platform {

InputStream::InputStream(std::shared_ptr<AccessoryLink> link) : link_(std::move(link)) {}

bool InputStream::hasBytesAvailable() {
    if (link_->isClosed()) {
        return false;
    }
    pollfd p{link_->descriptor(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) {
        return false;
    }
    int waiting = 0;
    return ioctl(link_->descriptor(), FIONREAD, &waiting) == 0 && waiting > 0;
}

bool InputStream::knownEmpty() const {
    return link_->inputQuiet();
}

long InputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
    if (link_->isClosed() || maxLength == 0) {
        return 0;
    }
    const long n = link_->receive(buffer, maxLength);
    // As a stream does: bytes that wait are reported again after a read.
    link_->armInput();
    if (n == 0 || (n < 0 && errno == EIO)) {
        // End of file, or a terminal whose other side hung up.
        hungUp_ = true;
        return 0;
    }
    if (n < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
    return n;
}

bool InputStream::waitForBytes(Clock& clock, Clock::SteadyTime deadline, int interrupt) {
    for (;;) {
        if (link_->isClosed()) {
            return false;
        }
        if (hungUp_) {
            // Nothing more will come: the caller learns of the end at once
            // rather than at its deadline.
            return hasBytesAvailable();
        }
        pollfd fds[3] = {
            {link_->closedDescriptor(), POLLIN, 0},
            {link_->descriptor(), POLLIN | POLLRDHUP, 0},
            {interrupt, POLLIN, 0},
        };
        const int n = clock.pollUntil(fds, 3, deadline);
        if (n <= 0 || (fds[0].revents & POLLIN) != 0 || (fds[2].revents & POLLIN) != 0 ||
            link_->isClosed()) {
            return false;
        }
        const short ended = POLLHUP | POLLRDHUP | POLLERR | POLLNVAL;
        if ((fds[1].revents & POLLIN) != 0 && (fds[1].revents & ended) == 0) {
            // Readable and not at its end: bytes wait.
            return true;
        }
        if (hasBytesAvailable()) {
            return true;
        }
        if ((fds[1].revents & ended) != 0) {
            // Hung up with nothing left to read: the end.
            hungUp_ = true;
            return false;
        }
    }
}

}  // namespace morvane::platform
