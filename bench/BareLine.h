#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "morvane/platform/core/Bytes.h"

namespace morvane::bench {

// The baseline of a pinpad exchange: a frame written as it is and the
// pinpad's reply read back, with nothing but write, poll and read on a
// descriptor of the same pseudo-terminal that the kit uses.
class BareLine {
  public:
    // Writes `frame` and reads `replyBytes` bytes (the ACK and the answer
    // frame) per exchange.
    BareLine(const std::string& path, Bytes frame, std::size_t replyBytes)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)),
          frame_(std::move(frame)),
          replyBytes_(replyBytes) {
        if (fd_ < 0) {
            throw std::runtime_error("cannot open the pseudo-terminal");
        }
    }
    ~BareLine() { ::close(fd_); }
    BareLine(const BareLine&) = delete;
    BareLine& operator=(const BareLine&) = delete;

    void exchange() {
        if (::write(fd_, frame_.data(), frame_.size()) != static_cast<ssize_t>(frame_.size())) {
            throw std::runtime_error("bare write failed");
        }
        std::size_t got = 0;
        std::uint8_t buffer[256];
        while (got < replyBytes_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) {
                throw std::runtime_error("bare read timed out");
            }
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            }
        }
    }

  private:
    int fd_;
    Bytes frame_;
    std::size_t replyBytes_;
};

}  // namespace morvane::bench
