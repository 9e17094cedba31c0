#pragma once

#include <string>

#include "morvane/Export.h"

namespace morvane::platform {

// TLS settings shared by the WebSocket and HTTPS clients. Verification of
// the peer's chain and host name is always on; a host may only add one CA
// file to trust beside the system's trust store (a private CA, or the test
// CA of the tests and the demo host).
//
// Threads: any thread; read and replaced under a lock. A new path reaches
// the connections opened after the call, and the TLS sessions kept for
// resumption are then forgotten.
class MORVANE_EXPORT TlsSettings {
  public:
    // A PEM file of CA certificates; empty: none (the default). It is read
    // by the first connection after the path changed (a file changed under
    // the same path is not read again); while it cannot be loaded, each new
    // connection tries again and fails.
    static void setExtraCaFile(std::string path);
    static std::string extraCaFile();
};

}  // namespace morvane::platform
