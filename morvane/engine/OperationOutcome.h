#pragma once

#include <atomic>
#include <string_view>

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
    // that `call` is not made) once another outcome was claimed.
    bool claim(std::string_view call);
    // True once an outcome was claimed.
    bool delivered() const { return state_.load() != State::open; }
    // True once the outcome was the host's cancel ("paymentAborted"): the
    // cancel's close is the pinpad's last text. Set with the claim itself,
    // so that an outcome seen claimed is never a cancel not yet marked.
    bool cancelled() const { return state_.load() == State::cancelled; }

    // A PIX payment the server reports as paid cannot be undone by the kit:
    // it reaches pixPaymentSuccessful even after another outcome (a cancel,
    // a session given up), but only once. True for that one call; claims
    // the outcome too.
    bool claimPixPaid();

  private:
    enum class State : unsigned char { open, delivered, cancelled };
    std::atomic<State> state_{State::open};
    std::atomic<bool> pixPaid_{false};
};

}  // namespace morvane
