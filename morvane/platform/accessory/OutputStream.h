#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace morvane::platform {

class AccessoryLink;

// The output side of an accessory session. Writes never block: they take
// what fits now. When a write could not take everything, the session's
// event handler hears HasSpaceAvailable once the descriptor has room again.
class OutputStream {
  public:
    explicit OutputStream(std::shared_ptr<AccessoryLink> link);

    // True when a write would take at least one byte now.
    bool hasSpaceAvailable();
    // Writes what fits of `length` bytes: the number taken (0 when nothing
    // fits now), -1 on an error or once the session is closed.
    long write(const std::uint8_t* data, std::size_t length);

  private:
    std::shared_ptr<AccessoryLink> link_;
};

}  // namespace morvane::platform
