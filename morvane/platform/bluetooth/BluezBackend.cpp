/*
 * Finds out whether BlueZ can be used on a bus and hands out the matching backend. The probe opens
 * a connection of its own, asks the bus driver about org.bluez and drops the connection on return.
 * Opening a central does not probe: it passes the stored options on, and the central connects by
 * itself.
 */
#include "morvane/platform/bluetooth/BluezBackend.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "morvane/platform/bluetooth/BluezCentral.h"
#include "morvane/platform/bluetooth/DBusConnection.h"
#include "morvane/platform/log/SystemLog.h"

namespace morvane::platform {

namespace {

// Holds for each of the two probe calls, so they can take close to 2 + 2 = 4 s together.
constexpr auto kProbeTimeout = std::chrono::seconds(2);

}  // namespace

std::shared_ptr<CentralBackend> BluezBackend::openCentral(std::shared_ptr<CentralEvents> events) {
    return std::make_shared<BluezCentral>(options_.busAddress, options_.adapter, std::move(events));
}

bool BluezBackend::isAvailable(const std::string& busAddress, std::string& why) {
    std::string failure;
    const auto bus = DBusConnection::open(busAddress, failure);
    if (!bus) {
        why = (busAddress.empty() ? "no system bus (" : "no bus at " + busAddress + " (") +
              failure + ")";
        return false;
    }
    const std::string driver = "org.freedesktop.DBus";
    auto hasOwner = bus->methodCall(driver, "/org/freedesktop/DBus", driver, "NameHasOwner");
    hasOwner.appendString("org.bluez");
    auto owned = bus->call(hasOwner, kProbeTimeout);
    bool running = false;
    if (owned.error || !owned.reply.readBool(running)) {
        why = "the bus does not answer (" + (owned.error ? owned.error->name : "no reply") + ")";
        return false;
    }
    if (running) {
        return true;
    }
    // BlueZ has no owner now, but the bus can start an activatable service when it is first
    // called. A failed listing counts as not startable.
    auto list = bus->methodCall(driver, "/org/freedesktop/DBus", driver, "ListActivatableNames");
    auto activatable = bus->call(list, kProbeTimeout);
    std::vector<std::string> names;
    if (!activatable.error && activatable.reply.readStrings(names) &&
        std::find(names.begin(), names.end(), "org.bluez") != names.end()) {
        return true;
    }
    why = "BlueZ (org.bluez) is not on the bus";
    return false;
}

std::shared_ptr<BluetoothBackend> BluezBackend::forBus(const std::string& busAddress) {
    std::string why;
    if (isAvailable(busAddress, why)) {
        return std::make_shared<BluezBackend>(Options{busAddress, {}});
    }
    SystemLog::write("Bluetooth LE is unsupported: " + why);
    return unsupported();
}

}  // namespace morvane::platform
