#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "morvane/platform/accessory/Accessory.h"
#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/accessory/AccessorySession.h"
#include "morvane/platform/accessory/StreamEvent.h"
#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/terminal/DeviceReadLoop.h"

namespace morvane {

// The one accessory session of the process: the accessory and protocol name
// the next session opens on, the open session, and the output waiting for
// the output stream. Every accessory device object works through it. Its
// diagnostic lines go to the system log.
//
// Output is appended and drained under one lock, held only around the
// non-blocking writes; what does not fit waits for the stream's next
// space event. Output written while no session is open is dropped. Input is
// read in what has come at once and kept in the session's Input until a
// device takes it. The
// session closes when its accessory disconnects, so that a re-plugged pinpad
// gets a fresh session at the next open. A stream that reaches its end (end
// of file, EIO, a hang-up or error on its descriptor: the pinpad's line hung
// up) is a pinpad gone: its session closes at once and its accessory is
// reported disconnected, as if the host had unregistered it.
class EADSessionController {
  public:
    // The input of one session as the devices read it: the bytes that a
    // read of its stream brought and that no device has taken yet. Every
    // device object reads through it, so that one read() takes all that the
    // pinpad has sent, whichever object asks next. Ends with its session.
    class Input {
      public:
        explicit Input(std::shared_ptr<platform::AccessorySession> session);

        const std::shared_ptr<platform::AccessorySession>& session() const { return session_; }
        // True when bytes are kept, or once one read of the stream brought
        // some. Does not wait.
        bool fill() MORVANE_EXCLUDES(mutex_);
        // Up to `most` of the kept bytes (after one read of the stream when
        // none are kept).
        Bytes take(std::size_t most) MORVANE_EXCLUDES(mutex_);
        // Hands the kept bytes (after one read of the stream when none are
        // kept) to `consumer`; what it does not use stays kept.
        void consume(const DeviceReadLoop::Consumer& consumer) MORVANE_EXCLUDES(mutex_);
        // Discards up to `most` bytes: those kept, then what waits in the
        // stream, up to the rest of `most` (read in pieces while each read
        // fills its piece, without a buffer of `most` bytes). Does not wait.
        void discard(std::size_t most) MORVANE_EXCLUDES(mutex_);

      private:
        bool fillLocked() MORVANE_REQUIRES(mutex_);

        const std::shared_ptr<platform::AccessorySession> session_;
        // Also orders the reads of the stream (non-blocking: they never
        // wait under it).
        platform::Mutex mutex_;
        DeviceReadLoop::Pending pending_ MORVANE_GUARDED_BY(mutex_);
    };

    static EADSessionController& sharedController();

    EADSessionController(const EADSessionController&) = delete;
    EADSessionController& operator=(const EADSessionController&) = delete;

    // The accessory and protocol name of the next session; an open session
    // stays as it is.
    void setupControllerForAccessory(std::shared_ptr<platform::Accessory> accessory,
                                     const std::string& protocolString) MORVANE_EXCLUDES(mutex_);
    // Opens a session on the chosen accessory, its events on the calling
    // thread's run loop. False when none could be opened, with the cause in
    // `failure` when given (see AccessorySession::open).
    bool openSession(std::string* failure = nullptr) MORVANE_EXCLUDES(mutex_);
    // Closes the open session; waiting output is dropped. The accessory and
    // protocol name stay for the next openSession.
    void closeSession() MORVANE_EXCLUDES(mutex_);
    std::shared_ptr<platform::AccessorySession> getSession() const MORVANE_EXCLUDES(mutex_);
    // The open session's input; none when no session is open.
    std::shared_ptr<Input> getInput() const MORVANE_EXCLUDES(mutex_);

    // Queues `data` and writes at once what the output stream takes.
    void writeData(const Bytes& data) MORVANE_EXCLUDES(mutex_);

    // The stream of `session` has reached its end (its event on the run
    // loop, or a read or wait of a device that found it). When it is the
    // open session: closes it at once, so that every read and wait on it
    // ends, and unregisters its accessory from the AccessoryManager on the
    // main run loop, outside any pinpad exchange, so that the disconnect
    // reaches the device listener and the selection as an unplug does. Any
    // thread; a session reports its end once.
    void streamEnded(const std::shared_ptr<platform::AccessorySession>& session)
        MORVANE_EXCLUDES(mutex_);

    std::shared_ptr<platform::Accessory> accessory() const MORVANE_EXCLUDES(mutex_);
    std::string protocolString() const MORVANE_EXCLUDES(mutex_);

  private:
    EADSessionController();
    // Writes waiting output while the stream takes it.
    void drain() MORVANE_EXCLUDES(mutex_);
    void handleEvent(std::uint64_t generation, platform::StreamEvent event)
        MORVANE_EXCLUDES(mutex_);
    void accessoryDidDisconnect(const std::shared_ptr<platform::Accessory>& accessory)
        MORVANE_EXCLUDES(mutex_);
    void closeSessionIf(std::uint64_t generation) MORVANE_EXCLUDES(mutex_);

    // Also orders the writes of waiting output (non-blocking: they never
    // wait under it).
    mutable platform::Mutex mutex_;
    std::shared_ptr<platform::Accessory> accessory_ MORVANE_GUARDED_BY(mutex_);
    std::string protocolString_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<platform::AccessorySession> session_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<Input> input_ MORVANE_GUARDED_BY(mutex_);
    std::uint64_t generation_ MORVANE_GUARDED_BY(mutex_) = 0;
    Bytes writeData_ MORVANE_GUARDED_BY(mutex_);
    platform::AccessoryManager::ObserverToken observer_;
};

}  // namespace morvane
