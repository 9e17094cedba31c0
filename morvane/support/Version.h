#pragma once

#include <string>

#include "morvane/Export.h"

namespace morvane {

// The kit's version string for the host, built from the host application's
// information dictionary (read anew on each call):
//   "Pelu iOS SDK <CFBundleShortVersionString>_b<CFBundleVersion>"
// where a missing entry, or one that is not a text, reads "ERROR GETTING VERSION".
// Every member may be called from any thread.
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
