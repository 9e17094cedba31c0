/*
 * Keeps the attached accessories and the observers under a single mutex. Registering or
 * unregistering changes the list first and then hands the event to notify(), which calls the
 * observers from a snapshot. The list therefore already reflects the change when an observer hears
 * of it.
 */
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
    MutexLock lock(mutex_);
    return connected_;
}

std::shared_ptr<Accessory> AccessoryManager::registerAccessory(
    Accessory::Configuration configuration) {
    std::shared_ptr<Accessory> accessory;
    {
        MutexLock lock(mutex_);
        // Number and list place are taken under one lock, so both follow the same order: the first
        // registration gets 1, the next 2.
        accessory = std::make_shared<Accessory>(std::move(configuration), nextConnectionID_++);
        connected_.push_back(accessory);
    }
    notify(Event::Connected, accessory);
    return accessory;
}

void AccessoryManager::unregisterAccessory(const std::shared_ptr<Accessory>& accessory) {
    {
        MutexLock lock(mutex_);
        auto it = std::find(connected_.begin(), connected_.end(), accessory);
        // Found by pointer, not by content. Of two concurrent calls, only the one that erases the
        // entry notifies Disconnected.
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
        MutexLock lock(mutex_);
        id = nextObserverID_++;
        observers_.emplace(id, std::make_shared<Observer>(std::move(observer)));
    }
    // The token points at nothing; shared_ptr still runs its deleter for a null pointer when the
    // last copy goes.
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
        // The observer is destroyed after the lock is let go: what it holds
        // may call the manager as it goes.
        std::shared_ptr<Observer> removed;
        {
            MutexLock lock(mutex_);
            const auto it = observers_.find(id);
            if (it == observers_.end()) {
                return;
            }
            removed = std::move(it->second);
            observers_.erase(it);
        }
    });
}

void AccessoryManager::notify(Event event, const std::shared_ptr<Accessory>& accessory) {
    // Copying the shared pointers keeps an observer alive through its call even if its token goes
    // meanwhile. Ascending ids in the map give the order of adding.
    std::vector<std::shared_ptr<Observer>> observers;
    {
        MutexLock lock(mutex_);
        for (const auto& [id, observer] : observers_) {
            observers.push_back(observer);
        }
    }
    for (const auto& observer : observers) {
        (*observer)(event, accessory);
    }
}

}  // namespace morvane::platform
