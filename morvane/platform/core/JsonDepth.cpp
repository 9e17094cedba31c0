/*
 * Bounds JSON nesting with a bracket counter for text and an explicit stack for values; both give
 * up at the first level past the limit.
 */
#include "morvane/platform/core/JsonDepth.h"

#include <utility>
#include <vector>

namespace morvane::platform {

bool JsonDepth::textWithin(std::string_view text, std::size_t maxDepth) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // Clearing the flag after one character makes an escaped quote stay inside the string,
            // while the quote after an escaped backslash ends it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > maxDepth) {
                    return false;
                }
                break;
            case ']':
            case '}':
                // A stray closing bracket must not wrap the unsigned counter below zero.
                if (depth > 0) {
                    --depth;
                }
                break;
            default:
                break;
        }
    }
    return true;
}

bool JsonDepth::valueWithin(const nlohmann::json& value, std::size_t maxDepth) {
    // Each entry pairs a node with the number of containers around it. The pointers refer into
    // `value`, so nothing is copied.
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) {
            continue;
        }
        // With maxDepth 1, [1] passes and [[1]] fails at the inner array.
        if (depth + 1 > maxDepth) {
            return false;
        }
        for (const auto& item : *node) {
            pending.emplace_back(&item, depth + 1);
        }
    }
    return true;
}

}  // namespace morvane::platform
