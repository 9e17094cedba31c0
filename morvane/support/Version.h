#pragma once

#include <string>

#include "morvane/Export.h"

namespace morvane {

// The host application's version string, for the host to show or report:
// its own version and build numbers, read anew on each call from its
// information dictionary (the one it set, or its Info.plist), in a fixed
// frame:
//   "Pelu iOS SDK <CFBundleShortVersionString>_b<CFBundleVersion>"
// where a missing entry, or one that is not a text, reads "ERROR GETTING
// VERSION". It is not the kit's version, whatever its prefix says: that is
// morvane::kitVersion() and MORVANE_VERSION_STRING (morvane/KitVersion.h).
// Nothing inside the kit calls it. Every member may be called from any
// thread.
class MORVANE_EXPORT Version {
  public:
    Version() = default;

    static std::string getVersion();
    // The "CFBundleShortVersionString" entry, unchanged, or the fallback text.
    static std::string getVersionNumber();
    // The "CFBundleVersion" entry, unchanged, or the fallback text.
    static std::string getBuildNumber();
};

}  // namespace morvane
