#include "morvane/platform/accessory/AccessoryLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace morvane::platform {

namespace {

bool speedFor(int baudRate, speed_t& speed) {
    struct Rate {
        int rate;
        speed_t speed;
    };
    static constexpr Rate rates[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& r : rates) {
        if (r.rate == baudRate) {
            speed = r.speed;
            return true;
        }
    }
    return false;
}

// The system's text for `error` (thread-safe, unlike strerror).
std::string errorText(int error) {
    return std::generic_category().message(error);
}

// Raw bytes, 8 data bits, no parity, one stop bit, no flow control. VMIN 1
// with the descriptor non-blocking: a read with nothing waiting fails with
// EAGAIN, so that a read of 0 bytes means the end, as on any stream (VMIN 0
// would return 0 for "nothing yet" as well). False with `why` set when the
// line cannot be set so.
bool makeRaw(int fd, int baudRate, std::string& why) {
    speed_t speed = 0;
    if (!speedFor(baudRate, speed)) {
        why = "cannot be set to " + std::to_string(baudRate) + " baud, no serial line rate";
        return false;
    }
    const auto failed = [&] {
        why = "cannot be set to raw 8N1 at " + std::to_string(baudRate) +
              " baud: " + errorText(errno);
        return false;
    };
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return failed();
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) {
        return failed();
    }
    return tcsetattr(fd, TCSANOW, &tio) == 0 || failed();
}

// No link, with `why` in `failure` when the caller asked for it.
std::nullptr_t refused(std::string* failure, std::string why) {
    if (failure) {
        *failure = std::move(why);
    }
    return nullptr;
}

// /dev/ptmx (and each devpts "ptmx"): character device 5, 2.
bool isPseudoTerminalMaster(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 &&
           minor(st.st_rdev) == 2;
}

}  // namespace

bool AccessoryLink::isSocket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::shared_ptr<AccessoryLink> AccessoryLink::openPath(const std::string& path, int baudRate,
                                                       std::string* failure) {
    if (path.empty()) {
        return refused(failure, "has no device path");
    }
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return refused(failure, "cannot be opened: " + errorText(errno));
    }
    if (std::string why; isatty(fd) && !makeRaw(fd, baudRate, why)) {
        ::close(fd);
        return refused(failure, std::move(why));
    }
    return std::shared_ptr<AccessoryLink>(new AccessoryLink(fd, isSocket(fd)));
}

std::shared_ptr<AccessoryLink> AccessoryLink::duplicate(int descriptor, std::string* failure) {
    if (descriptor < 0) {
        return refused(failure, "has no descriptor");
    }
    // A duplicate shares the host's open file description, flags included:
    // the kit never sets O_NONBLOCK on it.
    if (isSocket(descriptor)) {
        // Every read and write passes MSG_DONTWAIT instead.
        const int fd = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            return refused(failure, "cannot be duplicated: " + errorText(errno));
        }
        return std::shared_ptr<AccessoryLink>(new AccessoryLink(fd, true));
    }
    // A terminal opened anew is a description of the kit's own (read and
    // write, so that a pipe has the kit as its reader and cannot raise
    // SIGPIPE); a pseudo-terminal master is not, since opening it anew makes
    // another pseudo-terminal.
    int fd = -1;
    if (!isPseudoTerminalMaster(descriptor)) {
        const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
        do {
            fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        // Cannot be opened anew: the host's own description will do when it
        // is non-blocking already and no pipe (whose reader may go).
        struct stat st {};
        const int flags = fcntl(descriptor, F_GETFL);
        if (flags < 0 || fstat(descriptor, &st) != 0) {
            return refused(failure, "cannot be used: " + errorText(errno));
        }
        if ((flags & O_NONBLOCK) == 0 || S_ISFIFO(st.st_mode)) {
            return refused(failure, "cannot be opened anew, and is blocking or a pipe");
        }
        fd = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            return refused(failure, "cannot be duplicated: " + errorText(errno));
        }
    }
    return std::shared_ptr<AccessoryLink>(new AccessoryLink(fd, isSocket(fd)));
}

AccessoryLink::AccessoryLink(int fd, bool socket)
    : fd_(fd), socket_(socket), closedFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool AccessoryLink::inputQuiet() const {
    MutexLock lock(mutex_);
    return watch_ && wantInput_ && watch_->quietInThisPass();
}

void AccessoryLink::forgetQuiet() {
    MutexLock lock(mutex_);
    if (watch_) {
        watch_->forgetQuiet();
    }
}

long AccessoryLink::receive(std::uint8_t* buffer, std::size_t length) {
    // Bytes read, or the pinpad's answer to what was written, may be
    // followed by more.
    forgetQuiet();
    ssize_t n = 0;
    do {
        n = socket_ ? ::recv(fd_, buffer, length, MSG_DONTWAIT) : ::read(fd_, buffer, length);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long AccessoryLink::send(const std::uint8_t* data, std::size_t length) {
    forgetQuiet();
    ssize_t n = 0;
    do {
        // A terminal reports a hang-up as EIO; a socket would raise SIGPIPE
        // but for MSG_NOSIGNAL.
        n = socket_ ? ::send(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                    : ::write(fd_, data, length);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

AccessoryLink::~AccessoryLink() {
    close();
    ::close(fd_);
    if (closedFd_ >= 0) {
        ::close(closedFd_);
    }
}

void AccessoryLink::startEvents(RunLoop& loop, EventHandler handler) {
    {
        MutexLock lock(mutex_);
        if (closed_ || watch_) {
            return;
        }
        handler_ = std::move(handler);
    }
    // Created without the lock: the loop may call back at once. The callback
    // holds the link weakly, so that a link nobody uses goes away.
    auto watch = loop.watch(fd_, 0, [weakSelf = weak_from_this()](unsigned events) {
        if (auto self = weakSelf.lock()) {
            self->onEvents(events);
        }
    });
    {
        MutexLock lock(mutex_);
        if (!closed_) {
            watch_ = watch;
            updateWatchLocked();
            return;
        }
    }
    watch->cancel();
}

void AccessoryLink::updateWatchLocked() {
    if (!watch_) {
        return;
    }
    unsigned events = 0;
    if (!closed_ && !ended_) {
        events |= wantInput_ ? RunLoop::Readable : 0u;
        events |= wantOutput_ ? RunLoop::Writable : 0u;
    }
    watch_->setEvents(events);
}

void AccessoryLink::armInput() {
    MutexLock lock(mutex_);
    if (!wantInput_) {
        wantInput_ = true;
        updateWatchLocked();
    }
}

void AccessoryLink::armOutput() {
    MutexLock lock(mutex_);
    if (!wantOutput_) {
        wantOutput_ = true;
        updateWatchLocked();
    }
}

bool AccessoryLink::inputWaiting() const {
    int waiting = 0;
    return ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0;
}

void AccessoryLink::onEvents(unsigned events) {
    StreamEvent input = StreamEvent::None;
    StreamEvent output = StreamEvent::None;
    std::shared_ptr<RunLoop::Watch> finished;
    EventHandler handler;
    {
        MutexLock lock(mutex_);
        if (closed_ || ended_) {
            return;
        }
        pollfd p{fd_, POLLIN | POLLOUT | POLLRDHUP, 0};
        const bool polled = ::poll(&p, 1, 0) > 0;
        const bool waiting = polled && (p.revents & POLLIN) != 0 && inputWaiting();
        if ((events & RunLoop::Readable) != 0 && waiting) {
            if (wantInput_) {
                // Reported once; the next read of the input stream re-arms.
                wantInput_ = false;
                input = StreamEvent::HasBytesAvailable;
            }
        } else if (polled && !waiting && (p.revents & (POLLERR | POLLNVAL)) != 0) {
            ended_ = true;
            input = StreamEvent::ErrorOccurred;
        } else if (polled && !waiting && (p.revents & (POLLHUP | POLLRDHUP)) != 0) {
            // Hung up: the end. Readable with nothing to read is no sign of
            // it: a reader on another thread may have just taken the bytes.
            ended_ = true;
            input = StreamEvent::EndEncountered;
        }
        if (!ended_ && (events & RunLoop::Writable) != 0 && wantOutput_ && polled &&
            (p.revents & POLLOUT) != 0) {
            wantOutput_ = false;
            output = StreamEvent::HasSpaceAvailable;
        }
        if (ended_) {
            // Nothing more will come: stop watching altogether, so that a
            // hung-up descriptor cannot keep the loop busy.
            finished = std::move(watch_);
        } else {
            updateWatchLocked();
        }
        handler = handler_;
    }
    if (finished) {
        finished->cancel();
    }
    if (!handler) {
        return;
    }
    if (input != StreamEvent::None) {
        handler(input);
    }
    if (output != StreamEvent::None) {
        handler(output);
    }
}

void AccessoryLink::close() {
    std::shared_ptr<RunLoop::Watch> watch;
    // Destroyed after the lock is let go: what it holds may call the link.
    EventHandler handler;
    {
        MutexLock lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        watch = std::move(watch_);
        handler = std::move(handler_);
        handler_ = nullptr;
    }
    if (watch) {
        watch->cancel();
    }
    if (closedFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(closedFd_, &one, sizeof one);
    }
}

bool AccessoryLink::isClosed() const {
    MutexLock lock(mutex_);
    return closed_;
}

}  // namespace morvane::platform
