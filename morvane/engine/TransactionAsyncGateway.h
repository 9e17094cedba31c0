#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "morvane/engine/ApiGateway/ApiGatewayProtocol.h"

namespace morvane {

namespace platform {
class DispatchTimerSource;
}

class ApiGateway;

// Confirms or reverts a finished card sale with the provider. A record is
// posted at once, or held (stored under "transaction_pending_confirm_revert")
// for the gateway's 10 s timer, which posts the stored record at each tick
// while "timer_can_execute_key" is true, until the provider accepts it.
// Only a confirm is ever stored there: it is what the next card charge
// sends ahead of its opening message as the earlier sale's completion.
//
// The records the kit posts itself are kept in the list under
// "transaction_pending_confirm_revert_list": every revert that is refused,
// gets no answer or is held (a revert is never sent to the server as a
// completion), and a confirm whose refusal or missing answer would take
// the place of another sale's stored record, or comes after a card-charge
// session has begun or ended since the post went out. Each tick posts the
// listed records one by one, after the stored one, whatever the flag says
// and without holding them; a card charge's start (which clears the flag)
// does not stop them, and an END removes only its own sale's listed
// confirms, never a revert. An accepted answer removes its own record
// wherever it is kept. A new process arms a timer for the listed records
// at its first card charge (armListedRecords).
//
// Threads: every operation runs on the main thread (armListedRecords hands
// its work there from any thread). The timer fires on a global dispatch queue and
// hands each tick to the main queue, so the gateway's state is only ever
// touched there; no lock is held while a request is sent or a delegate is
// called.
//
// Lifetime: while its timer is resumed a gateway keeps itself alive (in a
// process-wide list of running gateways), also after its operation ended; a
// request in flight keeps it alive until its answer has been handled.
class TransactionAsyncGateway : public ApiGatewayProtocol,
                                public std::enable_shared_from_this<TransactionAsyncGateway> {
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
        std::shared_ptr<platform::DispatchTimerSource> getTimer();
        void resume();
        void suspend();
        bool isRunning() const;
        // True once the dispatch timer exists.
        bool hasTimer() const;

      private:
        void fire();

        std::function<void()> eventHandler_;
        std::shared_ptr<platform::DispatchTimerSource> timer_;
        State state_ = State::suspended;
    };

    static std::shared_ptr<TransactionAsyncGateway> create();
    ~TransactionAsyncGateway() override;
    TransactionAsyncGateway(const TransactionAsyncGateway&) = delete;
    TransactionAsyncGateway& operator=(const TransactionAsyncGateway&) = delete;

    // Makes `parameters` the current record, allows the timer to post, and
    // has the request sender post or hold it.
    void confirmOrRevertAsyncTransaction(const nlohmann::json& parameters);

    // ApiGatewayProtocol.
    void confirmRevertTransactionSuccess(bool isConfirm, const nlohmann::json& posted) override;
    void confirmRevertTransactionError(bool isConfirm, const nlohmann::json& posted) override;
    void setFirstExecution() override;

    // Stores the current record (never an empty one), unless it is one of
    // the listed records, which stays listed; a revert goes to the list.
    void saveModel();
    void removeModel();
    void setCanTimer(bool value);
    std::shared_ptr<ApiGateway> getApiGateway();
    void resetParameters();
    std::shared_ptr<TimerTaskTransaction> getTimerTaskTransaction();
    // The server reported a confirmation error: let the timer post what an
    // earlier sale left stored.
    void confirmationError();
    void startTimerTask();
    void cancelTimerTask();
    // Suspends the timer if it was ever created.
    void suspendTimerIfAny();
    // The END of a card-charge session, after the stored record went: the
    // listed confirms of `transactionId` go too (the server has that
    // session's result); listed reverts stay. While the list still holds
    // records the timer runs on; else it stops.
    void sessionEnded(const std::string& transactionId);
    // A revert found under "transaction_pending_confirm_revert" (stored
    // there by an earlier version of the kit) moves to the list, where no
    // END removes it and no card charge sends it. True when one moved.
    static bool listStoredRevert();
    // Any thread: on the main queue, moves a stored revert to the list,
    // then makes sure a timer runs while records are listed; after a
    // restart none does until this is called (by every card charge's
    // start).
    static void armListedRecords();
    // A card-charge session begins or ends: an answer that comes after it
    // to a record posted before it is late, and never stored where that
    // session's END would remove it or a hold replace it.
    static void cardSessionBoundary();

    // The current record.
    const nlohmann::json& parameters() const { return parameters_; }
    bool isTimerRunning() const;

  private:
    TransactionAsyncGateway();
    void onTimerTick();
    // Posts a listed record now: the kit's own, which no session holds back.
    void postListed(const nlohmann::json& record);
    // Keeps a refused or unanswered record for the timer.
    void storeRecord(const nlohmann::json& record);
    // Keeps this gateway alive exactly while its timer is resumed.
    void updateKeepAlive();

    nlohmann::json parameters_ = nlohmann::json::object();
    // The card-charge boundary count at this gateway's last hand-over.
    std::uint64_t handOverBoundary_ = 0;
    std::shared_ptr<TimerTaskTransaction> timerTaskTransaction_;
    std::shared_ptr<ApiGateway> apiGateway_;
};

}  // namespace morvane
