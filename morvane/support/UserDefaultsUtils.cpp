#include "morvane/support/UserDefaultsUtils.h"

#include "morvane/platform/settings/KeyValueStore.h"

namespace morvane {

// The store is fetched on every call rather than kept: a test (or a host that
// moves its data directory before first use) may replace the standard store.

std::optional<nlohmann::json> UserDefaultsUtils::get(const std::string& key) {
    return platform::KeyValueStore::standard()->get(key);
}

bool UserDefaultsUtils::set(const nlohmann::json& value, const std::string& key) {
    // A property list has no null: storing none removes the key, as the
    // platform's defaults do.
    if (value.is_null()) {
        return platform::KeyValueStore::standard()->remove(key);
    }
    return platform::KeyValueStore::standard()->set(key, value);
}

bool UserDefaultsUtils::remove(const std::string& key) {
    return platform::KeyValueStore::standard()->remove(key);
}

struct UserDefaultsUtils::Batch::Impl {
    // Declared first, so that the batch ends (and writes) while the store
    // is still held.
    std::shared_ptr<platform::KeyValueStore> store = platform::KeyValueStore::standard();
    platform::KeyValueStore::Batch batch{*store};
};

UserDefaultsUtils::Batch::Batch() : impl_(std::make_unique<Impl>()) {}

UserDefaultsUtils::Batch::~Batch() = default;

bool UserDefaultsUtils::Batch::commit() {
    return impl_->batch.commit();
}

void UserDefaultsUtils::Batch::discard() {
    impl_->batch.discard();
}

}  // namespace morvane
