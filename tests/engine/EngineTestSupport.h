#pragma once

// What the engine tests share: the kit's log lines captured, a fake
// clock installed, the key-value store in a temporary folder, and a main run
// loop pumped until a condition holds.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvane/engine/ConfirmationOutbox.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/settings/KeyValueStore.h"
#include "morvane/support/LogInterceptorProtocolo.h"
#include "morvane/support/PLog.h"
#include "morvane/support/Url.h"
#include "platform/TempDirectory.h"

namespace morvane::testing {

// Every log line of the kit, in order. Lines come from several threads.
class LogCapture : public LogInterceptorProtocolo {
  public:
    void dump(const std::string& log) override {
        const platform::MutexLock lock(mutex_);
        lines_.push_back(log);
    }
    std::vector<std::string> lines() const {
        const platform::MutexLock lock(mutex_);
        return lines_;
    }
    // The message texts of the lines (", Message: " up to ", Number: ").
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& line : lines()) {
            const auto start = line.find(", Message: ");
            const auto end = line.rfind(", Number: ");
            if (start != std::string::npos && end != std::string::npos && end > start) {
                result.push_back(line.substr(start + 11, end - start - 11));
            }
        }
        return result;
    }
    bool contains(const std::string& message) const {
        const auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    std::size_t count(const std::string& message) const {
        const auto all = messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }
    // True when no line holds `secret` anywhere.
    bool neverShows(const std::string& secret) const {
        for (const auto& line : lines()) {
            if (line.find(secret) != std::string::npos) {
                return false;
            }
        }
        return true;
    }
    void clear() {
        const platform::MutexLock lock(mutex_);
        lines_.clear();
    }

  private:
    mutable platform::Mutex mutex_;
    std::vector<std::string> lines_ MORVANE_GUARDED_BY(mutex_);
};

// Runs the main loop until `pred` holds; the real-time guard only bounds a
// failing test.
inline bool pumpUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds guard = std::chrono::seconds(10)) {
    return platform::RunLoop::main().runUntil(pred, guard);
}

// Runs the main loop for what is due now and what the dispatch pool hands
// to it within a short real-time window: used to show that nothing happens.
inline void pumpBriefly() {
    platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(150));
}

// The host application's key-value store, in a fresh folder for one test.
class TempStore {
  public:
    TempStore() { restart(); }
    ~TempStore() { platform::KeyValueStore::setStandard(nullptr); }
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    // A new store object on the same file: what a restarted process reads.
    void restart() {
        platform::KeyValueStore::setStandard(
            std::make_shared<platform::KeyValueStore>(directory.file("defaults.json")));
    }

    TempDirectory directory;
};

// A fake clock for every timer and wait of the kit, the store in a fresh
// folder, the confirm service on a fixed host, log lines captured.
class EngineEnvironment {
  public:
    EngineEnvironment()
        : clock(std::make_shared<platform::FakeClock>()), logs(std::make_shared<LogCapture>()) {
        platform::Clock::setShared(clock);
        Url::setHosts({"rest.test", "confirm.test", "socket.test", "logs.test"});
        PLog::setInterceptor(logs);
        ConfirmationOutbox::shared().reset();
    }
    ~EngineEnvironment() {
        ConfirmationOutbox::shared().reset();
        // Whatever is still queued for the main loop runs before the next
        // test installs its own fakes.
        platform::RunLoop::main().runDue();
        PLog::setInterceptor(nullptr);
        platform::Clock::setShared(nullptr);
    }
    EngineEnvironment(const EngineEnvironment&) = delete;
    EngineEnvironment& operator=(const EngineEnvironment&) = delete;

    // A new store object on the same file: what a restarted process reads.
    void restartStore() { store.restart(); }

    void advance(double seconds) {
        clock->advance(std::chrono::duration_cast<platform::Clock::Duration>(
            std::chrono::duration<double>(seconds)));
    }

    TempStore store;
    std::shared_ptr<platform::FakeClock> clock;
    std::shared_ptr<LogCapture> logs;
};

}  // namespace morvane::testing
