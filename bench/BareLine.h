#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "morvane/platform/core/Bytes.h"

namespace morvane::bench {

// The baseline of a pinpad exchange: a frame written as it is and the
// pinpad's reply read back, with nothing but write, poll and read on a
// descriptor of the same pseudo-terminal that the kit uses, opened as the
// kit opens its own (read-write, non-blocking, not the controlling
// terminal).
class BareLine {
  public:
    // A line that only waits (waitForInput).
    explicit BareLine(const std::string& path) : BareLine(path, Bytes{}, 0) {}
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

    // Blocks in poll(2) until input waits or the steady clock reaches
    // `deadline`, as a plain program waits: the time left in whole
    // milliseconds, rounded up, and poll asked again when it ends early
    // (EINTR). True when input waits. Reads nothing.
    bool waitForInput(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return false;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            pollfd p{fd_, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n > 0) {
                return true;
            }
            if (n < 0 && errno != EINTR) {
                throw std::runtime_error("bare poll failed");
            }
        }
    }

  private:
    int fd_;
    Bytes frame_;
    std::size_t replyBytes_;
};

}  // namespace morvane::bench
