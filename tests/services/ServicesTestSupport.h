#pragma once

// What the account-service tests share: the kit's log lines and standard
// output captured, a fake clock for every time-out, the local TLS test
// server as the REST API and the log collector, and callbacks recorded with
// the thread they came on.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "morvane/platform/log/StandardOutput.h"
#include "morvane/platform/net/TlsSettings.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/support/Url.h"
#include "test_server/TestServer.h"

namespace morvane::testing {

using namespace std::chrono_literals;

// The host's bearer token in every test; no log line may show it.
inline constexpr const char* kToken = "tok-3f9a7c1e5b";

// Runs the main loop until `pred` holds. The predicate may read state that
// other threads change without waking the loop, so the loop runs in short
// slices (a real-time guard for a failing test, not a delay of the kit).
inline bool pumpUntilTrue(const std::function<bool()>& pred,
                          std::chrono::milliseconds guard = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::RunLoop::main().runUntil(pred, 10ms)) {
            return true;
        }
    }
    return pred();
}

// Every call of one callback: its value and whether it ran on the main loop.
template <typename T>
class Calls {
  public:
    std::function<void(const T&)> callback() {
        return [this](const T& value) {
            {
                std::lock_guard lock(mutex_);
                values_.push_back(value);
                onMain_.push_back(platform::RunLoop::isMainThread());
            }
            // Wakes a main loop that waits for this call.
            platform::RunLoop::main().post([] {});
        };
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }
    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    std::vector<bool> onMain() const {
        std::lock_guard lock(mutex_);
        return onMain_;
    }
    // The one value once the callback has run, after a short further wait
    // that shows it did not run again; a failure of the test when it did
    // not run exactly once.
    T once() {
        pumpUntilTrue([this] { return count() >= 1; });
        pumpBriefly();
        const auto all = values();
        if (all.size() != 1) {
            ADD_FAILURE() << "the callback ran " << all.size() << " times";
            return T{};
        }
        return all[0];
    }

  private:
    mutable std::mutex mutex_;
    std::vector<T> values_;
    std::vector<bool> onMain_;
};

// What the kit writes to standard output.
class OutputCapture {
  public:
    OutputCapture() {
        platform::StandardOutput::setCapture([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~OutputCapture() { platform::StandardOutput::setCapture(nullptr); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(const std::string& line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The fake clock, the captures, and the test server as the REST API and the
// log collector, whose test CA the kit trusts.
class ServicesTest : public ::testing::Test {
  protected:
    void SetUp() override { startServer(); }

    void TearDown() override {
        EXPECT_TRUE(env.logs->neverShows(kToken)) << "a log line shows the token";
        for (const auto& line : output.lines()) {
            EXPECT_EQ(line.find(kToken), std::string::npos) << line;
        }
        server.reset();
        platform::TlsSettings::setExtraCaFile("");
    }

    // (Re)starts the server, with its host as the REST and log-socket hosts.
    void startServer(tools::TestServer::Options options = {}) {
        server.reset();
        server = std::make_unique<tools::TestServer>(options);
        Url::setHosts(
            {server->hostAndPort(), "confirm.test", "socket.test", server->hostAndPort()});
        platform::TlsSettings::setExtraCaFile(server->caFile());
    }

    void useRestHost(const std::string& host) {
        auto hosts = Url::hosts();
        hosts.rest = host;
        Url::setHosts(hosts);
    }

    EngineEnvironment env;
    OutputCapture output;
    std::unique_ptr<tools::TestServer> server;
};

// The names of the header fields of `request` that the HTTPS client does not
// set itself.
inline std::vector<std::string> hostFields(const tools::TestServer::HttpRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
        if (name != "Host" && name != "User-Agent" && name != "Content-Length") {
            names.push_back(name);
        }
    }
    return names;
}

}  // namespace morvane::testing
