#include "morvane/services/LogDispatcher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "morvane/engine/LogMask.h"
#include "morvane/engine/WebsocketComm.h"
#include "morvane/engine/WebsocketObserverProtocol.h"
#include "morvane/engine/WebsocketTimeoutProtocol.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/log/StandardOutput.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/platform/runloop/DispatchTimerSource.h"
#include "morvane/platform/settings/AtomicFile.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/PLog.h"
#include "morvane/support/Url.h"

namespace morvane {

namespace {

using platform::AtomicFile;
using platform::StandardOutput;

constexpr const char* kAcknowledgement = "LOG0";
constexpr int kNormalClosure = 1000;

struct VendorSource {
    platform::Mutex mutex;
    LogDispatcher::VendorIdentifierSource source MORVANE_GUARDED_BY(mutex);
};

// Never destroyed, like the dispatcher.
VendorSource& vendorSource() {
    static auto* const instance = new VendorSource;
    return *instance;
}

// Calls the host's source, never under the source's lock. vendorSource() is
// named in full at each use: the analysis matches the lock to this
// exclusion by that expression.
std::optional<std::string> vendorIdentifier() MORVANE_EXCLUDES(vendorSource().mutex) {
    LogDispatcher::VendorIdentifierSource source;
    {
        platform::MutexLock lock(vendorSource().mutex);
        source = vendorSource().source;
    }
    return source ? source() : platform::HostApplication::vendorIdentifier();
}

// The path as a file URL's text: "file://" and each segment percent-encoded.
std::string fileUrl(const std::string& path) {
    std::string url = "file://";
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        url += Url::encodePathSegment(path.substr(start, end - start));
        if (slash == std::string::npos) {
            break;
        }
        url.push_back('/');
        start = slash + 1;
    }
    return url;
}

void reportRemovalFailure(int error) {
    StandardOutput::writeLine("Ooops! Something went wrong: " + AtomicFile::errorText(error));
}

void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        reportRemovalFailure(errno);
    }
}

// Appends what is left to read of `fd` to `out`; an errno value, or 0.
int readRest(int fd, std::string& out) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The log file, open and under an exclusive flock: a host that appends
// under the same lock waits until the erase is done. Closing releases it.
class LockedFile {
  public:
    explicit LockedFile(const std::string& path) {
        // The path may be replaced between the open and the lock: the lock
        // must be on the file the path names once it is held.
        for (int attempt = 0; attempt < 3 && fd_ < 0; ++attempt) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                error_ = errno;
                return;
            }
            int locked = 0;
            do {
                locked = ::flock(fd, LOCK_EX);
            } while (locked != 0 && errno == EINTR);
            struct stat opened {};
            struct stat named {};
            if (locked != 0) {
                error_ = errno;
                ::close(fd);
                return;
            }
            if (::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
                opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
                fd_ = fd;
                error_ = 0;
            } else {
                error_ = ESTALE;
                ::close(fd);
            }
        }
    }
    ~LockedFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    int fd() const { return fd_; }
    int error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
};

// "%04d" of the text's characters plus 3.
std::string sizeField(const std::string& text) {
    const unsigned long long size = platform::Text::characterCount(text) + 3ULL;
    char field[32];
    std::snprintf(field, sizeof field, "%04llu", size);
    return field;
}

}  // namespace

// One upload: the file it read, the text it sent, and its link.
struct LogDispatcher::Upload {
    std::uint64_t id = 0;
    std::string path;
    std::string sentText;
    std::shared_ptr<WebsocketComm> link;
    std::shared_ptr<Link> observer;
    std::shared_ptr<platform::DispatchTimerSource> deadline;
};

// Whether an upload is under way. `busy` is set from the moment a
// dispatchLog reserves the upload until the upload ends; `current` holds it
// once its link exists. No line is written and no link is touched under
// the mutex.
struct LogDispatcher::State {
    platform::Mutex mutex;
    bool busy MORVANE_GUARDED_BY(mutex) = false;
    std::uint64_t nextId MORVANE_GUARDED_BY(mutex) = 1;
    std::shared_ptr<Upload> current MORVANE_GUARDED_BY(mutex);

    // Ends the upload `id` if it is the one under way; hands it back.
    std::shared_ptr<Upload> take(std::uint64_t id) MORVANE_EXCLUDES(mutex) {
        std::shared_ptr<Upload> upload;
        {
            platform::MutexLock lock(mutex);
            if (!current || current->id != id) {
                return nullptr;
            }
            upload = std::move(current);
            busy = false;
        }
        if (upload->deadline) {
            upload->deadline->cancel();
        }
        return upload;
    }

    // Clears a reservation that never got its link.
    void release() MORVANE_EXCLUDES(mutex) {
        platform::MutexLock lock(mutex);
        busy = false;
    }

    void acknowledged(std::uint64_t id) MORVANE_EXCLUDES(mutex);
    void timedOut(std::uint64_t id) MORVANE_EXCLUDES(mutex);
    // Erases the sent text from the log file (main run loop).
    static void eraseSent(const Upload& upload);
    void linkFailed(std::uint64_t id) MORVANE_EXCLUDES(mutex) { take(id); }
};

// The observer of one upload's link: its events belong to that upload alone.
class LogDispatcher::Link : public WebsocketObserverProtocol, public WebsocketTimeoutProtocol {
  public:
    Link(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

    void onMessage(const std::string& response) override {
        PLog::info([&] { return "onMessage: " + response; });
        if (response != kAcknowledgement) {
            return;
        }
        if (auto state = state_.lock()) {
            state->acknowledged(id_);
        }
    }
    void retryConnection() override {
        PLog::info("retryConnection");
        if (auto state = state_.lock()) {
            state->linkFailed(id_);
        }
    }
    void connectionError() override {
        PLog::info("connectionError");
        if (auto state = state_.lock()) {
            state->linkFailed(id_);
        }
    }
    // Any end of the link (a close with 1000 or another code, a refused
    // handshake) without "LOG0" ends the upload: the next one may start.
    void linkEnded(std::uint64_t) override {
        if (auto state = state_.lock()) {
            state->linkFailed(id_);
        }
    }

  private:
    std::weak_ptr<State> state_;
    std::uint64_t id_;
};

void LogDispatcher::State::acknowledged(std::uint64_t id) {
    const auto upload = take(id);
    if (!upload) {
        return;
    }
    PLog::info([&] { return "Will erase the file: " + fileUrl(upload->path); });
    eraseSent(*upload);
    if (upload->link) {
        upload->link->close(kNormalClosure, "");
    }
}

void LogDispatcher::State::eraseSent(const Upload& upload) {
    // Under the file's lock from the read to the move: a host that appends
    // under the same lock loses nothing. What arrives meanwhile without it
    // is read once more and kept before the move.
    const LockedFile file(upload.path);
    if (file.fd() < 0) {
        reportRemovalFailure(file.error());
        return;
    }
    std::string content;
    if (const int error = readRest(file.fd(), content); error != 0) {
        reportRemovalFailure(error);
        return;
    }
    if (content.compare(0, upload.sentText.size(), upload.sentText) != 0) {
        PLog::info("The log file changed since it was sent: kept");
        return;
    }
    std::string rest = content.substr(upload.sentText.size());
    if (rest.empty()) {
        if (const int error = readRest(file.fd(), rest); error != 0) {
            reportRemovalFailure(error);
            return;
        }
    }
    if (rest.empty()) {
        removeFile(upload.path);
        return;
    }
    // Lines the host appended after the read stay for the next upload.
    const int error =
        AtomicFile::write(upload.path, rest, AtomicFile::Mode::Replace,
                          [fd = file.fd()](std::string& more) { return readRest(fd, more); });
    if (error != 0) {
        reportRemovalFailure(error);
    }
}

void LogDispatcher::State::timedOut(std::uint64_t id) {
    const auto upload = take(id);
    if (!upload) {
        return;
    }
    PLog::info("No acknowledgement from the logs host: closing the link");
    if (upload->link) {
        upload->link->close(kNormalClosure, "");
    }
}

LogDispatcher& LogDispatcher::sharedInstance() {
    // Never destroyed: links may still report while the process exits.
    static LogDispatcher* const instance = new LogDispatcher();
    return *instance;
}

LogDispatcher::LogDispatcher() : state_(std::make_shared<State>()) {
    PLog::info("Init LogDispatcher");
}

LogDispatcher::~LogDispatcher() = default;

std::string LogDispatcher::logFilePath() const {
    return platform::HostApplication::documentsDirectory() + "/" + LOG_FILE_NAME;
}

void LogDispatcher::onMessage(const std::string& response) {
    PLog::info([&] { return "onMessage: " + response; });
}

void LogDispatcher::retryConnection() {
    PLog::info("retryConnection");
}

void LogDispatcher::connectionError() {
    PLog::info("connectionError");
}

void LogDispatcher::eraseLog() {
    const std::string path = logFilePath();
    PLog::info([&] { return "Will erase the file: " + fileUrl(path); });
    removeFile(path);
}

void LogDispatcher::dispatchLog() {
    std::uint64_t id = 0;
    {
        platform::MutexLock lock(state_->mutex);
        if (!state_->busy) {
            state_->busy = true;
            id = state_->nextId++;
        }
    }
    if (id == 0) {
        PLog::info("A log upload is under way: nothing sent");
        return;
    }

    const std::string path = logFilePath();
    PLog::info([&] { return "Will create the file: " + fileUrl(path); });
    int error = 0;
    auto text = AtomicFile::read(path, error);
    if (!text || !platform::Text::isValidUtf8(*text)) {
        StandardOutput::writeLine("Logger exception");
        state_->release();
        return;
    }
    const auto vendor = vendorIdentifier();
    if (!vendor) {
        state_->release();
        return;
    }

    const std::string address = Url::logsSocketUrl() + *vendor;
    PLog::info([&] { return "Connecting to logs host: " + address; });
    auto upload = std::make_shared<Upload>();
    upload->id = id;
    upload->path = path;
    upload->sentText = std::move(*text);
    upload->observer = std::make_shared<Link>(state_, id);
    {
        platform::MutexLock lock(state_->mutex);
        state_->current = upload;
    }
    // The link reports to the upload's own observer; the upload keeps both.
    const auto link = WebsocketComm::create(address, upload->observer, upload->observer);
    {
        platform::MutexLock lock(state_->mutex);
        if (state_->current == upload) {
            upload->link = link;
        }
    }
    link->open();
    PLog::info([&] { return "Connection opened: " + address; });

    const std::string size = sizeField(upload->sentText);
    PLog::info([&] { return "Message size: " + size; });
    const std::string message = "LOG" + size + "||" + upload->sentText;
    PLog::info([&] { return "Message to be sent: " + LogMask::message(message); });
    link->sendString(message);

    auto deadline = platform::DispatchTimerSource::create(platform::DispatchQueue::global(),
                                                          ACKNOWLEDGEMENT_TIMEOUT);
    deadline->setEventHandler([weak = std::weak_ptr<State>(state_), id] {
        if (auto state = weak.lock()) {
            state->timedOut(id);
        }
    });
    bool armed = false;
    {
        platform::MutexLock lock(state_->mutex);
        if (state_->current == upload) {
            upload->deadline = deadline;
            armed = true;
        }
    }
    if (armed) {
        deadline->resume();
    } else {
        deadline->cancel();
    }
}

void LogDispatcher::setVendorIdentifierSource(VendorIdentifierSource source) {
    {
        platform::MutexLock lock(vendorSource().mutex);
        std::swap(vendorSource().source, source);
    }
    // `source` now holds the previous one: what it captured is released
    // here, outside the lock (a host object's destructor may call the kit).
}

}  // namespace morvane
