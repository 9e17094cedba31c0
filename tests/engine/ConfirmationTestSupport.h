// What the confirmation tests share: records, the two keys of the outbox,
// and a fixture with the store on disk, a scripted HTTP client and the 10 s
// timer on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "EngineTestSupport.h"
#include "fakes/FakeHttpClient.h"
#include "morvane/engine/ConfirmationOutbox.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/platform/net/HttpClient.h"
#include "morvane/platform/settings/KeyValueStore.h"
#include "morvane/support/UserDefaultsUtils.h"
#include "platform/TempDirectory.h"

namespace morvane::testing {

inline nlohmann::json confirmationRecord(const std::string& tid, const std::string& action,
                                         const std::string& d = "0123456789") {
    return {{"status", 0}, {"d", d},           {"tid", tid},
            {"mid", "m1"}, {"sellerId", "s1"}, {"action", action}};
}

inline std::optional<nlohmann::json> storedRecord() {
    return UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey);
}

inline nlohmann::json listedRecords() {
    return UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertListKey)
        .value_or(nlohmann::json::array());
}

// What a process started now would find on disk: the held record, then the
// listed ones, read from the store's file (at `path`) by a store object of
// its own.
inline nlohmann::json recordsOnDisk(const std::string& path) {
    const platform::KeyValueStore disk(path);
    nlohmann::json records = nlohmann::json::array();
    if (auto held = disk.get(UserDefaultsUtils::transactionPendingConfirmRevertKey)) {
        records.push_back(std::move(*held));
    }
    if (auto list = disk.get(UserDefaultsUtils::transactionPendingConfirmRevertListKey);
        list && list->is_array()) {
        records.insert(records.end(), list->begin(), list->end());
    }
    return records;
}

// Fills the store's file (at `path`) up to `room` bytes short of its size
// bound, under a key of its own.
inline void fillStoreLeaving(const std::string& path, std::size_t room) {
    const std::size_t size = readFile(path).size();
    // ,"filler":"..." in the file's one object.
    const std::size_t overhead = std::string(R"(,"filler":"")").size();
    UserDefaultsUtils::set(
        std::string(platform::KeyValueStore::kMaxFileSize - size - overhead - room, 'f'), "filler");
}

inline std::optional<nlohmann::json> timerFlag() {
    return UserDefaultsUtils::get(UserDefaultsUtils::timerCanExecuteKey);
}

class ConfirmationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::HttpClient::setShared(http);
        MessageHandler::resetCounterAsync();
    }
    void TearDown() override {
        ConfirmationOutbox::shared().reset();
        MessageHandler::resetCounterAsync();
        platform::HttpClient::setShared(nullptr);
    }

    // Advances the clock by one period and waits for the tick to be handled
    // on the main loop.
    void tick() {
        const auto before = env.logs->count("Can Execute");
        env.advance(10.0);
        pumpUntil([&] { return env.logs->count("Can Execute") > before; });
    }

    // Requests leave from the dispatch pool, not the main loop.
    bool waitForRequests(std::size_t count) {
        return http->waitForRequests(count, std::chrono::seconds(10));
    }

    bool waitForLog(const std::string& message, std::size_t count = 1) {
        return pumpUntil([&] { return env.logs->count(message) >= count; });
    }

    // The transaction id at the end of request `index`'s URL.
    std::string postedTransaction(std::size_t index) {
        const auto url = http->requests().at(index).url;
        return url.substr(url.rfind('/') + 1);
    }

    EngineEnvironment env;
    std::shared_ptr<tools::FakeHttpClient> http = std::make_shared<tools::FakeHttpClient>();
};

}  // namespace morvane::testing
