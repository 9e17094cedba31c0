#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "morvane/Export.h"
#include "morvane/platform/accessory/Accessory.h"

namespace morvane::platform {

// The accessories attached now, and the notifications of their coming and
// going. The host registers each pinpad it attaches and unregisters it when
// it goes away; observers hear of both synchronously, on the thread that
// registers or unregisters, in the order they were added. One per process.
class MORVANE_EXPORT AccessoryManager {
  public:
    enum class Event { Connected, Disconnected };
    using Observer = std::function<void(Event event, const std::shared_ptr<Accessory>& accessory)>;
    // Removes the observer when the last copy is destroyed.
    using ObserverToken = std::shared_ptr<void>;

    static AccessoryManager& shared();

    AccessoryManager(const AccessoryManager&) = delete;
    AccessoryManager& operator=(const AccessoryManager&) = delete;

    // In the order they were registered.
    std::vector<std::shared_ptr<Accessory>> connectedAccessories() const;

    // The host attached an accessory: lists it and notifies Connected.
    std::shared_ptr<Accessory> registerAccessory(Accessory::Configuration configuration);
    // The host's accessory went away: unlists it and notifies Disconnected
    // (nothing when it is not listed).
    void unregisterAccessory(const std::shared_ptr<Accessory>& accessory);

    [[nodiscard]] ObserverToken addObserver(Observer observer);

  private:
    AccessoryManager() = default;
    void notify(Event event, const std::shared_ptr<Accessory>& accessory);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Accessory>> connected_;
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers_;
    std::uint64_t nextConnectionID_ = 1;
    std::uint64_t nextObserverID_ = 1;
};

}  // namespace morvane::platform
