#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/bluetooth/BluetoothBackend.h"
#include "morvane/platform/bluetooth/BluetoothUUID.h"
#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/core/Error.h"

namespace morvane::tools {

struct SimulatedWorld;

// One peripheral of a SimulatedBluetooth. Attributes are named by handles
// that it makes ("service1", "characteristic2", ...). Any thread may call
// it; reports go to the central it is connected to.
class SimulatedPeripheral {
  public:
    enum class Connect {
        Succeed,
        // The request stays pending: no report ever comes.
        NeverComplete,
        Fail,
    };
    enum class Discovery { Services, Characteristics, Descriptors };

    struct Write {
        std::string characteristic;  // handle
        Bytes data;
        platform::WriteType type;
    };
    using WriteHandler = std::function<void(const Bytes& data)>;

    const std::string& identifier() const { return identifier_; }

    void setName(const std::optional<std::string>& name);
    void setAdvertisementData(const platform::AdvertisementData& advertisementData);
    // Advertising peripherals are reported to scans (true at creation).
    void setAdvertising(bool advertising);
    void setConnectBehaviour(Connect behaviour);

    // Attributes. A characteristic that notifies or indicates gets the
    // client configuration descriptor (2902).
    std::string addService(const platform::BluetoothUUID& uuid);
    std::string addCharacteristic(const std::string& serviceHandle,
                                  const platform::BluetoothUUID& uuid, unsigned properties);
    // The handle of the first characteristic with `uuid`; empty when none.
    std::string characteristic(const platform::BluetoothUUID& uuid) const;

    // The next discovery of this kind reports `error` and nothing found.
    void failNextDiscovery(Discovery discovery, platform::Error error);
    // The value that read requests of a readable characteristic get.
    void setReadValue(const std::string& characteristicHandle, const Bytes& value);
    // Called (outside any lock) with every write to the characteristic.
    void setWriteHandler(const std::string& characteristicHandle, WriteHandler handler);
    // Most bytes per write without response that the link reports.
    void setMaximumWriteLength(std::size_t length);

    // Sends a notification to the connected central when it subscribed;
    // false when nobody got it.
    bool notify(const std::string& characteristicHandle, const Bytes& value);
    // Reports a value update to the connected central, subscribed or not
    // (an answer to a read, or a misbehaving peer); false when not connected.
    bool sendValue(const std::string& characteristicHandle, const std::optional<Bytes>& value,
                   const std::optional<platform::Error>& error = std::nullopt);
    // The link drops: the central hears of it.
    void disconnect();

    bool isConnected() const;
    bool isSubscribed(const std::string& characteristicHandle) const;
    std::vector<Write> writes() const;
    // Handles of the characteristics read, in order of the requests.
    std::vector<std::string> readRequests() const;
    // Discovery requests of each kind.
    int discoveryRequests(Discovery discovery) const;
    // Notifications that reached a central.
    int notificationsSent() const;

  private:
    friend class SimulatedBluetooth;
    friend class SimulatedCentral;
    SimulatedPeripheral(std::shared_ptr<SimulatedWorld> world, std::string identifier)
        : world_(std::move(world)), identifier_(std::move(identifier)) {}

    const std::shared_ptr<SimulatedWorld> world_;
    const std::string identifier_;
};

}  // namespace morvane::tools
