#pragma once

// What the libFuzzer targets share: a quiet kit (log lines formatted and
// dropped, no system log traffic), a scratch folder of their own, and a
// check that turns a broken promise of the kit into a crash.

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvane::fuzz {

// Once per process: the kit's log lines go to an interceptor that formats and
// drops them, and the system log takes no informational lines.
void quietKit();

// The process's scratch folder, under $TMPDIR (removed at a normal exit). A
// target writes nowhere else.
const std::string& scratchDirectory();

// Writes the bytes as the whole file `path`.
void writeInput(const std::string& path, const std::uint8_t* data, std::size_t size);

// Aborts with `what` on standard error unless `condition` holds: the fuzzer
// reports the input as a crash.
void expect(bool condition, const char* what);

}  // namespace morvane::fuzz
