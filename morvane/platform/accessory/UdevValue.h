#pragma once

#include <string>
#include <string_view>

namespace morvane::platform {

// udev's escaped property values (ID_VENDOR_ENC, ID_MODEL_ENC): udev writes
// every byte it deems unsafe as "\xNN". Internal to the udev accessory
// source; a class of its own so that the fuzz targets reach it.
class UdevValue {
  public:
    // Every "\xNN" escape (hexadecimal digits in either case) turned back
    // into its byte; anything else unchanged.
    static std::string decode(std::string_view text);
};

}  // namespace morvane::platform
