/*
 * Runs the search for Bluetooth LE pinpads as a repeating timer and tells a delegate when
 * Bluetooth is not on. startScan puts the timer on the calling thread's run loop, and stopScan
 * invalidates it. mutex_ guards the timer, the delegate and the device list; timers are
 * invalidated and the delegate is called with the mutex released, so a delegate may call back into
 * this object.
 */
#include "terminal/BtLeDeviceFinder.h"

#include <string>
#include <utility>

#include "platform/DispatchQueue.h"
#include "platform/StandardOutput.h"
#include "support/PLog.h"

namespace morvane {

using platform::StandardOutput;

// The central of a host without Bluetooth: it reports Unsupported, and its
// scans find nothing.
class BtLeDeviceFinder::Central {
  public:
    CentralManagerState state() const { return CentralManagerState::Unsupported; }
    bool isScanning() const { return false; }
    void scanForPeripherals() {}
    void stopScan() {}
};

BtLeDeviceFinder& BtLeDeviceFinder::shared() {
    // Never destroyed: timers and queued state reports refer to it.
    static BtLeDeviceFinder* const instance = new BtLeDeviceFinder();
    return *instance;
}

// The state report is queued rather than made here, so a delegate set before the main queue runs
// it still hears it.
BtLeDeviceFinder::BtLeDeviceFinder() {
    PLog::info("Init BtLeDeviceFinder");
    centralManager_ = std::make_shared<Central>();
    // A central reports its state once after creation, on the main queue.
    platform::DispatchQueue::main()->async(
        [this, central = centralManager_] { centralManagerDidUpdateState(central->state()); });
}

void BtLeDeviceFinder::setDelegate(std::shared_ptr<BtLeDeviceFinderProtocol> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<BtLeDeviceFinderProtocol> BtLeDeviceFinder::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

void BtLeDeviceFinder::centralManagerDidUpdateState(CentralManagerState state) {
    if (state == CentralManagerState::PoweredOn) {
        return;
    }
    PLog::info("Bluetooth DisaBtLed- Make sure your Bluetooth is turned on");
    if (const auto d = delegate()) {
        d->btLeBluetoothDisabled();
    }
    // Comes after the delegate's call, so a search that the delegate starts from within that call
    // is stopped as well.
    stopScan();
}

std::vector<std::shared_ptr<Device>> BtLeDeviceFinder::getDevicesList() const {
    std::lock_guard lock(mutex_);
    return devicesList_;
}

void BtLeDeviceFinder::startScan() {
    {
        std::lock_guard lock(mutex_);
        if ((timer_ && timer_->isValid()) || centralManager_->isScanning()) {
            return;
        }
    }
    PLog::info("Start Scan");
    StandardOutput::writeLine("Now Scanning...");
    // Shared with the timer's callback and new for each search, so the first tick logs "scanning
    // 1".
    auto counter = std::make_shared<std::int64_t>(0);
    auto central = centralManager_;
    auto timer =
        platform::RunLoop::current().scheduleTimer(SCAN_INTERVAL, true, [counter, central] {
            // Ticks come on the one loop of this timer, one at a time.
            ++*counter;
            PLog::info("scanning " + std::to_string(*counter));
            StandardOutput::writeLine("scanning... " + std::to_string(*counter));
            central->scanForPeripherals();
        });
    std::shared_ptr<platform::RunLoop::Timer> replaced;
    {
        std::lock_guard lock(mutex_);
        // Another thread may have stored its own timer since the check above; swapping that one
        // out and invalidating it leaves a single timer running.
        replaced = std::exchange(timer_, std::move(timer));
    }
    if (replaced) {
        replaced->invalidate();
    }
}

void BtLeDeviceFinder::stopScan() {
    std::shared_ptr<platform::RunLoop::Timer> timer;
    {
        std::lock_guard lock(mutex_);
        // The move leaves timer_ null, so a repeated stop finds no timer to invalidate but still
        // stops the central and logs.
        timer = std::move(timer_);
    }
    if (timer) {
        timer->invalidate();
    }
    centralManager_->stopScan();
    PLog::info("Scan Stopped");
    StandardOutput::writeLine("Scan Stopped");
}

}  // namespace morvane
