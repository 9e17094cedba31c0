#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace morvane::platform {

// The work of the network clients that is under way: the worker thread of
// each WebSocket connection, the thread of each HTTPS request and the call
// of its completion. The threads are kept for later work once theirs ends.
//
// A host may exit while some of it still runs (right after a sale, with the
// link closing and a revert in flight). At exit, before OpenSSL's own
// clean-up and before static destruction, every piece still registered is
// stopped: its I/O ends at once, its events and answers are no longer
// delivered, and a worker waiting for the main queue (which does not run
// again) stops waiting. The exit then waits up to kExitGrace for all of it to
// end, so that no worker is left inside OpenSSL while OpenSSL frees its
// state. Work that would begin after that is refused.
//
// Internal to the network clients; tests read active() to end only once what
// they started has finished.
class NetworkActivity {
  public:
    static constexpr std::chrono::milliseconds kExitGrace{1000};

    // One piece of work, registered until the last copy of its token goes.
    class Token {
      public:
        ~Token();
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;

        // Marks the calling thread as the one that carries this work (until
        // the matching leave), so that an exit made from inside it does not
        // wait for itself.
        void enter() const;
        void leave() const;

      private:
        friend class NetworkActivity;
        explicit Token(std::uint64_t id) : id_(id) {}
        const std::uint64_t id_;
    };

    // Registers work that is about to begin. `stop` (may be empty) ends its
    // I/O at once: it is called at most once, on the exiting thread, must not
    // block, and must do nothing once the work has ended (it may be called
    // just after). None once the process is exiting: the work must not
    // begin.
    static std::shared_ptr<Token> begin(std::function<void()> stop);

    // Registers work (`stop` as for begin) and runs `run` on a detached
    // thread named `name` while it runs, which carries the work. The thread
    // is one that earlier work left idle when there is one (two wait for
    // the next work), else a new one. What `run` holds is released before
    // the work ends, so the exit's wait also covers it. False, with nothing
    // started, once the process is exiting (or when no thread can be made).
    static bool runDetached(const char* name, std::function<void()> stop,
                            std::function<void()> run);

    // How many pieces of work are registered.
    static std::size_t active();
    // True once the process has begun to exit.
    static bool exiting();
};

}  // namespace morvane::platform
