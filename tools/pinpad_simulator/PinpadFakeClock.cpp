#include "pinpad_simulator/PinpadFakeClock.h"

#include <poll.h>

#include <cerrno>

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

PinpadFakeClock::PinpadFakeClock(PinpadSimulator& pinpad) : pinpad_(pinpad), pacer_(&pinpad) {}

PinpadFakeClock::PinpadFakeClock(const PinpadSimulator& pinpad)
    : pinpad_(pinpad), pacer_(nullptr) {}

bool PinpadFakeClock::trickleUntil(SteadyTime deadline) {
    const auto now = steadyNow();
    SteadyTime due;
    {
        std::lock_guard lock(mutex_);
        if (!nextTrickle_) {
            nextTrickle_ = now + PinpadSimulator::TRICKLE_INTERVAL;
        }
        due = *nextTrickle_;
        if (due <= deadline) {
            nextTrickle_ = due + PinpadSimulator::TRICKLE_INTERVAL;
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
        if (const int n = pollFor(fds, count, 0); n != 0) {
            return n;
        }
        if (steadyNow() >= deadline) {
            return 0;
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
        if (pinpad_.waitUntilQuiet(milliseconds(0))) {
            if (pacer_ && pinpad_.trickling()) {
                if (trickleUntil(deadline)) {
                    continue;  // its byte is on the way
                }
                return 0;
            }
            {
                std::lock_guard lock(mutex_);
                nextTrickle_.reset();
            }
            // Silent: the wait runs out.
            const auto now = steadyNow();
            if (deadline > now) {
                advance(deadline - now);
            }
            return 0;
        }
    }
}

}  // namespace morvane::tools
