#pragma once

#include <cstdint>

namespace morvane {

// SQLite's primary result codes. Declared for the host's use; the kit keeps no
// database.
enum class SQLiteStatusCode : std::int32_t {
    ok = 0,
    error = 1,
    internal = 2,
    perm = 3,
    abort = 4,
    busy = 5,
    locked = 6,
    noMem = 7,
    readOnly = 8,
    interrupt = 9,
    ioErr = 10,
    corrupt = 11,
    notFound = 12,
    full = 13,
    cantOpen = 14,
    protocol = 15,
    empty = 16,
    schema = 17,
    tooBig = 18,
    constraint = 19,
    mismatch = 20,
    misuse = 21,
    noLfs = 22,
    auth = 23,
    format = 24,
    range = 25,
    notADatabase = 26,
    row = 100,
    done = 101,
};

}  // namespace morvane
