#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "morvane/platform/accessory/StreamEvent.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/RunLoop.h"

namespace morvane::platform {

// The open descriptor under one accessory session, shared by its input and
// output stream. It reports stream events on one run loop through a
// descriptor watch: Readable while the input stream waits to report bytes
// (once per read, as a stream does) and to notice the end; Writable only
// after a write that did not take everything. A close wakes every waiter;
// the descriptor itself is closed when the last user lets go, so that a
// read in progress on another thread never sees a reused number.
class AccessoryLink : public std::enable_shared_from_this<AccessoryLink> {
  public:
    using EventHandler = std::function<void(StreamEvent event)>;

    // Opens `path` with O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC and, when it
    // is a terminal, sets it to raw 8N1 at `baudRate`. None on failure, with
    // the cause in `failure` when given: what befell the stream, with the
    // system's text of the error ("cannot be opened: No such file or
    // directory").
    static std::shared_ptr<AccessoryLink> openPath(const std::string& path, int baudRate,
                                                   std::string* failure = nullptr);
    // Works on `descriptor`, which the host keeps, without changing the
    // flags of its open file description: a socket through a duplicate with
    // non-blocking I/O per call; any other kind through a description of its
    // own opened read-write on the same file (non-blocking), or, where that
    // cannot be done, a duplicate when the host's is non-blocking already and
    // no pipe. None on failure, with the cause in `failure` when given.
    static std::shared_ptr<AccessoryLink> duplicate(int descriptor, std::string* failure = nullptr);

    ~AccessoryLink();
    AccessoryLink(const AccessoryLink&) = delete;
    AccessoryLink& operator=(const AccessoryLink&) = delete;

    int descriptor() const { return fd_; }
    // Readable once the link is closed.
    int closedDescriptor() const { return closedFd_; }

    // One non-blocking read or write on the descriptor, as read(2) and
    // write(2) report it (EINTR retried). A write never raises SIGPIPE: to a
    // peer that has gone it fails with EPIPE (or EIO on a terminal).
    long receive(std::uint8_t* buffer, std::size_t length);
    long send(const std::uint8_t* data, std::size_t length);

    // Starts reporting events to `handler` on `loop`'s thread.
    void startEvents(RunLoop& loop, EventHandler handler) MORVANE_EXCLUDES(mutex_);
    // The input stream read: report bytes again when they wait.
    void armInput() MORVANE_EXCLUDES(mutex_);
    // True when the run loop's pass that runs now (on this thread) found no
    // input waiting and nothing was read or written since: no need to ask
    // the descriptor again.
    bool inputQuiet() const MORVANE_EXCLUDES(mutex_);
    // The output stream could not write everything: report space.
    void armOutput() MORVANE_EXCLUDES(mutex_);

    // Stops the events and wakes waiters. Idempotent; any thread, also the
    // event handler itself.
    void close() MORVANE_EXCLUDES(mutex_);
    bool isClosed() const MORVANE_EXCLUDES(mutex_);

  private:
    // A socket is read and written with MSG_DONTWAIT (and MSG_NOSIGNAL);
    // any other descriptor is non-blocking itself.
    AccessoryLink(int fd, bool socket);
    static bool isSocket(int fd);
    void onEvents(unsigned events) MORVANE_EXCLUDES(mutex_);
    void forgetQuiet() MORVANE_EXCLUDES(mutex_);
    void updateWatchLocked() MORVANE_REQUIRES(mutex_);
    bool inputWaiting() const;

    const int fd_;
    const bool socket_;
    const int closedFd_;
    mutable Mutex mutex_;
    bool closed_ MORVANE_GUARDED_BY(mutex_) = false;
    bool ended_ MORVANE_GUARDED_BY(mutex_) = false;
    bool wantInput_ MORVANE_GUARDED_BY(mutex_) = true;
    bool wantOutput_ MORVANE_GUARDED_BY(mutex_) = true;
    std::shared_ptr<RunLoop::Watch> watch_ MORVANE_GUARDED_BY(mutex_);
    EventHandler handler_ MORVANE_GUARDED_BY(mutex_);
};

}  // namespace morvane::platform
