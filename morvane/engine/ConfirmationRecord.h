#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane {

// The record that confirms or reverts one card sale with the provider:
// {"status", "d", "tid", "mid", "sellerId", "action"}. "d" carries the
// pinpad's FNC output and never reaches a log line.
class ConfirmationRecord {
  public:
    // "d" when the FNC output is empty or only echoes the command.
    static constexpr const char* EMPTY_DATA = "000000000";

    static nlohmann::json make(std::int64_t status, const std::string& fncOutput,
                               const std::string& transactionId, nlohmann::json marketplaceId,
                               nlohmann::json sellerId, bool isConfirm);

    // The revert of the sale that `record` confirms: the same entries, with
    // "action" "revert".
    static nlohmann::json revertOf(const nlohmann::json& record);

    // The record's entries as key and value pairs, "d" shown by its length:
    //   ["action": "confirm", "d": (10 bytes), "mid": "m1", ...]
    // Any other value as its JSON text.
    static std::string describe(const nlohmann::json& value);

    // "(10 bytes)": a value shown by its length alone.
    static std::string lengthOnly(std::string_view value);

    // True when both name the same sale and outcome: the same "tid",
    // "action", "mid" and "sellerId".
    static bool sameTransaction(const nlohmann::json& a, const nlohmann::json& b);

    // True for a record whose "action" is "revert": the undoing of a sale
    // the host was told failed, which only the kit's own post may deliver.
    static bool isRevert(const nlohmann::json& record);
    // True for a record whose "action" is "confirm".
    static bool isConfirm(const nlohmann::json& record);
};

// What keeping a sale's record made of it (see ConfirmationOutbox::keep).
struct KeptRecord {
    // The record that stands for the sale: the one handed over, or, for a
    // confirm that could not be kept, the revert that takes its place. None
    // when nothing can ever be posted for the sale.
    std::optional<nlohmann::json> record;
    // True when `record` is on disk; false for a revert held in memory.
    bool onDisk = false;

    // True when the sale stands: its confirm is on disk.
    bool confirms() const { return onDisk && record && ConfirmationRecord::isConfirm(*record); }
};

}  // namespace morvane
