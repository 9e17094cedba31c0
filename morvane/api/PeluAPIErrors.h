#pragma once

#include "morvane/Export.h"

namespace morvane {

// Kept for hosts that name it; it carries nothing and the kit does not use it.
class MORVANE_EXPORT PeluAPIErrors {};

}  // namespace morvane
