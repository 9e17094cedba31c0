#include "morvane/KitVersion.h"

namespace morvane {

// Compiled into the library, so that it reports the library's version, not
// that of the headers the host was built with.
const char* kitVersion() noexcept {
    return MORVANE_VERSION_STRING;
}

}  // namespace morvane
