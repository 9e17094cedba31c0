/*
 * Sends each text to the log daemon as one datagram over a single process-wide Unix socket, then
 * hands the bare text to the capture hook whether or not the send worked. The socket's state is
 * shared by all writing threads, so its mutex is held from the first open to the retry. It is
 * released before the capture runs, so a capture may call write again without deadlocking on it.
 */
#include "morvane/platform/log/SystemLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/log/CaptureHook.h"

namespace morvane::platform {

namespace {

constexpr const char* kDefaultSocket = "/dev/log";

// Never destroyed, like the sink below.
CaptureHook<SystemLog::Capture>& captureHook() {
    static auto* const hook = new CaptureHook<SystemLog::Capture>;
    return *hook;
}

// The one connection to the log daemon.
struct Sink {
    Mutex mutex;
    std::string path MORVANE_GUARDED_BY(mutex) = kDefaultSocket;
    int fd MORVANE_GUARDED_BY(mutex) = -1;
    // Tells "not tried yet" from "tried and failed": fd is -1 in both, but only the first makes
    // write open the socket.
    bool opened MORVANE_GUARDED_BY(mutex) = false;  // the socket was tried

    bool connectSocket() MORVANE_REQUIRES(mutex) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must leave room for its closing NUL: where sun_path has 108 bytes, 107
        // characters is the longest that fits.
        if (path.size() >= sizeof address.sun_path) {
            return false;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    void open() MORVANE_REQUIRES(mutex) {
        opened = true;
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && !connectSocket()) {
            close();
        }
    }

    void close() MORVANE_REQUIRES(mutex) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }

    // A full queue fails with EAGAIN, which write does not retry, so that line is lost.
    // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
    bool send(const std::string& line) const MORVANE_REQUIRES(mutex) {
        return ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
    }
};

// Never destroyed: lines may still be written during static destruction.
Sink& sink() {
    static Sink* instance = new Sink;
    return *instance;
}

// What the C library's syslog() sends: "<14>Jan  5 13:04:05 program: text".
std::string line(const std::string& text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%h %e %T", &local);
    // LOG_USER is 8 and LOG_INFO is 6, which gives the 14.
    return "<" + std::to_string(LOG_USER | LOG_INFO) + ">" + stamp + " " +
           program_invocation_short_name + ": " + text;
}

}  // namespace

void SystemLog::write(const std::string& text) {
    {
        Sink& s = sink();
        MutexLock lock(s.mutex);
        if (!s.opened) {
            s.open();
        }
        if (s.fd >= 0) {
            const std::string message = line(text);
            if (!s.send(message) && (errno == ECONNREFUSED || errno == ENOTCONN)) {
                // The daemon went away (and may be back): once more on a new
                // connection, else no more lines.
                if (s.connectSocket()) {
                    s.send(message);
                } else {
                    // Leaves opened true, so later writes skip the socket until setSocketPath
                    // clears the flag.
                    s.close();
                }
            }
        }
    }
    captureHook().deliver(text);
}

void SystemLog::setCapture(Capture capture) {
    captureHook().set(std::move(capture));
}

void SystemLog::setSocketPath(std::string path) {
    Sink& s = sink();
    MutexLock lock(s.mutex);
    s.close();
    s.path = path.empty() ? kDefaultSocket : std::move(path);
    s.opened = false;
}

}  // namespace morvane::platform
