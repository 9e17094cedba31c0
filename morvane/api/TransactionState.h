#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvane/engine/TerminalMessageType.h"
#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/core/Mutex.h"

namespace morvane {

namespace platform {
class DispatchQueue;
}

class ApplicationDisplayProtocol;
class Connection;
class ExtraCardInformationProtocol;
class OperationOutcome;
class TerminalProtocolChannel;

// What an operation object shares with the work it starts: the host's
// display and card-data listeners and the server session of the operation
// that started last, with the steps every operation has in common.
//
// The public operation classes hold it through a shared pointer, and the
// background set-up of an operation keeps it alive, so the host may release
// its object while an operation is being set up.
//
// Fields are read and replaced under a mutex that is never held while a
// listener, the pinpad or the network is called.
class TransactionState : public std::enable_shared_from_this<TransactionState> {
  public:
    using ProtocolChannelCallback = std::function<void(TerminalProtocolChannel&)>;

    TransactionState() = default;
    virtual ~TransactionState();
    TransactionState(const TransactionState&) = delete;
    TransactionState& operator=(const TransactionState&) = delete;

    std::shared_ptr<ApplicationDisplayProtocol> displayListener() const MORVANE_EXCLUDES(mutex_);
    void setDisplayListener(std::shared_ptr<ApplicationDisplayProtocol> listener)
        MORVANE_EXCLUDES(mutex_);
    std::shared_ptr<ExtraCardInformationProtocol> cardListener() const MORVANE_EXCLUDES(mutex_);
    void setCardListener(std::shared_ptr<ExtraCardInformationProtocol> listener)
        MORVANE_EXCLUDES(mutex_);

    std::shared_ptr<Connection> conn() const MORVANE_EXCLUDES(mutex_);
    // Replaces the session; the previous one is released (Connection::release)
    // outside the lock, as the last one is when this state goes.
    void setConn(std::shared_ptr<Connection> connection) MORVANE_EXCLUDES(mutex_);

    // Runs `setUp` (which keeps this state alive) on `queue` as an
    // operation's set-up, counted from now until it returns.
    void dispatchSetUp(const std::shared_ptr<platform::DispatchQueue>& queue,
                       std::function<void()> setUp) MORVANE_EXCLUDES(mutex_);
    // The operation object is being destroyed: its session is released
    // now, unless a set-up is queued or running, which keeps what it needs
    // and completes; the session is then released as that set-up returns.
    void ownerGone() MORVANE_EXCLUDES(mutex_);

    // A new operation on this object: its outcome replaces the previous
    // operation's as the object's current one (the host has let go of the
    // previous operation).
    std::shared_ptr<OperationOutcome> beginOperation() MORVANE_EXCLUDES(mutex_);
    // The outcome of the operation started last, or null before the first.
    std::shared_ptr<OperationOutcome> operationOutcome() const MORVANE_EXCLUDES(mutex_);

    // The end of an operation whose set-up ended it before any server
    // session had it (a set-up failure, the host's cancel, or its session's
    // end while the set-up ran), once `outcome` is claimed: its one end
    // text, on the main run loop after the outcome's call (a cancel's
    // paymentAborted included): OperationOutcome::RELEASED_TEXT after the
    // host's cancel, FAILED_TEXT after any other outcome. None once the
    // host has let go of the operation (the object gone, or a newer
    // operation started on it), nor when its session has shown one.
    void endSetUp(const std::shared_ptr<OperationOutcome>& outcome) const MORVANE_EXCLUDES(mutex_);

    // The text to the display listener, when one is set.
    void showMessage(const std::string& text, TerminalMessageType code) const
        MORVANE_EXCLUDES(mutex_);

    // Records `message` as the session's opening message (a reconnect of
    // the session sends it again), logs `line` with its code and length, and
    // sends it over the session's link.
    void sendOpeningMessage(Connection& connection, const Bytes& message,
                            const std::string& line) const MORVANE_EXCLUDES(mutex_);

    void openTerminalConnection() const MORVANE_EXCLUDES(mutex_);
    void closeTerminalConnection() const MORVANE_EXCLUDES(mutex_);
    // Opens the pinpad session and runs the callback: it begins a new
    // pinpad session (TerminalProtocolChannel::beginPinpadSession, which
    // supersedes the earlier ones), then a clean line (CAN, then stale input
    // cleared: TerminalProtocolChannel::cleanLine, which waits for another
    // thread's exchange and cuts none), so that a command the pinpad still
    // runs (one an earlier process left, say) cannot answer this session's,
    // then OPN, then "Conectando..." on the pinpad. The opening's pinpad
    // calls and those the callback makes on this thread are bound to the
    // new pinpad session (a server session the callback creates keeps it).
    // False when the callback did not run: the opening got no answer (code
    // 40, with an error line), never completed, or a newer opening
    // superseded it.
    bool openTerminalProtocolChannel(const ProtocolChannelCallback& didOpenTerminalProtocol) const
        MORVANE_EXCLUDES(mutex_, stepsMutex_);

    // The steps of an operation's set-up that reach the pinpad or the
    // network, against a cancel of the operation. A step runs only while
    // the operation has no outcome: false, with nothing run, once it has.
    // The cancel claims the outcome first and then waits for the steps that
    // had already started (waitForSetUpSteps), so that nothing of the
    // set-up reaches the pinpad after the cancel's close, nor the network
    // after the cancel. `step` runs on the calling thread with no lock held.
    bool runSetUpStep(const OperationOutcome& outcome, bool pinpad,
                      const std::function<void()>& step) const MORVANE_EXCLUDES(stepsMutex_);
    // A text of an operation's set-up, shown as a set-up step: never after
    // the operation's outcome (a cancel), and a cancel that comes while it
    // is shown waits for it, so that paymentAborted follows it. False, with
    // nothing shown, once the operation has its outcome.
    bool showSetUpText(const OperationOutcome& outcome, const std::string& text,
                       TerminalMessageType code) const MORVANE_EXCLUDES(stepsMutex_, mutex_);
    // The cancel's side, once it has claimed `outcome`: returns when no
    // set-up step of that operation runs. A pinpad step's exchange is cut first (CAN); one
    // that had yet to take the pinpad link runs its one exchange, so the
    // wait lasts one exchange's time at most. Returns at once on the thread
    // of a running step (a cancel from inside a call that the step makes).
    void waitForSetUpSteps(const OperationOutcome& outcome) const MORVANE_EXCLUDES(stepsMutex_);

    // How the set-up's opening of the pinpad session went.
    enum class ChannelOpening {
        // Opened: the callback ran.
        opened,
        // The opening got no answer (code 40, with its error line) or never
        // completed: the callback did not run.
        notOpened,
        // The operation had its outcome (a cancel) before or during the
        // opening: nothing more was sent, shown or called, and no error
        // line blames the pinpad.
        ended,
    };
    // openTerminalProtocolChannel for an operation's set-up: each pinpad
    // command is a set-up step (the clean line's CAN and clearing belong to
    // the step of the OPN, which is not sent once the outcome came during
    // them), and the outcome is looked at again once it is answered, before
    // anything is shown or sent.
    // The opening's pinpad session is recorded on `outcome` (what the
    // cancel closes) as it begins.
    ChannelOpening openSetUpChannel(OperationOutcome& outcome,
                                    const ProtocolChannelCallback& didOpenTerminalProtocol) const
        MORVANE_EXCLUDES(mutex_, stepsMutex_);

    // Card data typed by the cardholder, sent over the current session's
    // link; an answer whose length field would not hold its value is not
    // sent. The values never reach a log line.
    void addCardLast4Digits(const std::string& value) const MORVANE_EXCLUDES(mutex_);
    void addCardExpirationDate(const std::string& value) const MORVANE_EXCLUDES(mutex_);
    void addCardCVC(const std::string& value) const MORVANE_EXCLUDES(mutex_);

  private:
    // Both openings: the outcome, when there is one, decides each step.
    ChannelOpening openChannel(OperationOutcome* outcome,
                               const ProtocolChannelCallback& didOpenTerminalProtocol) const
        MORVANE_EXCLUDES(mutex_, stepsMutex_);

    // A set-up step that runs: its thread, its operation's outcome and
    // whether it talks to the pinpad.
    struct SetUpStep {
        std::thread::id thread;
        const OperationOutcome* outcome = nullptr;
        bool pinpad = false;
    };
    // The steps running; the mutex is held only while they change.
    mutable platform::Mutex stepsMutex_;
    mutable std::condition_variable stepsEnded_;
    mutable std::vector<SetUpStep> steps_ MORVANE_GUARDED_BY(stepsMutex_);

    // A set-up has returned: the session is released when the owner is
    // gone and no other set-up runs.
    void setUpEnded() MORVANE_EXCLUDES(mutex_);

    mutable platform::Mutex mutex_;
    // Set-ups queued or running, and whether the operation object is gone.
    int setUps_ MORVANE_GUARDED_BY(mutex_) = 0;
    bool ownerGone_ MORVANE_GUARDED_BY(mutex_) = false;
    std::shared_ptr<ApplicationDisplayProtocol> displayListener_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<ExtraCardInformationProtocol> cardListener_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<Connection> conn_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<OperationOutcome> currentOutcome_ MORVANE_GUARDED_BY(mutex_);
};

}  // namespace morvane
