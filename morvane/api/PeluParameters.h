#pragma once

#include "morvane/Export.h"

namespace morvane {

// Kept for hosts that name it; it carries nothing, cannot be created by the
// host, and the kit does not use it.
class MORVANE_EXPORT PeluParameters {
  private:
    PeluParameters() = default;
};

}  // namespace morvane
