#pragma once

namespace morvane {

// Kept for hosts that name it; it carries nothing and the kit does not use it.
class PeluAPIErrors {};

}  // namespace morvane
