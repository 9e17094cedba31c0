/*
 * Gives terminal tests a simulated pinpad to talk to and a record of what the kit does with it.
 * The fixture builds the simulator first, shares a fake clock made from it, publishes the property
 * list, hooks the recorders into the log outputs and only then registers the accessory. Text and
 * device callbacks arrive on whichever thread produces them, are stored under a mutex and are read
 * by the test as copies. Teardown closes the session, unregisters the accessory and puts the
 * shared hooks back before the simulator goes.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/log/StandardOutput.h"
#include "morvane/platform/log/SystemLog.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/support/LogInterceptorProtocolo.h"
#include "morvane/support/PLog.h"
#include "morvane/terminal/DeviceProtocol.h"
#include "morvane/terminal/DevicesManager.h"
#include "morvane/terminal/EADSessionController.h"
#include "pinpad_simulator/PinpadFakeClock.h"
#include "pinpad_simulator/PinpadSimulator.h"
#include "platform/TempDirectory.h"

namespace morvane::testing {

// Collects texts (log messages, standard output or system log lines) from
// any thread.
class TextRecorder {
  public:
    void add(const std::string& text) {
        {
            const platform::MutexLock lock(mutex_);
            texts_.push_back(text);
        }
        // Wakes every waiter, since each may be waiting for a different text; the lock is already
        // released, so a woken thread need not block on it.
        added_.notify_all();
    }
    // Waits (real time: a guard) until `text` has come.
    bool waitFor(const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        platform::UniqueLock lock(mutex_);
        // The predicate is checked before the first sleep, so a text that came earlier counts at
        // once. The match is on the whole text, and the result is false if the time runs out
        // first.
        return added_.wait_for(lock.native(), timeout, [&]() MORVANE_REQUIRES(mutex_) {
            return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
        });
    }
    // Waits (real time: a guard) until one of `texts` has come.
    bool waitForAny(const std::vector<std::string>& texts,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        platform::UniqueLock lock(mutex_);
        return added_.wait_for(lock.native(), timeout, [&]() MORVANE_REQUIRES(mutex_) {
            for (const auto& text : texts) {
                if (std::find(texts_.begin(), texts_.end(), text) != texts_.end()) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<std::string> texts() const {
        const platform::MutexLock lock(mutex_);
        return texts_;
    }
    std::size_t count(const std::string& text) const {
        // Searches the copy that texts() makes under its own lock, so recording can go on
        // meanwhile.
        const auto all = texts();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    // Position of the first `text`, or -1.
    long indexOf(const std::string& text) const {
        const auto all = texts();
        const auto it = std::find(all.begin(), all.end(), text);
        return it == all.end() ? -1 : static_cast<long>(it - all.begin());
    }
    void clear() {
        const platform::MutexLock lock(mutex_);
        texts_.clear();
    }

  private:
    mutable platform::Mutex mutex_;
    // Mutable, as is the mutex, because the const wait methods use them.
    mutable std::condition_variable added_;
    std::vector<std::string> texts_ MORVANE_GUARDED_BY(mutex_);
};

// The log interceptor: keeps the Message part of every line.
class LogRecorder : public LogInterceptorProtocolo, public TextRecorder {
  public:
    using Hook = std::function<void(const std::string& message)>;

    // Cuts the message out of a formatted line: "x, Message: Send NAK, Number: 7" records "Send
    // NAK". A line without both markers in that order is neither recorded nor passed to the hook.
    void dump(const std::string& line) override {
        const std::string start = ", Message: ";
        const std::string end = ", Number: ";
        const auto from = line.find(start);
        // Searched from the end, so that a message which itself contains ", Number: " is kept
        // whole.
        const auto to = line.rfind(end);
        // The last condition keeps the unsigned length below from wrapping when the end marker
        // stands before the start marker; equality gives an empty message.
        if (from != std::string::npos && to != std::string::npos && to >= from + start.size()) {
            const std::string message = line.substr(from + start.size(), to - from - start.size());
            add(message);
            // The hook is copied under the lock and called outside it. It may thus call setHook
            // itself, and it stays alive if another thread replaces it during the call. The
            // message is already recorded when it runs.
            std::shared_ptr<const Hook> hook;
            {
                const platform::MutexLock lock(hookMutex_);
                hook = hook_;
            }
            if (hook) {
                (*hook)(message);
            }
        }
    }
    // Called with each message on the thread that logs it, inside the
    // kit's log call (none: nobody). Widens a window of the kit: a hook
    // may start a cancel at a named line.
    void setHook(Hook hook) {
        const platform::MutexLock lock(hookMutex_);
        // An empty function is stored as null, so the pointer check in dump() is enough to avoid
        // calling an empty target.
        hook_ = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
    }

  private:
    platform::Mutex hookMutex_;
    std::shared_ptr<const Hook> hook_ MORVANE_GUARDED_BY(hookMutex_);
};

// Keeps the device callbacks in the order they came, each with its device and the thread it ran
// on. A recorded call shares ownership of its device, which therefore lives at least as long as
// the record.
class RecordingDeviceListener : public DeviceProtocol {
  public:
    struct Call {
        std::string what;
        std::shared_ptr<Device> device;
        std::thread::id thread;
    };
    void devicesListDidUpdate() override { add({"devicesListDidUpdate", nullptr, {}}); }
    void deviceDidConnect(const std::shared_ptr<Device>& device) override {
        add({"deviceDidConnect", device, {}});
    }
    void deviceDidDisconnect(const std::shared_ptr<Device>& device) override {
        add({"deviceDidDisconnect", device, {}});
    }
    std::vector<Call> calls() const {
        const platform::MutexLock lock(mutex_);
        return calls_;
    }

  private:
    void add(Call call) {
        // Runs on the thread that made the callback, and replaces the empty id that the callers
        // pass.
        call.thread = std::this_thread::get_id();
        const platform::MutexLock lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable platform::Mutex mutex_;
    std::vector<Call> calls_ MORVANE_GUARDED_BY(mutex_);
};

// Used for both the property list and the accessory's configuration, so that the two agree.
inline constexpr const char* kProtocol = "com.acme.pinpad";

// Names are inserted without XML escaping, so they must not contain characters such as & or <. An
// empty list gives an empty array.
inline std::string infoPlist(const std::vector<std::string>& protocols) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict><key>UISupportedExternalAccessoryProtocols</key><array>";
    for (const auto& p : protocols) {
        xml += "<string>" + p + "</string>";
    }
    return xml + "</array></dict></plist>\n";
}

// A simulated pinpad on a pseudo-terminal (or on a socket pair, when a
// fixture sets pinpadOnSocketPair before SetUp), plugged in as the accessory
// ACME / 123 declaring "com.acme.pinpad", which the host's Info.plist lists.
// The kit's waits run on a PinpadFakeClock: a silent pinpad costs no real
// seconds. Log lines, standard output and system log lines are recorded.
class AccessoryPinpadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pinpad = pinpadOnSocketPair ? tools::PinpadSimulator::onSocketPair()
                                    : tools::PinpadSimulator::onPseudoTerminal();
        // Made from the simulator, which must therefore exist first, and shared before the
        // accessory is registered.
        clock = std::make_shared<tools::PinpadFakeClock>(*pinpad);
        platform::Clock::setShared(clock);
        writeFile(resources.file("Info.plist"), infoPlist({kProtocol}));
        platform::HostApplication::setResourceDirectory(resources.path());
        PLog::setInterceptor(logs);
        // The captures hold their own reference to the recorder instead of the fixture, so a line
        // written late still reaches a living object.
        platform::StandardOutput::setCapture(
            [out = stdoutLines](const std::string& text) { out->add(text); });
        platform::SystemLog::setCapture(
            [out = systemLog](const std::string& text) { out->add(text); });
        plugIn();
        // Set after plugIn(), so callbacks made during the registration are not recorded.
        DevicesManager::shared().setDeviceListener(listener);
        // Drops what the setup itself logged, so that a test's counts and positions start from its
        // own actions.
        logs->clear();
        stdoutLines->clear();
        systemLog->clear();
    }

    // Closes the session while the accessory is still registered and the simulator still exists.
    // The listener, captures, interceptor, directory and clock are shared beyond this fixture, so
    // they are reset for the next test.
    void TearDown() override {
        EADSessionController::sharedController().closeSession();
        unplug();
        DevicesManager::shared().setDeviceListener(nullptr);
        platform::StandardOutput::setCapture(nullptr);
        platform::SystemLog::setCapture(nullptr);
        PLog::setInterceptor(nullptr);
        platform::HostApplication::setResourceDirectory("");
        platform::Clock::setShared(nullptr);
        // Last, because both the accessory's stream and the shared clock were made from the
        // simulator.
        pinpad.reset();
    }

    platform::Accessory::Configuration configuration() const {
        platform::Accessory::Configuration c;
        c.manufacturer = "ACME";
        c.serialNumber = "123";
        c.protocolStrings = {kProtocol};
        c.streamPath = pinpad->devicePath();
        // With no path to open, the accessory is given the simulator's descriptor instead.
        if (c.streamPath.empty()) {
            c.streamDescriptor = pinpad->kitDescriptor();
        }
        return c;
    }

    // Call unplug() before plugging in again: the new handle overwrites the old one, which could
    // then no longer be unregistered from here.
    void plugIn() {
        accessory = platform::AccessoryManager::shared().registerAccessory(configuration());
    }
    void unplug() {
        // Lets a test unplug by itself: the handle is cleared, and the second call from TearDown
        // does nothing.
        if (accessory) {
            platform::AccessoryManager::shared().unregisterAccessory(accessory);
            accessory.reset();
        }
    }

    // Fake time passed since `start`.
    std::chrono::milliseconds since(platform::Clock::SteadyTime start) const {
        // Rounds toward zero, so 1.9 ms counts as 1 ms; `start` must come from the same fake
        // clock.
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->steadyNow() - start);
    }

    // Read once, in SetUp; changing it later has no effect on the simulator already made.
    bool pinpadOnSocketPair = false;
    TempDirectory resources;
    std::unique_ptr<tools::PinpadSimulator> pinpad;
    std::shared_ptr<tools::PinpadFakeClock> clock;
    std::shared_ptr<platform::Accessory> accessory;
    std::shared_ptr<LogRecorder> logs = std::make_shared<LogRecorder>();
    std::shared_ptr<TextRecorder> stdoutLines = std::make_shared<TextRecorder>();
    std::shared_ptr<TextRecorder> systemLog = std::make_shared<TextRecorder>();
    std::shared_ptr<RecordingDeviceListener> listener = std::make_shared<RecordingDeviceListener>();
};

// Joins the parts in order, so {0x06} and {0x41, 0x42} give 06 41 42; an empty part adds nothing.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace morvane::testing
