#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "morvane/platform/accessory/Accessory.h"
#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/accessory/AccessorySession.h"
#include "morvane/platform/accessory/StreamEvent.h"
#include "morvane/platform/core/Bytes.h"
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
// session closes when its accessory disconnects or its stream reports end
// or error, so that a re-plugged pinpad gets a fresh session at the next
// open.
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
        bool fill();
        // Up to `most` of the kept bytes (after one read of the stream when
        // none are kept).
        Bytes take(std::size_t most);
        // Hands the kept bytes (after one read of the stream when none are
        // kept) to `consumer`; what it does not use stays kept.
        void consume(const DeviceReadLoop::Consumer& consumer);
        // Discards up to `most` bytes: those kept, then what waits in the
        // stream, up to the rest of `most` (read in pieces while each read
        // fills its piece, without a buffer of `most` bytes). Does not wait.
        void discard(std::size_t most);

      private:
        bool fillLocked();

        const std::shared_ptr<platform::AccessorySession> session_;
        std::mutex mutex_;
        DeviceReadLoop::Pending pending_;
    };

    static EADSessionController& sharedController();

    EADSessionController(const EADSessionController&) = delete;
    EADSessionController& operator=(const EADSessionController&) = delete;

    // The accessory and protocol name of the next session; an open session
    // stays as it is.
    void setupControllerForAccessory(std::shared_ptr<platform::Accessory> accessory,
                                     const std::string& protocolString);
    // Opens a session on the chosen accessory, its events on the calling
    // thread's run loop. False when none could be opened.
    bool openSession();
    // Closes the open session; waiting output is dropped. The accessory and
    // protocol name stay for the next openSession.
    void closeSession();
    std::shared_ptr<platform::AccessorySession> getSession() const;
    // The open session's input; none when no session is open.
    std::shared_ptr<Input> getInput() const;

    // Queues `data` and writes at once what the output stream takes.
    void writeData(const Bytes& data);

    std::shared_ptr<platform::Accessory> accessory() const;
    std::string protocolString() const;

  private:
    EADSessionController();
    // Writes waiting output while the stream takes it.
    void drain();
    void handleEvent(std::uint64_t generation, platform::StreamEvent event);
    void accessoryDidDisconnect(const std::shared_ptr<platform::Accessory>& accessory);
    void closeSessionIf(std::uint64_t generation);

    mutable std::mutex mutex_;
    std::shared_ptr<platform::Accessory> accessory_;
    std::string protocolString_;
    std::shared_ptr<platform::AccessorySession> session_;
    std::shared_ptr<Input> input_;
    std::uint64_t generation_ = 0;
    Bytes writeData_;
    platform::AccessoryManager::ObserverToken observer_;
};

}  // namespace morvane
