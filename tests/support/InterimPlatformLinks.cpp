// Stand-ins for platform pieces whose implementations are not in the library
// yet (the clock, the key-value store and the host application's
// information). Each block disappears by itself as soon as its real source
// file is in src/platform, and every definition is weak, so a real one in
// the library always wins. Delete this file once all three have landed.
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/Clock.h"
#include "platform/HostApplication.h"
#include "platform/KeyValueStore.h"

namespace morvane::platform {

#if !__has_include("platform/Clock.cpp")
namespace {
class InterimSystemClock : public Clock {
  public:
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
    // The caller must hold the lock; it is released while waiting and held again on return. The
    // predicate is tested before the first wait and after each wake-up, so a spurious one does not
    // end the wait. The result is the predicate's value, also at the deadline.
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   SteadyTime deadline, const std::function<bool()>& pred) override {
        return cv.wait_until(lock, deadline, pred);
    }
    int pollUntil(struct pollfd*, nfds_t, SteadyTime) override { return -1; }
    Subscription onAdvance(std::function<void()>) override { return nullptr; }
};
}  // namespace

// The static is built once, even when threads race here, so all callers share one clock.
__attribute__((weak)) std::shared_ptr<Clock> Clock::system() {
    static const std::shared_ptr<Clock> clock = std::make_shared<InterimSystemClock>();
    return clock;
}
namespace {
// A static inside a function is built on first use, so it is ready even for code that runs during
// another file's static initialisation.
std::mutex& clockMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Clock>& installedClock() {
    static std::shared_ptr<Clock> clock;
    return clock;
}
}  // namespace

__attribute__((weak)) std::shared_ptr<Clock> Clock::shared() {
    std::lock_guard lock(clockMutex());
    // system() does not take clockMutex, so calling it under the lock cannot deadlock. The
    // returned pointer keeps its clock alive after a later setShared.
    return installedClock() ? installedClock() : system();
}
__attribute__((weak)) void Clock::setShared(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(clockMutex());
    // A null pointer brings the system clock back, as shared() falls back to it.
    installedClock() = std::move(clock);
}
#endif

#if !__has_include("platform/HostApplication.cpp")
namespace {
std::mutex& infoMutex() {
    static std::mutex m;
    return m;
}
std::optional<nlohmann::json>& info() {
    static std::optional<nlohmann::json> value;
    return value;
}
}  // namespace

__attribute__((weak)) void HostApplication::setInfoDictionary(
    std::optional<nlohmann::json> dictionary) {
    std::lock_guard lock(infoMutex());
    info() = std::move(dictionary);
}
__attribute__((weak)) nlohmann::json HostApplication::infoDictionary() {
    std::lock_guard lock(infoMutex());
    // Returns a copy made under the lock. No dictionary and an empty one look the same to the
    // caller.
    return info().value_or(nlohmann::json::object());
}
#endif

#if !__has_include("platform/KeyValueStore.cpp")
namespace {
std::mutex& standardMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<KeyValueStore>& standardStore() {
    static std::shared_ptr<KeyValueStore> store;
    return store;
}
}  // namespace

__attribute__((weak)) KeyValueStore::KeyValueStore(std::string path)
    : path_(std::move(path)), values_(nlohmann::json::object()) {
    std::ifstream in(path_);
    if (in) {
        // With exceptions off, malformed text gives a discarded value, which is not an object.
        // That case and valid JSON of another kind, such as [1,2], both become an empty object,
        // because set() needs one to index by key.
        values_ = nlohmann::json::parse(in, nullptr, false);
        if (!values_.is_object()) {
            values_ = nlohmann::json::object();
        }
    }
}
__attribute__((weak)) std::shared_ptr<KeyValueStore> KeyValueStore::standard() {
    std::lock_guard lock(standardMutex());
    if (!standardStore()) {
        // With no such directory on disk nothing is loaded or saved, and values last only as long
        // as the store. After setStandard(nullptr) the next call makes a new, empty one.
        standardStore() = std::make_shared<KeyValueStore>("/nonexistent/interim-defaults.json");
    }
    return standardStore();
}
__attribute__((weak)) void KeyValueStore::setStandard(std::shared_ptr<KeyValueStore> store) {
    std::lock_guard lock(standardMutex());
    standardStore() = std::move(store);
}
__attribute__((weak)) std::optional<nlohmann::json> KeyValueStore::get(
    const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    // Copied before the lock is released. A stored JSON null comes back as a value, not as an
    // empty optional.
    return *it;
}
__attribute__((weak)) void KeyValueStore::set(const std::string& key, const nlohmann::json& value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    // Rewrites the whole file for each change. The stream closes at the end of the statement,
    // still under the mutex, so two writes through one store cannot mix.
    std::ofstream(path_) << values_.dump();
}
__attribute__((weak)) void KeyValueStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Erasing an absent key does nothing, but the file is still rewritten.
    values_.erase(key);
    std::ofstream(path_) << values_.dump();
}
#endif

}  // namespace morvane::platform
