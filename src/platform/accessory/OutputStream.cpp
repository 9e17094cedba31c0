/*
 * Writes to the link's descriptor without keeping a buffer: whatever the descriptor does not take
 * stays with the caller, who must offer it again.
 */
#include "morvane/platform/accessory/OutputStream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "morvane/platform/accessory/AccessoryLink.h"

namespace morvane::platform {

OutputStream::OutputStream(std::shared_ptr<AccessoryLink> link) : link_(std::move(link)) {}

bool OutputStream::hasSpaceAvailable() {
    if (link_->isClosed()) {
        return false;
    }
    pollfd p{link_->descriptor(), POLLOUT, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) != 0 &&
           (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

long OutputStream::write(const std::uint8_t* data, std::size_t length) {
    if (link_->isClosed()) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    ssize_t n = 0;
    do {
        n = ::write(link_->descriptor(), data, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return -1;
    }
    const long taken = n < 0 ? 0 : static_cast<long>(n);
    // A full descriptor counts as 0 taken, not as an error. With 60 of 100 bytes taken, the caller
    // gets 60 and the link is armed for output.
    if (static_cast<std::size_t>(taken) < length) {
        link_->armOutput();
    }
    return taken;
}

}  // namespace morvane::platform
