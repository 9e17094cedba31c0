/*
 * Builds the JSON record that confirms or reverts a card sale, turns a confirm into its revert,
 * and compares, classifies and prints such records. The functions share no state, so they can be
 * called in any order. The comparison and the action checks accept any JSON value and answer false
 * for one that is not an object.
 */
#include "morvane/engine/ConfirmationRecord.h"

#include "morvane/engine/JsonText.h"

namespace morvane {

nlohmann::json ConfirmationRecord::make(std::int64_t status, const std::string& fncOutput,
                                        const std::string& transactionId,
                                        nlohmann::json marketplaceId, nlohmann::json sellerId,
                                        bool isConfirm) {
    // Only the first three characters decide: "FNC012" becomes EMPTY_DATA, while "FN" is too short
    // to equal the prefix and is kept.
    const bool noData = fncOutput.empty() || fncOutput.compare(0, 3, "FNC") == 0;
    return {
        {"status", status},
        {"d", noData ? std::string(EMPTY_DATA) : fncOutput},
        {"tid", transactionId},
        {"mid", std::move(marketplaceId)},
        {"sellerId", std::move(sellerId)},
        {"action", isConfirm ? "confirm" : "revert"},
    };
}

nlohmann::json ConfirmationRecord::revertOf(const nlohmann::json& record) {
    nlohmann::json revert = record;
    // Needs an object (or null, which becomes one): on a string, number or array this subscript
    // throws.
    revert["action"] = "revert";
    return revert;
}

std::string ConfirmationRecord::describe(const nlohmann::json& value) {
    if (!value.is_object()) {
        return JsonText::dump(value);
    }
    if (value.empty()) {
        return "[:]";
    }
    std::string form = "[";
    bool first = true;
    for (const auto& [key, entry] : value.items()) {
        if (!first) {
            form += ", ";
        }
        first = false;
        form += JsonText::dump(nlohmann::json(key)) + ": ";
        if (key == "d") {
            // A "d" that is not a string is masked whole, so its content stays out of the text
            // too.
            form += entry.is_string() ? lengthOnly(entry.get<std::string>()) : "(masked)";
        } else {
            form += JsonText::dump(entry);
        }
    }
    return form + "]";
}

std::string ConfirmationRecord::lengthOnly(std::string_view value) {
    return "(" + std::to_string(value.size()) + " bytes)";
}

bool ConfirmationRecord::sameTransaction(const nlohmann::json& a, const nlohmann::json& b) {
    if (!a.is_object() || !b.is_object()) {
        return false;
    }
    // "status" and "d" may differ. A key missing from both records still counts as a mismatch, so
    // two empty objects are not the same transaction.
    for (const char* key : {"tid", "action", "mid", "sellerId"}) {
        const auto x = a.find(key);
        const auto y = b.find(key);
        if (x == a.end() || y == b.end() || *x != *y) {
            return false;
        }
    }
    return true;
}

namespace {

bool hasAction(const nlohmann::json& record, const char* action) {
    if (!record.is_object()) {
        return false;
    }
    const auto it = record.find("action");
    // The type check must come first, because get throws on a non-string.
    return it != record.end() && it->is_string() && it->get<std::string>() == action;
}

}  // namespace

bool ConfirmationRecord::isRevert(const nlohmann::json& record) {
    return hasAction(record, "revert");
}

bool ConfirmationRecord::isConfirm(const nlohmann::json& record) {
    return hasAction(record, "confirm");
}

}  // namespace morvane
