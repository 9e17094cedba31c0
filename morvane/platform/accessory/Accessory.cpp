/*
 * Builds an accessory from the host's configuration and matches protocol names against its
 * declared list exactly, case included; an empty list matches none.
 */
#include "morvane/platform/accessory/Accessory.h"

#include <algorithm>
#include <utility>

namespace morvane::platform {

Accessory::Accessory(Configuration configuration, std::uint64_t connectionID)
    : configuration_(std::move(configuration)), connectionID_(connectionID) {}

bool Accessory::declaresProtocol(const std::string& protocolString) const {
    const auto& names = configuration_.protocolStrings;
    return std::find(names.begin(), names.end(), protocolString) != names.end();
}

}  // namespace morvane::platform
