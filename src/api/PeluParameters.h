#pragma once

namespace morvane {

// Kept for hosts that name it; it carries nothing, cannot be created by the
// host, and the kit does not use it.
class PeluParameters {
  private:
    PeluParameters() = default;
};

}  // namespace morvane
