#pragma once

#include <functional>
#include <memory>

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
//
// Threads: every operation runs on the main thread. The timer fires on a
// global dispatch queue and hands each tick to the main queue, so the
// gateway's state is only ever touched there; no lock is held while a
// request is sent or a delegate is called.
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

    // Stores the current record (never an empty one).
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
    // Suspends the timer if it was ever created (the END of a card charge).
    void suspendTimerIfAny();

    // The current record.
    const nlohmann::json& parameters() const { return parameters_; }
    bool isTimerRunning() const;

  private:
    TransactionAsyncGateway();
    void onTimerTick();
    void storeRecord(const nlohmann::json& record);
    // Keeps this gateway alive exactly while its timer is resumed.
    void updateKeepAlive();

    nlohmann::json parameters_ = nlohmann::json::object();
    std::shared_ptr<TimerTaskTransaction> timerTaskTransaction_;
    std::shared_ptr<ApiGateway> apiGateway_;
};

}  // namespace morvane
