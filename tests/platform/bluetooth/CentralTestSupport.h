/*
 * Supplies the fixture and the recording delegate that central tests share. CentralTest hands one
 * Recorder to the central and to the peripheral it connects, and each delegate call becomes an
 * Event appended under a mutex. The helpers start an operation and then run the main loop until
 * the recorder holds the expected report, so a test reads as a row of blocking steps. They build
 * on each other: open() comes first, discover() needs its central, connect() calls discover(), and
 * connectAndDiscover() calls connect().
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "morvane/platform/bluetooth/CentralManager.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/platform/runloop/RunLoop.h"

namespace morvane::platform::central_test {

using namespace std::chrono_literals;

constexpr auto kGuard = 10s;  // real-time guard against a hang

// Records every delegate call with the thread it came on.
class Recorder : public CentralManagerDelegate, public PeripheralDelegate {
  public:
    // One record type serves all the calls: `what` names the call, and a field that the call does
    // not set keeps its default. The designated initializers in the overrides must follow the
    // order of declaration here, so moving a field can break them.
    struct Event {
        std::string what{};
        bool onMain = false;
        std::shared_ptr<Peripheral> peripheral{};
        std::shared_ptr<GattService> service{};
        std::shared_ptr<GattCharacteristic> characteristic{};
        std::optional<Error> error{};
        // The characteristic's value during the call.
        std::optional<Bytes> value{};
        CentralManagerState state = CentralManagerState::Unknown;
        AdvertisementData advertisementData{};
    };

    void centralManagerDidUpdateState(CentralManager& central) override {
        add({.what = "state", .state = central.state()});
    }
    void centralManagerDidDiscover(CentralManager&, const std::shared_ptr<Peripheral>& p,
                                   const AdvertisementData& data, int) override {
        add({.what = "discover", .peripheral = p, .advertisementData = data});
    }
    void centralManagerDidConnect(CentralManager&, const std::shared_ptr<Peripheral>& p) override {
        add({.what = "connect", .peripheral = p});
    }
    void centralManagerDidFailToConnect(CentralManager&, const std::shared_ptr<Peripheral>& p,
                                        const std::optional<Error>& e) override {
        add({.what = "failToConnect", .peripheral = p, .error = e});
    }
    void centralManagerDidDisconnect(CentralManager&, const std::shared_ptr<Peripheral>& p,
                                     const std::optional<Error>& e) override {
        add({.what = "disconnect", .peripheral = p, .error = e});
    }
    void peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>& p,
                                       const std::optional<Error>& e) override {
        add({.what = "services", .peripheral = p, .error = e});
    }
    void peripheralDidDiscoverCharacteristics(const std::shared_ptr<Peripheral>& p,
                                              const std::shared_ptr<GattService>& s,
                                              const std::optional<Error>& e) override {
        add({.what = "characteristics", .peripheral = p, .service = s, .error = e});
    }
    void peripheralDidDiscoverDescriptors(const std::shared_ptr<Peripheral>& p,
                                          const std::shared_ptr<GattCharacteristic>& c,
                                          const std::optional<Error>& e) override {
        add({.what = "descriptors", .peripheral = p, .characteristic = c, .error = e});
    }
    void peripheralDidUpdateValue(const std::shared_ptr<Peripheral>& p,
                                  const std::shared_ptr<GattCharacteristic>& c,
                                  const std::optional<Error>& e) override {
        // The value is copied here, since the characteristic is shared and a later report may have
        // changed it by the time a test reads the event.
        add({.what = "value",
             .peripheral = p,
             .characteristic = c,
             .error = e,
             .value = c->value()});
    }
    void peripheralDidWriteValue(const std::shared_ptr<Peripheral>& p,
                                 const std::shared_ptr<GattCharacteristic>& c,
                                 const std::optional<Error>& e) override {
        add({.what = "written", .peripheral = p, .characteristic = c, .error = e});
    }
    void peripheralDidUpdateNotificationState(const std::shared_ptr<Peripheral>& p,
                                              const std::shared_ptr<GattCharacteristic>& c,
                                              const std::optional<Error>& e) override {
        add({.what = "notifying", .peripheral = p, .characteristic = c, .error = e});
    }

    std::vector<Event> events(const std::string& what) const MORVANE_EXCLUDES(mutex_) {
        // Hands out copies made under the lock, in order of arrival, so a test can walk them while
        // further calls come in.
        MutexLock lock(mutex_);
        std::vector<Event> out;
        std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
                     [&](const Event& e) { return e.what == what; });
        return out;
    }
    std::size_t count(const std::string& what) const { return events(what).size(); }
    // Waits without running the main loop.
    bool waitForCount(const std::string& what, std::size_t n) const MORVANE_EXCLUDES(mutex_) {
        UniqueLock lock(mutex_);
        // The predicate is checked before the first sleep and after each wake-up, so an earlier
        // report counts and a spurious wake-up does no harm. The result is false once kGuard has
        // passed without `n` matching events.
        return changed_.wait_for(lock.native(), kGuard, [&]() MORVANE_REQUIRES(mutex_) {
            // Counts in place, as count() would lock mutex_ a second time.
            return static_cast<std::size_t>(
                       std::count_if(events_.begin(), events_.end(),
                                     [&](const Event& e) { return e.what == what; })) >= n;
        });
    }

  private:
    void add(Event e) MORVANE_EXCLUDES(mutex_) {
        // Taken on the calling thread, which is the one the delegate call came on; the overrides
        // leave the field at its default.
        e.onMain = RunLoop::isMainThread();
        {
            MutexLock lock(mutex_);
            events_.push_back(std::move(e));
        }
        changed_.notify_all();
    }
    mutable Mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_ MORVANE_GUARDED_BY(mutex_);
};

// A central with a Recorder as its delegate, and the steps that most tests
// take with it, on whichever backend the test opens it.
class CentralTest : public ::testing::Test {
  protected:
    void TearDown() override {
        central.reset();
        // Reports already queued for the closed central are dropped there.
        RunLoop::main().runDue();
    }

    bool pumpUntil(const std::function<bool()>& pred) {
        return RunLoop::main().runUntil(pred, kGuard);
    }
    // Runs the main loop until everything queued on it so far has run.
    void drainMain() {
        bool ran = false;
        // The block goes behind what is already queued, so once it has run, the earlier blocks
        // have run too.
        DispatchQueue::main()->async([&ran] { ran = true; });
        ASSERT_TRUE(pumpUntil([&] { return ran; }));
    }

    // A central on `backend`, reporting to the recorder; waits for its
    // first state.
    void open(std::shared_ptr<BluetoothBackend> backend) {
        central = CentralManager::create(recorder, nullptr, std::move(backend));
        // The count spans the recorder's life, so this wait is meant for the first open() of a
        // test. A failed ASSERT leaves only this helper; the test itself goes on unless it checks
        // for fatal failures.
        ASSERT_TRUE(pumpUntil([&] { return recorder->count("state") == 1; }));
    }

    // Scans until `id` is reported; its peripheral object.
    std::shared_ptr<Peripheral> discover(const std::string& id) {
        central->scanForPeripherals(std::nullopt);
        std::shared_ptr<Peripheral> found;
        // Searches the whole record, not just new reports: an id seen in an earlier scan is found
        // at once, and with several reports of it the latest wins. Null comes back when kGuard
        // runs out first.
        pumpUntil([&] {
            for (const auto& e : recorder->events("discover")) {
                if (e.peripheral->identifier() == id) {
                    found = e.peripheral;
                }
            }
            return found != nullptr;
        });
        return found;
    }

    // Null means that `id` was not discovered. A peripheral comes back even when no connect report
    // arrived within kGuard, so a test that depends on the link checks the recorder, where a
    // refusal shows as "failToConnect".
    std::shared_ptr<Peripheral> connect(const std::string& id) {
        auto p = discover(id);
        if (!p) {
            return nullptr;
        }
        p->setDelegate(recorder);
        // Counted before the call, so that a second connect in the same test waits for its own
        // report instead of accepting the old one.
        const auto before = recorder->count("connect");
        central->connect(p);
        pumpUntil([&] { return recorder->count("connect") > before; });
        return p;
    }

    // Connects and discovers every service and characteristic.
    std::shared_ptr<Peripheral> connectAndDiscover(const std::string& id) {
        auto p = connect(id);
        if (!p) {
            return nullptr;
        }
        const auto servicesBefore = recorder->count("services");
        p->discoverServices(std::nullopt);
        pumpUntil([&] { return recorder->count("services") > servicesBefore; });
        const auto services = p->services().value_or(std::vector<std::shared_ptr<GattService>>{});
        const auto characteristicsBefore = recorder->count("characteristics");
        for (const auto& s : services) {
            p->discoverCharacteristics(std::nullopt, s);
        }
        // One report is awaited per service: with 2 reports from before and 3 services the wait
        // ends at 5, and with no services at once.
        pumpUntil([&] {
            return recorder->count("characteristics") >= characteristicsBefore + services.size();
        });
        return p;
    }

    // First match in service order, or null. A list that has not been discovered counts as empty;
    // value_or returns by value, and the range loops keep that temporary alive.
    static std::shared_ptr<GattCharacteristic> find(const std::shared_ptr<Peripheral>& p,
                                                    const char* uuid) {
        for (const auto& s : p->services().value_or(std::vector<std::shared_ptr<GattService>>{})) {
            for (const auto& c : s->characteristics().value_or(
                     std::vector<std::shared_ptr<GattCharacteristic>>{})) {
                if (c->uuid() == BluetoothUUID(uuid)) {
                    return c;
                }
            }
        }
        return nullptr;
    }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<CentralManager> central;
};

}  // namespace morvane::platform::central_test
