#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "morvane/platform/core/Mutex.h"

namespace morvane {

// The one outcome of one operation (a card charge, a PIX charge, a card void
// or a PIX return). Every path that would call an outcome listener claims it
// first: the server's results, the kit's error dictionaries, the set-up's
// failures, a cancel's paymentAborted and a session given up. The first claim
// wins; a later one is refused with a log line naming the call that is not
// made. Money follows the claim: a card sale whose outcome went another way
// is reverted, never confirmed.
//
// Created by the operation before its server session, so that a cancel
// during the set-up has something to claim; shared by the operation object
// and its session. Any thread: the claim is one atomic exchange.
class OperationOutcome {
  public:
    // True for the operation's first outcome; false (and a log line saying
    // that `call` is not made) once another outcome was claimed. The
    // server's abort ("CPA") claims "paymentAborted" this way: it is no
    // cancel of the host's.
    bool claim(std::string_view call);
    // The host's cancel (requestCancel): claims "paymentAborted" as claim
    // does and marks the outcome cancelled in the same step. Until
    // cancelReported() the session's end text waits (see afterOutcome).
    bool claimCancel();
    // The cancel's paymentAborted has returned (or had no listener to
    // reach): an end text that waited for it goes to the main queue.
    void cancelReported() MORVANE_EXCLUDES(mutex_);
    // True once an outcome was claimed.
    bool delivered() const { return state_.load() != State::open; }
    // True once the outcome was the host's cancel: the cancel's close is
    // the pinpad's last text. Set with the claim itself, so that an outcome
    // seen claimed is never a cancel not yet marked.
    bool cancelled() const { return state_.load() == State::cancelled; }

    // Runs `endText` (a session's end text, its last call) after the
    // outcome's call: at once on the calling thread, unless the host's
    // cancel has claimed the outcome and not yet called paymentAborted;
    // then on the main queue once it has (cancelReported).
    void afterOutcome(std::function<void()> endText) MORVANE_EXCLUDES(mutex_);

    // The operation's end text, its last call to the display listener:
    // RELEASED_TEXT (TerminalMessageType::connectionReleased) at its
    // server's END or after the host's cancel of its set-up, FAILED_TEXT
    // (connectionFailed) after any other end.
    static constexpr const char* RELEASED_TEXT = "CONEXÃO LIBERADA";
    static constexpr const char* FAILED_TEXT = "Erro de conexão";
    // True for the operation's one end text; false once it was claimed, so
    // that a set-up's end and its session's end, crossing, show one.
    bool claimEndText() { return !endText_.exchange(true); }

    // A PIX payment the server reports as paid cannot be undone by the kit:
    // it reaches pixPaymentSuccessful even after another outcome (a cancel,
    // a session given up), but only once. True for that one call; claims
    // the outcome too.
    bool claimPixPaid();

    // The pinpad session that the operation's opening began (see
    // TerminalProtocolChannel), or 0 while it began none: what the host's
    // cancel closes.
    void setPinpadSession(std::uint64_t session) { pinpadSession_.store(session); }
    std::uint64_t pinpadSession() const { return pinpadSession_.load(); }

  private:
    enum class State : unsigned char { open, delivered, cancelled };
    std::atomic<State> state_{State::open};
    std::atomic<bool> pixPaid_{false};
    std::atomic<bool> endText_{false};
    std::atomic<std::uint64_t> pinpadSession_{0};

    // Guards the cancel's report and the end texts that wait for it; never
    // held while one runs.
    platform::Mutex mutex_;
    bool reporting_ MORVANE_GUARDED_BY(mutex_) = false;
    std::vector<std::function<void()>> waiting_ MORVANE_GUARDED_BY(mutex_);
};

}  // namespace morvane
