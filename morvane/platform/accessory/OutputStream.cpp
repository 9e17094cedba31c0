/*
 * Sends bytes to the accessory without blocking, and arms the link's output only when a write
 * falls short.
 */
#include "morvane/platform/accessory/OutputStream.h"

#include <poll.h>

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
    // The zero timeout makes this a glance, and an error or hang-up overrules POLLOUT.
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
    // Never SIGPIPE: a peer that has gone fails the write with EPIPE.
    const long n = link_->send(data, length);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return -1;
    }
    const long taken = n < 0 ? 0 : n;
    // Taking 10 of 64 bytes returns 10 and arms; a full descriptor counts as 0 taken and arms too.
    if (static_cast<std::size_t>(taken) < length) {
        link_->armOutput();
    }
    return taken;
}

}  // namespace morvane::platform
