#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "morvane/Export.h"
#include "morvane/platform/accessory/Accessory.h"
#include "morvane/platform/core/Mutex.h"

namespace morvane::platform {

// The accessories attached now, and the notifications of their coming and
// going. The host registers each pinpad it attaches and unregisters it when
// it goes away; observers hear of both synchronously, on the thread that
// registers or unregisters, in the order they were added, with no lock of
// the manager held (an observer may register, unregister or add another).
// One per process, never destroyed.
//
// Threads: every member may be called from any thread. The kit's own
// observer (the accessory finder) calls DevicesManager's listener on that
// same thread: the device listener is called on the thread that registers
// or unregisters.
class MORVANE_EXPORT AccessoryManager {
  public:
    enum class Event { Connected, Disconnected };
    using Observer = std::function<void(Event event, const std::shared_ptr<Accessory>& accessory)>;
    // Removes the observer when the last copy is destroyed; a notification
    // already under way on another thread may still call it once.
    using ObserverToken = std::shared_ptr<void>;

    static AccessoryManager& shared();

    AccessoryManager(const AccessoryManager&) = delete;
    AccessoryManager& operator=(const AccessoryManager&) = delete;

    // In the order they were registered.
    std::vector<std::shared_ptr<Accessory>> connectedAccessories() const MORVANE_EXCLUDES(mutex_);

    // The host attached an accessory: lists it and notifies Connected, before
    // returning. The manager holds it until it is unregistered.
    std::shared_ptr<Accessory> registerAccessory(Accessory::Configuration configuration)
        MORVANE_EXCLUDES(mutex_);
    // The host's accessory went away: unlists it and notifies Disconnected
    // (nothing when it is not listed). The kit calls it too, on the main run
    // loop, for an accessory whose stream hung up: a later call of the
    // host's for it does nothing, and it comes back by a new registration.
    void unregisterAccessory(const std::shared_ptr<Accessory>& accessory) MORVANE_EXCLUDES(mutex_);

    // The manager keeps `observer` until its token goes.
    [[nodiscard]] ObserverToken addObserver(Observer observer) MORVANE_EXCLUDES(mutex_);

  private:
    AccessoryManager() = default;
    void notify(Event event, const std::shared_ptr<Accessory>& accessory) MORVANE_EXCLUDES(mutex_);

    mutable Mutex mutex_;
    std::vector<std::shared_ptr<Accessory>> connected_ MORVANE_GUARDED_BY(mutex_);
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers_ MORVANE_GUARDED_BY(mutex_);
    std::uint64_t nextConnectionID_ MORVANE_GUARDED_BY(mutex_) = 1;
    std::uint64_t nextObserverID_ MORVANE_GUARDED_BY(mutex_) = 1;
};

}  // namespace morvane::platform
