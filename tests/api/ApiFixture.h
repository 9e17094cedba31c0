#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "fakes/FakeWebSocketClient.h"
#include "morvane/api/MetadataManager.h"
#include "morvane/api/PeluTerminalPayment.h"
#include "morvane/api/PeluTerminalVoidPayment.h"
#include "morvane/api/TransactionState.h"
#include "morvane/engine/ConfirmationOutbox.h"
#include "morvane/platform/log/StandardOutput.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/support/PLog.h"
#include "morvane/terminal/DevicesManager.h"

namespace morvane::testing {

// A fake clock that tells when a thread starts waiting 1 s on it: the pause
// of the session's reconnect.
template <typename Base>
class PauseWatching : public Base {
  public:
    using Base::Base;
    using typename Base::SteadyTime;

    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   SteadyTime deadline, const std::function<bool()>& pred) override {
        if (deadline - this->steadyNow() == std::chrono::seconds(1)) {
            {
                std::lock_guard guard(mutex_);
                ++pauses_;
            }
            paused_.notify_all();
        }
        return Base::waitUntil(lock, cv, deadline, pred);
    }

    int pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }
    // True once more than `seen` pauses have begun.
    bool waitForPause(int seen, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return paused_.wait_for(lock, timeout, [&] { return pauses_ > seen; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable paused_;
    int pauses_ = 0;
};

using PauseWatchingClock = PauseWatching<platform::FakeClock>;

// An id refused at the call: INVALID_ID, with the argument's name, the
// value as the error shows it (none for a secret) and the description that
// names the argument and the reason.
inline void expectIdRefusal(const platform::Error& error, const std::string& name,
                            const std::optional<std::string>& shown,
                            const std::string& description) {
    EXPECT_EQ(error.domain(), PeluTerminalPayment::INVALID_ID_DOMAIN);
    EXPECT_EQ(error.code(), PeluTerminalPayment::INVALID_ID_CODE);
    nlohmann::json userInfo = {{"name", name},
                               {platform::Error::kLocalizedDescriptionKey, description}};
    if (shown) {
        userInfo["value"] = *shown;
    }
    EXPECT_EQ(error.userInfo(), userInfo);
    EXPECT_EQ(error.localizedDescription(), description);
}

// A payment object whose server session a test may set.
class TestPayment : public PeluTerminalPayment {
  public:
    void setConn(std::shared_ptr<Connection> connection) {
        transactionState()->setConn(std::move(connection));
    }
};

class TestVoidPayment : public PeluTerminalVoidPayment {
  public:
    void setConn(std::shared_ptr<Connection> connection) {
        transactionState()->setConn(std::move(connection));
    }
};

// The kit with a host set up, a SilentDevice to select, scripted WebSocket
// links and a fake clock: a charge, void or PIX operation runs its whole
// set-up without a pinpad or a network.
class ApiFixture : public ::testing::Test {
  protected:
    static constexpr const char* kVendor = "6F9619FF-8B86-4011-B42D-00C04FC964FF";

    void SetUp() override {
        platform::Clock::setShared(clock);
        platform::HostApplication::setDataDirectory(data.path());
        platform::HostApplication::setVendorIdentifier(std::string(kVendor));
        platform::HostApplication::setInfoDictionary(
            nlohmann::json{{"CFBundleShortVersionString", "2.4.1"}, {"CFBundleVersion", "7"}});
        PLog::setInterceptor(log);
        platform::StandardOutput::setCapture(
            [out = standardOutput](const std::string& text) { out->dump(text); });
        payment = std::make_shared<TestPayment>();
        payment->setApplicationDisplayListener(display);
        payment->setTerminalPaymentListener(listener);
        payment->setExtraCardInformationListener(cardData);
        voidPayment = std::make_shared<TestVoidPayment>();
        voidPayment->setApplicationDisplayListener(display);
        voidPayment->setTerminalPaymentListener(voidListener);
        voidPayment->setExtraCardInformationListener(cardData);
        MetadataManager::sharedInstance().clearMetadata();
        ConfirmationOutbox::shared().reset();
    }

    void TearDown() override {
        ConfirmationOutbox::shared().reset();
        payment.reset();
        voidPayment.reset();
        MetadataManager::sharedInstance().clearMetadata();
        deselect();
        platform::StandardOutput::setCapture(nullptr);
        PLog::setInterceptor(nullptr);
        platform::HostApplication::setInfoDictionary(std::nullopt);
        platform::HostApplication::setVendorIdentifier(std::nullopt);
        platform::HostApplication::setDataDirectory("");
        PeluTerminalPayment::setCommandRetry(std::nullopt);
        platform::Clock::setShared(nullptr);
    }

    void select() { DevicesManager::shared().selectDevice(device); }
    // Runs what earlier tests left on the main loop (their operations'
    // arming of the outbox, say) and resets the outbox again: what the loop
    // runs from now on is this test's.
    void settleMainLoop() {
        platform::RunLoop::main().runDue();
        ConfirmationOutbox::shared().reset();
    }
    // Clears the selection, as a vanished accessory does.
    void deselect() { DevicesManager::shared().btAccessoryDidDisconnect(device); }

    // Waits (real-time guard) for the set-up's opening message on the last
    // link.
    std::shared_ptr<tools::FakeWebSocketClient> waitForOpening() {
        if (!sockets.waitForClients(1, std::chrono::seconds(10))) {
            return nullptr;
        }
        auto link = sockets.last();
        if (!link->waitForSent(1, std::chrono::seconds(10))) {
            return nullptr;
        }
        return link;
    }

    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>(
        platform::Clock::WallTime(std::chrono::seconds(1700000000)));
    StoreScope store;
    TempDirectory data;
    tools::FakeWebSocketFactory sockets;
    std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
    std::shared_ptr<LogLines> standardOutput = std::make_shared<LogLines>();
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::shared_ptr<RecordingPayment> listener = std::make_shared<RecordingPayment>();
    std::shared_ptr<RecordingCardData> cardData = std::make_shared<RecordingCardData>();
    std::shared_ptr<SilentDevice> device = std::make_shared<SilentDevice>();
    std::shared_ptr<RecordingVoid> voidListener = std::make_shared<RecordingVoid>();
    std::shared_ptr<TestPayment> payment;
    std::shared_ptr<TestVoidPayment> voidPayment;
};

}  // namespace morvane::testing
