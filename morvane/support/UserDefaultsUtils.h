#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane {

// The kit's persisted keys, over the host application's key-value store.
// Values are property-list values held as JSON (text, integer, floating
// point, Boolean, object with text keys, array). Every set and remove is on
// disk when it returns.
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
    static void set(const nlohmann::json& value, const std::string& key);
    static void remove(const std::string& key);

    // Gathers the sets and removes that the calling thread makes while it
    // lives into one file write, made when it goes: one step of a sale
    // stores its keys together, and they are all on disk once the step is
    // over. Until then other threads neither read nor write them.
    class Batch {
      public:
        Batch();
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

      private:
        struct Impl;
        std::unique_ptr<Impl> impl_;
    };
};

}  // namespace morvane
