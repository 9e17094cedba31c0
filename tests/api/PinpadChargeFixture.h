#pragma once

// Card charges over the simulated pinpad (accessory transport,
// pseudo-terminal) and scripted WebSocket links: the host has a data
// directory and a vendor id, the confirm/revert service is a fake HTTP
// client, the pinpad answers as for an approved sale, and a payment object
// reports to the fixture's listener and display.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ApiFixture.h"
#include "ApiTestSupport.h"
#include "demo_host/SalePinpadScript.h"
#include "demo_host/SaleScenario.h"
#include "demo_host/SaleServerScript.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/FakeWebSocketClient.h"
#include "morvane/api/PeluTerminalPayment.h"
#include "morvane/engine/ConfirmationOutbox.h"
#include "morvane/platform/net/HttpClient.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/platform/settings/KeyValueStore.h"
#include "terminal/PinpadTestSupport.h"

namespace morvane::testing {

// The pinpad keeps the answer to one command until the test lets it go.
// Shared with the simulator's thread, which may still be in the script when
// the test body ends.
struct HeldAnswer {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;

    bool waitReached(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return reached; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

class PinpadChargeFixture : public AccessoryPinpadTest {
  protected:
    static constexpr const char* kVendor = "3C2B1A0F-5E4D-4C3B-8A29-1F0E9D8C7B6A";

    void SetUp() override {
        AccessoryPinpadTest::SetUp();
        platform::HostApplication::setDataDirectory(data.path());
        platform::HostApplication::setVendorIdentifier(std::string(kVendor));
        platform::HttpClient::setShared(http);
        ConfirmationOutbox::shared().reset();
        tools::SalePinpadScript::install(*pinpad, tools::SaleScenario::Approved);
        payment->setTerminalPaymentListener(listener);
        payment->setApplicationDisplayListener(display);
    }

    void TearDown() override {
        payment.reset();
        ConfirmationOutbox::shared().reset();
        platform::KeyValueStore::setStandard(nullptr);
        platform::HttpClient::setShared(nullptr);
        platform::HostApplication::setVendorIdentifier(std::nullopt);
        platform::HostApplication::setDataDirectory("");
        PeluTerminalPayment::setCommandRetry(std::nullopt);
        AccessoryPinpadTest::TearDown();
    }

    // Runs the main loop until `pred` holds (see pumpMainUntil).
    bool pumpUntil(const std::function<bool()>& pred,
                   std::chrono::milliseconds guard = std::chrono::seconds(10)) {
        return pumpMainUntil(*clock, pred, guard);
    }

    // Starts a card charge on `on` and waits for its opening message on a
    // new link, which it opens.
    std::shared_ptr<tools::FakeWebSocketClient> startCharge(PeluTerminalPayment& on) {
        const std::size_t before = sockets.count();
        on.charge(10.0, PaymentType::option1, 1, "mkt-1", "seller-1", "pk_marker");
        return openingOf(before);
    }
    // The same on the fixture's payment object.
    std::shared_ptr<tools::FakeWebSocketClient> startCharge() { return startCharge(*payment); }
    // The opening message of the charge set up after `before` links: its
    // link, opened, or none.
    std::shared_ptr<tools::FakeWebSocketClient> openingOf(std::size_t before) {
        using namespace std::chrono_literals;
        if (!sockets.waitForClients(before + 1, 10s) || !sockets.last()->waitForSent(1, 10s)) {
            return nullptr;
        }
        auto link = sockets.last();
        link->deliverOpen();
        return link;
    }

    // The pinpad holds its answer to the command of `code`.
    std::shared_ptr<HeldAnswer> holdAnswerTo(const std::string& code) {
        using namespace std::chrono_literals;
        auto held = std::make_shared<HeldAnswer>();
        pinpad->answer(code, tools::PinpadSimulator::Script([held, code](const std::string&) {
                           std::unique_lock lock(held->mutex);
                           held->reached = true;
                           held->changed.notify_all();
                           held->changed.wait_for(lock, 10s, [&] { return held->released; });
                           return tools::PinpadSimulator::Answer{{}, code + "000000"};
                       }));
        return held;
    }

    // A new payment object, as the host's next operation may have, that
    // reports to the fixture's listener and display.
    void replacePayment() {
        payment = std::make_shared<TestPayment>();
        payment->setTerminalPaymentListener(listener);
        payment->setApplicationDisplayListener(display);
    }
    // The same with a new listener: the next case starts with no calls.
    void replacePaymentAndListener() {
        listener = std::make_shared<RecordingPayment>();
        replacePayment();
    }

    // The server's approval of the 10.00 sale, and its decline.
    static std::string approval() {
        return tools::SaleServerScript::result(tools::SaleServerScript::completionInput(),
                                               tools::SaleServerScript::resultJson(1000));
    }
    static std::string decline() {
        return tools::SaleServerScript::withJson("FPF", {{"error", {{"message", "NEGADA"}}}});
    }

    TempDirectory data;
    tools::FakeWebSocketFactory sockets;
    std::shared_ptr<tools::FakeHttpClient> http = std::make_shared<tools::FakeHttpClient>();
    std::shared_ptr<RecordingPayment> listener = std::make_shared<RecordingPayment>();
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::shared_ptr<TestPayment> payment = std::make_shared<TestPayment>();
};

}  // namespace morvane::testing
