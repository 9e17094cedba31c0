#include "morvane/platform/accessory/AccessoryManager.h"

#include <algorithm>
#include <utility>

namespace morvane::platform {

AccessoryManager& AccessoryManager::shared() {
    // Never destroyed: accessory notifications may still come while the
    // process exits.
    static AccessoryManager* const instance = new AccessoryManager();
    return *instance;
}

std::vector<std::shared_ptr<Accessory>> AccessoryManager::connectedAccessories() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

std::shared_ptr<Accessory> AccessoryManager::registerAccessory(
    Accessory::Configuration configuration) {
    std::shared_ptr<Accessory> accessory;
    {
        std::lock_guard lock(mutex_);
        accessory = std::make_shared<Accessory>(std::move(configuration), nextConnectionID_++);
        connected_.push_back(accessory);
    }
    notify(Event::Connected, accessory);
    return accessory;
}

void AccessoryManager::unregisterAccessory(const std::shared_ptr<Accessory>& accessory) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(connected_.begin(), connected_.end(), accessory);
        if (it == connected_.end()) {
            return;
        }
        connected_.erase(it);
    }
    notify(Event::Disconnected, accessory);
}

AccessoryManager::ObserverToken AccessoryManager::addObserver(Observer observer) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextObserverID_++;
        observers_.emplace(id, std::make_shared<Observer>(std::move(observer)));
    }
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
        std::lock_guard lock(mutex_);
        observers_.erase(id);
    });
}

void AccessoryManager::notify(Event event, const std::shared_ptr<Accessory>& accessory) {
    std::vector<std::shared_ptr<Observer>> observers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, observer] : observers_) {
            observers.push_back(observer);
        }
    }
    for (const auto& observer : observers) {
        (*observer)(event, accessory);
    }
}

}  // namespace morvane::platform
