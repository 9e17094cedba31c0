#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "morvane/engine/ConfirmationRecord.h"
#include "morvane/platform/core/Mutex.h"

namespace morvane {

namespace platform {
class DispatchTimerSource;
}

class Connection;

// One session's hand-over of the records that confirm or revert its card
// sale with the provider. The records themselves are the process's
// ConfirmationOutbox's: it keeps, posts and retries them with one timer for
// the process, whichever session made them. This gateway keeps the
// session's current record and the session's part of the permission flag
// ("timer_can_execute_key", kept for the stored files' sake; the outbox
// decides by what waits and what is open).
//
// Threads: every operation runs on the main thread, where the session's
// server messages are handled. Nothing is kept alive per session: the
// gateway lives with its message handler.
class TransactionAsyncGateway {
  public:
    // One repeating dispatch timer: first fire 10 s after its creation,
    // then every 10 s; created suspended, on the default global queue,
    // reading Clock::shared() as it was when the timer was created.
    class TimerTaskTransaction : public std::enable_shared_from_this<TimerTaskTransaction> {
      public:
        enum class State { suspended, resumed };

        static constexpr double timeInterval = 10.0;

        // Runs on the main queue at each fire. Set before the first resume.
        explicit TimerTaskTransaction(std::function<void()> eventHandler);
        ~TimerTaskTransaction();
        TimerTaskTransaction(const TimerTaskTransaction&) = delete;
        TimerTaskTransaction& operator=(const TimerTaskTransaction&) = delete;

        // Created on first use.
        std::shared_ptr<platform::DispatchTimerSource> getTimer() MORVANE_EXCLUDES(mutex_);
        void resume() MORVANE_EXCLUDES(mutex_);
        void suspend() MORVANE_EXCLUDES(mutex_);
        bool isRunning() const MORVANE_EXCLUDES(mutex_);
        // True once the dispatch timer exists.
        bool hasTimer() const MORVANE_EXCLUDES(mutex_);

        // Every member may be called from any thread: the state and the
        // timer are guarded by a mutex, held while the dispatch timer is
        // resumed or suspended (which never waits for its handler) so that
        // the timer follows the calls in the order they were made.

      private:
        std::shared_ptr<platform::DispatchTimerSource> getTimerLocked() MORVANE_REQUIRES(mutex_);
        void fire() MORVANE_EXCLUDES(mutex_);

        const std::function<void()> eventHandler_;
        mutable platform::Mutex mutex_;
        std::shared_ptr<platform::DispatchTimerSource> timer_ MORVANE_GUARDED_BY(mutex_);
        State state_ MORVANE_GUARDED_BY(mutex_) = State::suspended;
    };

    static std::shared_ptr<TransactionAsyncGateway> create();
    ~TransactionAsyncGateway();
    TransactionAsyncGateway(const TransactionAsyncGateway&) = delete;
    TransactionAsyncGateway& operator=(const TransactionAsyncGateway&) = delete;

    // Makes `parameters` the current record and has the outbox keep it (in
    // place of `replacing`, the sale's stored reversal), with the flag that
    // allows posting: on disk when this returns, or the outbox's answer
    // says otherwise (see ConfirmationOutbox::keep). A sale's record is
    // kept so before anyone hears of the sale.
    KeptRecord keepAsyncTransaction(const nlohmann::json& parameters,
                                    const std::optional<nlohmann::json>& replacing = std::nullopt);
    // Hands the record of keepAsyncTransaction's answer to the outbox, which
    // posts or holds it.
    void sendAsyncTransaction(const nlohmann::json& parameters);
    // Both steps at once.
    void confirmOrRevertAsyncTransaction(const nlohmann::json& parameters);
    void setCanTimer(bool value);
    void resetParameters();
    // The server reported a confirmation error: the outbox's timer runs, so
    // that what an earlier sale left is posted.
    void confirmationError();
    // The END of this card-charge session: posting is no longer allowed,
    // the counter and the current record are reset, and the outbox lets go
    // of what `session` carried and of the confirms of `transactionId`.
    void sessionEnded(const Connection* session, const std::string& transactionId);

    // The current record.
    const nlohmann::json& parameters() const { return parameters_; }
    // Whether the process's confirmation timer runs.
    static bool isTimerRunning();

  private:
    TransactionAsyncGateway();

    nlohmann::json parameters_ = nlohmann::json::object();
};

}  // namespace morvane
