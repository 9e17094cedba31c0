/*
 * Replaces or creates whole files so that a reader of the path finds either the old content or the
 * complete new one. A write fills a temporary sibling, syncs it, moves it onto the path and then
 * syncs the parent directory; an error before the move leaves the path as it was. A process that
 * dies midway leaves the sibling behind, and removeLeftovers finds it by the name pattern that
 * write uses. Failures are reported as errno values, with 0 for success.
 */
#include "morvane/platform/settings/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace morvane::platform {

namespace {

constexpr const char* kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporarySuffixLength = 6;  // mkostemp's "XXXXXX"

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns 0 or an errno value. A short write is not an error: the pointer moves on by what was
// taken and the rest is tried again. Empty data succeeds without a system call.
int writeAll(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Makes a rename in the directory durable: syncing the file alone does not cover its directory
// entry.
int syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    if (::fsync(fd) != 0) {
        error = errno;
    }
    ::close(fd);
    return error;
}

}  // namespace

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result can always be opened as
// a directory.
std::string AtomicFile::parentDirectory(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string AtomicFile::errorText(int error) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not be in `buffer`.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("error ") + std::to_string(error);
}

std::optional<std::string> AtomicFile::read(const std::string& path, int& error,
                                            std::size_t maxSize) {
    error = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    struct stat info {};
    // Refuses a file known to be too large before reading it. The loop below repeats the check on
    // the bytes actually read, so a file of exactly maxSize passes.
    if (::fstat(fd, &info) == 0 && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) > maxSize) {
        ::close(fd);
        error = EFBIG;
        return std::nullopt;
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        // The file may grow while it is read.
        if (content.size() > maxSize) {
            ::close(fd);
            error = EFBIG;
            return std::nullopt;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved before close(), which may change errno.
            error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

int AtomicFile::renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // Only these two errors mean that the flag is unsupported. Others, such as EEXIST for a taken
    // target, go to the caller.
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // The file system cannot move without replacing: a hard link fails on an
    // existing target just the same.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    ::unlink(from.c_str());
    return 0;
}

int AtomicFile::write(const std::string& path, std::string_view data, Mode mode) {
    return write(path, data, mode, nullptr);
}

int AtomicFile::write(const std::string& path, std::string_view data, Mode mode, const Tail& tail) {
    // The temporary lies beside the target because rename() cannot cross file systems.
    std::string temporary = path + kTemporaryInfix + std::string(kTemporarySuffixLength, 'X');
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    temporary.assign(name.data());

    int error = 0;
    if (::fchmod(fd, 0600) != 0) {
        error = errno;
    }
    if (error == 0) {
        error = writeAll(fd, data);
    }
    // The tail is asked for its bytes only after `data` has been written; a nonzero result from it
    // abandons the whole write.
    if (error == 0 && tail) {
        std::string more;
        error = tail(more);
        if (error == 0) {
            error = writeAll(fd, more);
        }
    }
    // Must come before the rename, or a crash could leave the new name on incomplete data.
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        if (mode == Mode::Replace) {
            if (::rename(temporary.c_str(), path.c_str()) != 0) {
                error = errno;
            }
        } else {
            error = renameNoReplace(temporary, path);
        }
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    // An error from here comes after the move: the path already has the new content.
    return syncDirectory(parentDirectory(path));
}

int AtomicFile::makeDirectories(const std::string& directory, mode_t mode) {
    if (directory.empty()) {
        return ENOENT;
    }
    std::size_t position = 0;
    while (position != std::string::npos) {
        // Starting at position + 1 steps over a leading slash: "/a/b" yields "/a", then "/a/b"
        // when find returns npos, which ends the loop.
        position = directory.find('/', position + 1);
        const std::string prefix = directory.substr(0, position);
        if (prefix.empty() || prefix == "/") {
            continue;
        }
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    // EEXIST above also covers a plain file of that name, so the final path is checked to be a
    // directory.
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) {
        return errno;
    }
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// Call it only while no write to the same path is under way, since that write's temporary matches
// too and its move would then fail.
void AtomicFile::removeLeftovers(const std::string& path) {
    const std::string directory = parentDirectory(path);
    const std::string prefix = baseName(path) + kTemporaryInfix;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) {
        return;
    }
    // Names are collected first, so that the directory does not change while readdir walks it.
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() == prefix.size() + kTemporarySuffixLength &&
            name.compare(0, prefix.size(), prefix) == 0) {
            leftovers.push_back(name);
        }
    }
    ::closedir(dir);
    for (const auto& name : leftovers) {
        ::unlink((directory + "/" + name).c_str());
    }
}

}  // namespace morvane::platform
