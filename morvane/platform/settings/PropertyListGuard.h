#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::platform {

// Looks over a property list's bytes before the property-list library reads
// them, for what the library cannot take safely: it parses nesting by
// recursion (a deep file exhausts the stack), it copies a binary object
// anew for each reference to it (a small file can stand for billions of
// objects), and it aborts the process on a dictionary key that holds U+0000.
// Internal to HostApplication.
//
// Binary form ("bplist"): the object table is walked from the top object
// without recursion, each object once; refused when it is malformed (a
// reference or offset out of range, a reference cycle), when containers nest
// deeper than `maxDepth`, when it stands for more than 2^20 objects, or when
// a dictionary key is not a text or holds U+0000.
// XML form (anything else): refused when it holds a NUL byte (no XML
// document may) or when its elements nest deeper than `maxDepth`.
class PropertyListGuard {
  public:
    // Why the property list must not be parsed, or none when it may be.
    static std::optional<std::string> refusal(std::string_view content, int maxDepth);
};

}  // namespace morvane::platform
