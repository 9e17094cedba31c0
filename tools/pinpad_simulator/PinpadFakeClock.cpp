/*
 * Runs fake time forward whenever a poll would otherwise wait for a silent pinpad. `pollUntil`
 * loops over three sources: the caller's descriptors, the simulator's quiet state and the hold set
 * by `holdAt`. It moves the time only when the descriptors have nothing and the pinpad is quiet,
 * by way of `trickleUntil` while a slow answer is under way. `mutex_` guards the hold, the time of
 * the next trickled byte and the count of blocked waits; the eventfd `holdWake_` wakes a wait
 * blocked at the hold.
 */
#include "pinpad_simulator/PinpadFakeClock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "pinpad_simulator/PinpadSimulator.h"

namespace morvane::tools {

namespace {

int pollFor(struct pollfd* fds, nfds_t count, int timeoutMs) {
    int n = 0;
    do {
        n = ::poll(fds, count, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

PinpadFakeClock::PinpadFakeClock(PinpadSimulator& pinpad)
    : pinpad_(pinpad), pacer_(&pinpad), holdWake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// A const simulator can't be told to send, so there is no pacer and `pollUntil` skips the trickle
// branch.
PinpadFakeClock::PinpadFakeClock(const PinpadSimulator& pinpad)
    : pinpad_(pinpad), pacer_(nullptr), holdWake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PinpadFakeClock::~PinpadFakeClock() {
    if (holdWake_ >= 0) {
        ::close(holdWake_);
    }
}

void PinpadFakeClock::holdAt(std::optional<SteadyTime> at) {
    {
        std::lock_guard lock(mutex_);
        hold_ = at;
    }
    const std::uint64_t one = 1;
    // Written after `hold_` is set, so a woken wait reads the new value. The eventfd stays
    // readable until drained, so a move made just before a wait blocks isn't lost.
    [[maybe_unused]] const auto n = ::write(holdWake_, &one, sizeof one);
}

bool PinpadFakeClock::waitUntilHeld(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return held_.wait_for(lock, timeout, [this] { return waitsAtHold_ > 0; });
}

platform::Clock::SteadyTime PinpadFakeClock::heldDeadline(SteadyTime deadline) {
    std::lock_guard lock(mutex_);
    // With a deadline at 10 s and a hold at 4 s this gives 4 s; without a hold, 10 s.
    return hold_ ? std::min(deadline, *hold_) : deadline;
}

int PinpadFakeClock::blockAtHold(struct pollfd* fds, nfds_t count) {
    // Polls a copy with `holdWake_` added at the end, since the caller's array has no room for it.
    // The results are copied back below.
    std::vector<struct pollfd> all(fds, fds + count);
    all.push_back({holdWake_, POLLIN, 0});
    {
        std::lock_guard lock(mutex_);
        ++waitsAtHold_;
    }
    held_.notify_all();
    int n = 0;
    for (;;) {
        n = pollFor(all.data(), all.size(), -1);
        if (n < 0) {
            break;
        }
        // Counted afresh, because poll's own result includes `holdWake_`. A move of the hold alone
        // thus returns 0, and `pollUntil` works out its limit again.
        n = 0;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = all[i].revents;
            n += all[i].revents != 0 ? 1 : 0;
        }
        if (n > 0 || (all.back().revents & POLLIN) != 0) {
            break;
        }
    }
    if ((all.back().revents & POLLIN) != 0) {
        std::uint64_t drained = 0;
        // Left undrained, the counter would make the next block at the hold return at once.
        [[maybe_unused]] const auto r = ::read(holdWake_, &drained, sizeof drained);
    }
    {
        std::lock_guard lock(mutex_);
        --waitsAtHold_;
    }
    return n;
}

bool PinpadFakeClock::trickleUntil(SteadyTime deadline) {
    const auto now = steadyNow();
    const auto interval = pinpad_.trickleInterval();
    SteadyTime due;
    {
        std::lock_guard lock(mutex_);
        if (!nextTrickle_) {
            nextTrickle_ = now + interval;
        }
        due = *nextTrickle_;
        // The next byte is booked only when this one falls due in time. At time 0 with an interval
        // of 100 ms, a deadline of 60 ms runs the time to 60 and keeps 100 as due; a later wait
        // until 500 sends the byte at 100 and books 200.
        if (due <= deadline) {
            nextTrickle_ = due + interval;
        }
    }
    if (deadline < due) {
        advance(deadline - now);
        return false;
    }
    if (due > now) {
        advance(due - now);
    }
    pacer_->releaseTrickled();
    return true;
}

int PinpadFakeClock::pollUntil(struct pollfd* fds, nfds_t count, SteadyTime deadline) {
    using std::chrono::milliseconds;
    for (;;) {
        // Polled before the deadline is checked, so bytes that are already there win over a wait
        // that has run out.
        if (const int n = pollFor(fds, count, 0); n != 0) {
            return n;
        }
        if (steadyNow() >= deadline) {
            return 0;
        }
        // How far this pass may run the time.
        const auto limit = heldDeadline(deadline);
        if (steadyNow() >= limit) {
            if (const int n = blockAtHold(fds, count); n != 0) {
                return n;
            }
            continue;
        }
        if (!pinpad_.waitUntilQuiet(milliseconds(0))) {
            // The pinpad is still busy: its bytes may be the ones awaited.
            if (const int n = pollFor(fds, count, static_cast<int>(BUSY_CHECK.count())); n != 0) {
                return n;
            }
            continue;
        }
        // What the pinpad wrote last may still be on its way through the line.
        if (const int n = pollFor(fds, count, static_cast<int>(LINE_GRACE.count())); n != 0) {
            return n;
        }
        // Asked again after the grace time, since the pinpad may have started work meanwhile; if
        // so, the loop starts over without moving the time.
        if (pinpad_.waitUntilQuiet(milliseconds(0))) {
            if (pacer_ && pinpad_.trickling()) {
                if (trickleUntil(limit)) {
                    continue;  // its byte is on the way
                }
                if (limit < deadline) {
                    continue;  // at the hold
                }
                return 0;
            }
            {
                std::lock_guard lock(mutex_);
                // Forgets the old rhythm, so the next trickled answer starts one full interval
                // after its first wait and not at a stale time.
                nextTrickle_.reset();
            }
            // Silent: the wait runs out (or runs to the hold).
            const auto now = steadyNow();
            if (limit > now) {
                advance(limit - now);
            }
            // Only the hold was reached, not the caller's deadline: the next pass blocks there
            // unless bytes arrive or the hold has moved.
            if (limit < deadline) {
                continue;
            }
            return 0;
        }
    }
}

}  // namespace morvane::tools
