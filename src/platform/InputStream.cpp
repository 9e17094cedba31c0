/*
 * Serves reads from a buffer filled from the link's descriptor. fillLocked() is the one place that
 * reads the descriptor: it appends to pending_, and read() copies out from position_ onwards.
 * waitForBytes() sleeps without the mutex, then fills the same buffer, so that a later read()
 * finds the bytes there. Once hungUp_ is set, nothing here clears it.
 */
#include "platform/InputStream.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/AccessoryLink.h"

namespace morvane::platform {

namespace {
constexpr std::size_t kChunk = 4096;
}

InputStream::InputStream(std::shared_ptr<AccessoryLink> link) : link_(std::move(link)) {}

long InputStream::fillLocked(std::size_t atLeast) {
    if (position_ == pending_.size()) {
        pending_.clear();
        position_ = 0;
    }
    // A small request still asks for a whole chunk: a read() of 10 bytes on an empty buffer may
    // take 4096 and leave 4086 for later calls. A request for 10000 asks for 10000.
    const std::size_t want = std::max(atLeast, kChunk);
    const std::size_t old = pending_.size();
    pending_.resize(old + want);
    ssize_t n = 0;
    do {
        n = ::read(link_->descriptor(), pending_.data() + old, want);
    } while (n < 0 && errno == EINTR);
    // Cut back to the bytes received; on an error n counts as 0, so the old size returns and no
    // filler zeros pass for data.
    pending_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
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

bool InputStream::hasBytesAvailable() {
    std::lock_guard lock(mutex_);
    if (link_->isClosed()) {
        return false;
    }
    if (bufferedLocked() > 0) {
        return true;
    }
    pollfd p{link_->descriptor(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) {
        return false;
    }
    // POLLIN is also raised at end of file, so it takes a count above zero to show that a byte can
    // be read.
    int waiting = 0;
    return ioctl(link_->descriptor(), FIONREAD, &waiting) == 0 && waiting > 0;
}

long InputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
    long result = 0;
    {
        std::lock_guard lock(mutex_);
        if (link_->isClosed() || maxLength == 0) {
            return 0;
        }
        std::size_t taken = std::min(maxLength, bufferedLocked());
        std::memcpy(buffer, pending_.data() + position_, taken);
        position_ += taken;
        if (taken < maxLength) {
            // Whatever else waits now, up to maxLength: small reads through
            // the buffer, large ones straight from the descriptor.
            const long n = fillLocked(maxLength - taken);
            // An error is reported only when no byte was copied: with 3 buffered bytes and a
            // failing descriptor the caller gets 3.
            if (n < 0 && taken == 0) {
                result = -1;
            } else {
                const std::size_t more = std::min(maxLength - taken, bufferedLocked());
                std::memcpy(buffer + taken, pending_.data() + position_, more);
                position_ += more;
                taken += more;
            }
        }
        if (result == 0) {
            result = static_cast<long>(taken);
        }
    }
    // As a stream does: bytes that wait are reported again after a read.
    link_->armInput();
    return result;
}

bool InputStream::waitForBytes(Clock& clock, Clock::SteadyTime deadline) {
    for (;;) {
        bool hungUp = false;
        {
            std::lock_guard lock(mutex_);
            if (link_->isClosed()) {
                return false;
            }
            if (bufferedLocked() > 0) {
                return true;
            }
            hungUp = hungUp_;
        }
        // poll skips a negative descriptor, so after a hang-up the dead one cannot wake the loop
        // again and again.
        pollfd fds[2] = {
            {link_->closedDescriptor(), POLLIN, 0},
            {hungUp ? -1 : link_->descriptor(), POLLIN | POLLRDHUP, 0},
        };
        const int n = clock.pollUntil(fds, 2, deadline);
        if (n <= 0 || (fds[0].revents & POLLIN) != 0) {
            return false;
        }
        if (fds[1].revents == 0) {
            continue;
        }
        // Take what is there: only a read tells bytes from the end for sure.
        std::lock_guard lock(mutex_);
        if (link_->isClosed()) {
            return false;
        }
        // Filled before the bytes are counted below: the last bytes that arrived together with a
        // hang-up are still reported.
        if (fillLocked(1) < 0 || (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            hungUp_ = true;
        }
        if (bufferedLocked() > 0) {
            return true;
        }
    }
}

}  // namespace morvane::platform
