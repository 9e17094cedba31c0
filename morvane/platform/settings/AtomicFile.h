#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::platform {

// Whole-file reads and crash-safe whole-file writes for the kit's small
// persisted files. Failures are reported as errno values (0: success).
//
// A write goes to a temporary file beside the target, "<path>.tmp-XXXXXX"
// (created 0600 with O_EXCL and O_CLOEXEC), is synced, moved onto the target
// and the folder is synced: a crash at any point leaves either the old or the
// new file, never a part of one.
class AtomicFile {
  public:
    enum class Mode {
        Replace,     // the target is replaced when it exists
        CreateOnly,  // fails with EEXIST when the target exists
    };

    // The file's whole content, or none with `error` set (ENOENT: missing;
    // EFBIG: larger than `maxSize` bytes, in which case it is not read).
    static std::optional<std::string> read(
        const std::string& path, int& error,
        std::size_t maxSize = std::numeric_limits<std::size_t>::max());

    // Writes `data` as the whole file `path` with mode 0600. On failure the
    // target is as it was and no temporary file is left. A failure to sync the
    // folder after the move is reported, with the new content in place.
    static int write(const std::string& path, std::string_view data, Mode mode = Mode::Replace);

    // Asked once `data` is in the temporary file, just before the move: what
    // to append to it (what reached the target meanwhile); its errno value,
    // when not 0, fails the write.
    using Tail = std::function<int(std::string& more)>;
    // write(), with `tail`'s bytes appended before the move.
    static int write(const std::string& path, std::string_view data, Mode mode, const Tail& tail);

    // Creates `directory` and its missing parents with `mode`.
    static int makeDirectories(const std::string& directory, mode_t mode = 0700);

    // Moves `from` to `to`; fails with EEXIST when `to` exists.
    static int renameNoReplace(const std::string& from, const std::string& to);

    // Removes the temporary files that a write of `path` interrupted by a
    // crash left behind.
    static void removeLeftovers(const std::string& path);

    // The folder that holds `path` ("." for a bare name).
    static std::string parentDirectory(const std::string& path);

    // The system's text for an errno value.
    static std::string errorText(int error);
};

}  // namespace morvane::platform
