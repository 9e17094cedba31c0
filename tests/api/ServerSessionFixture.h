#pragma once

// Operations end to end: the kit on a simulated pinpad behind a
// pseudo-terminal (registered as an accessory) and the local TLS test server
// playing the Tavo server and the confirm/revert service. The kit's waits
// run on a fake clock: the pinpad's silent waits run out at once, and the
// run loop's short timers (the 0.1 s poll, the 0.3 s answer) are fired by
// advancing it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ApiTestSupport.h"
#include "demo_host/SalePinpadScript.h"
#include "demo_host/SaleScenario.h"
#include "demo_host/SaleServerScript.h"
#include "morvane/api/PeluTerminalPayment.h"
#include "morvane/engine/ConfirmationOutbox.h"
#include "morvane/platform/net/NetworkActivity.h"
#include "morvane/platform/net/TlsSettings.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/settings/KeyValueStore.h"
#include "morvane/support/Url.h"
#include "terminal/PinpadTestSupport.h"
#include "test_server/TestServer.h"

namespace morvane::testing {

class ServerSessionFixture : public AccessoryPinpadTest {
  protected:
    static constexpr const char* kVendor = "0D1C2B3A-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    static constexpr const char* kMarketplace = "mkt-e2e-0001";
    static constexpr const char* kSeller = "seller-e2e-0001";
    static constexpr const char* kKey = "pk_e2e_marker_key";

    static std::string hostPlist() {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<plist version=\"1.0\"><dict>"
               "<key>CFBundleShortVersionString</key><string>3.1.0</string>"
               "<key>CFBundleVersion</key><string>12</string>"
               "<key>UISupportedExternalAccessoryProtocols</key><array><string>" +
               std::string(kProtocol) + "</string></array></dict></plist>\n";
    }

    void SetUp() override {
        AccessoryPinpadTest::SetUp();
        mainThread = std::this_thread::get_id();
        writeFile(resources.file("Info.plist"), hostPlist());
        platform::HostApplication::setDataDirectory(data.path());
        platform::HostApplication::setVendorIdentifier(std::string(kVendor));
        platform::KeyValueStore::setStandard(
            std::make_shared<platform::KeyValueStore>(storeFile()));
        savedHosts = Url::hosts();
        server = std::make_unique<tools::TestServer>();
        const auto host = server->hostAndPort();
        Url::setHosts({host, host, host, host});
        platform::TlsSettings::setExtraCaFile(server->caFile());
        ConfirmationOutbox::shared().reset();
    }

    void TearDown() override {
        script.reset();
        // The test ends once what it started has finished: the kit's links
        // have ended (their last event delivered here) and its requests have
        // been answered, so that nothing of them runs on into the next test
        // or the process's exit.
        EXPECT_TRUE(pumpUntil([] { return platform::NetworkActivity::active() == 0; }))
            << platform::NetworkActivity::active() << " network operations still running";
        if (HasFailure()) {
            // The kit's last log lines, to see where the operation stood.
            const auto lines = logs->texts();
            const std::size_t from = lines.size() > 200 ? lines.size() - 200 : 0;
            for (std::size_t i = from; i < lines.size(); ++i) {
                std::cerr << "  kit: " << lines[i] << '\n';
            }
        }
        // Whatever the operation did, the card data, the payer's data and
        // the key reached no log line, no line of standard output or the
        // system log, and no stored file.
        const std::string port = std::to_string(server->port());
        auto scrub = [&](std::string text) {
            for (auto at = text.find(port); at != std::string::npos; at = text.find(port, at)) {
                text.replace(at, port.size(), "PORT");
            }
            return text;
        };
        std::vector<std::pair<std::string, std::string>> outputs;
        for (const auto& line : logs->texts()) {
            outputs.emplace_back("log line", scrub(line));
        }
        for (const auto& line : stdoutLines->texts()) {
            outputs.emplace_back("standard output", scrub(line));
        }
        for (const auto& line : systemLog->texts()) {
            outputs.emplace_back("system log", scrub(line));
        }
        outputs.emplace_back("store file", scrub(readFile(storeFile())));
        std::vector<std::string> markers = tools::TestCard::markers();
        for (const auto& marker : tools::TestPayer::markers()) {
            markers.push_back(marker);
        }
        markers.emplace_back(kKey);
        for (const auto& marker : markers) {
            for (const auto& [where, text] : outputs) {
                EXPECT_FALSE(contains(text, marker)) << where << ": " << text;
            }
        }

        ConfirmationOutbox::shared().reset();
        server.reset();
        Url::setHosts(savedHosts);
        platform::TlsSettings::setExtraCaFile("");
        platform::KeyValueStore::setStandard(nullptr);
        platform::HostApplication::setVendorIdentifier(std::nullopt);
        platform::HostApplication::setDataDirectory("");
        PeluTerminalPayment::setCommandRetry(std::nullopt);
        AccessoryPinpadTest::TearDown();
    }

    std::string storeFile() const { return data.file("defaults.json"); }

    // The pinpad's answers and the server's script for `scenario`, with its
    // settings adjusted by `adjust`; the server takes the next session.
    using AdjustScript = std::function<void(tools::SaleServerScript::Settings&)>;
    void startScript(tools::SaleScenario scenario, std::uint64_t cents = 1000,
                     const AdjustScript& adjust = {}) {
        tools::SalePinpadScript::install(*pinpad, scenario);
        tools::SaleServerScript::Settings settings;
        settings.scenario = scenario;
        settings.cents = cents;
        if (adjust) {
            adjust(settings);
        }
        script = std::make_unique<tools::SaleServerScript>(*server, settings);
    }

    // Runs the main loop until `pred` holds (see pumpMainUntil).
    bool pumpUntil(const std::function<bool()>& pred,
                   std::chrono::milliseconds guard = std::chrono::seconds(20)) {
        return pumpMainUntil(*clock, pred, guard);
    }

    // Runs the main loop until the server's script has ended; true when it
    // ran to its end.
    bool runScript() {
        return pumpUntil([&] { return script->done(); }) && script->failure().empty();
    }

    std::vector<tools::TestServer::Message> messages() const {
        return script->connection() ? script->connection()->messages()
                                    : std::vector<tools::TestServer::Message>{};
    }

    std::vector<std::string> pinpadCommands() const { return pinpad->records().commands; }

    TempDirectory data;
    Url::Hosts savedHosts;
    std::unique_ptr<tools::TestServer> server;
    std::unique_ptr<tools::SaleServerScript> script;
    std::thread::id mainThread;
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
};

}  // namespace morvane::testing
