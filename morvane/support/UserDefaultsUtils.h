#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane {

// The kit's persisted keys, over the host application's key-value store.
// Values are property-list values held as JSON (text, integer, floating
// point, Boolean, object with text keys, array). A set or remove that
// returns true is on disk; one that returns false (a value refused, a write
// that failed) changed nothing, on disk or in memory.
class UserDefaultsUtils {
  public:
    static constexpr const char* marketplaceIdKey = "marketplace_id";
    static constexpr const char* sellerIdKey = "seller_id";
    static constexpr const char* transactionPendingConfirmRevertKey =
        "transaction_pending_confirm_revert";
    static constexpr const char* timerCanExecuteKey = "timer_can_execute_key";
    // The confirmation records the kit posts itself, beside the one stored
    // under "transaction_pending_confirm_revert": every revert that waits
    // for the provider, and the confirms of other sales that a refused or
    // unanswered post would otherwise have put in place of the stored one.
    // An array of records.
    static constexpr const char* transactionPendingConfirmRevertListKey =
        "transaction_pending_confirm_revert_list";

    // The stored value, or none when the key holds nothing.
    static std::optional<nlohmann::json> get(const std::string& key);
    static bool set(const nlohmann::json& value, const std::string& key);
    static bool remove(const std::string& key);

    // Gathers the sets and removes that the calling thread makes while it
    // lives into one file write, made when it goes (or at commit()): one
    // step of a sale stores its keys together, all of them or none. Until
    // then other threads neither read nor write them. Inside a batch a set
    // or remove returns true when it is staged; see
    // platform::KeyValueStore::Batch.
    class Batch {
      public:
        Batch();
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        // The outermost batch of the thread: true once all it gathered is
        // on disk; false (nothing of it kept) otherwise, and always for an
        // inner batch.
        bool commit();
        // Nothing the thread's batches gathered is written.
        void discard();

      private:
        struct Impl;
        std::unique_ptr<Impl> impl_;
    };
};

}  // namespace morvane
