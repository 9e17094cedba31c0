#pragma once

#include <string>

#include "morvane/Export.h"

namespace morvane::platform {

// TLS settings shared by the WebSocket and HTTPS clients. Verification of
// the peer's chain and host name is always on; a host may only add one CA
// file to trust beside the system's trust store (a private CA, or the test
// CA of the tests and the demo host).
class MORVANE_EXPORT TlsSettings {
  public:
    // Takes effect for connections made afterwards; the TLS set-up for it
    // is made in the background meanwhile.
    static void setExtraCaFile(std::string path);
    static std::string extraCaFile();
};

}  // namespace morvane::platform
