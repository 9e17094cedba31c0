#pragma once

#include <functional>
#include <memory>

#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/DispatchQueue.h"

namespace morvane::platform {

// A repeating timer whose handler runs on a dispatch queue.
//
// - Created suspended: nothing fires until resume().
// - Scheduled once, at creation: the marks are creation + k * interval
//   (k = 1, 2, ...), with zero leeway. Suspending and resuming never move
//   them.
// - No fire is delivered while suspended. A resume after one or more marks
//   passed delivers one fire at once, then fires on the following marks.
// - The handler never runs twice at the same time, even on a concurrent
//   queue; a mark that passes while it runs is delivered when it returns.
// - suspend() and resume() nest like a count (resume below zero is ignored).
// - cancel() stops it for good and releases the handler; destroying the last
//   reference cancels it. Both are safe from any thread and from inside the
//   handler; a handler run already under way when they return completes.
// - The marks are read from `clock` (Clock::shared() when null); an interval
//   of zero or less counts as 1 ns. A null queue means the default global one.
class DispatchTimerSource {
  public:
    virtual ~DispatchTimerSource() = default;

    static std::shared_ptr<DispatchTimerSource> create(
        std::shared_ptr<DispatchQueue> queue, Clock::Duration interval,
        std::shared_ptr<Clock> clock = Clock::shared());

    virtual void setEventHandler(std::function<void()> handler) = 0;
    virtual void resume() = 0;
    virtual void suspend() = 0;
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
};

}  // namespace morvane::platform
