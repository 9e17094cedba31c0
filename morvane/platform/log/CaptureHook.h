#pragma once

#include <memory>
#include <string>
#include <utility>

#include "morvane/platform/core/Mutex.h"

namespace morvane::platform {

// One replaceable hook that sees every line a log sink writes. The hook is
// copied out under the lock and called without it, so that it may write
// again or replace itself. Internal to the log sinks.
template <typename Function>
class CaptureHook {
  public:
    // Installs `capture`; an empty one removes the hook.
    void set(Function capture) MORVANE_EXCLUDES(mutex_) {
        std::shared_ptr<const Function> next;
        if (capture) {
            next = std::make_shared<const Function>(std::move(capture));
        }
        {
            MutexLock lock(mutex_);
            next.swap(slot_);
        }
        // The hook replaced goes here, outside the lock: what it captured
        // may write a line as it goes.
    }

    // Hands `text` to the hook, if one is installed; false when none is.
    bool deliver(const std::string& text) const MORVANE_EXCLUDES(mutex_) {
        std::shared_ptr<const Function> capture;
        {
            MutexLock lock(mutex_);
            capture = slot_;
        }
        if (!capture) {
            return false;
        }
        (*capture)(text);
        return true;
    }

  private:
    mutable Mutex mutex_;
    std::shared_ptr<const Function> slot_ MORVANE_GUARDED_BY(mutex_);
};

}  // namespace morvane::platform
