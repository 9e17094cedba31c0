// A simulated card sale end to end, on the real clock: the kit charges a card
// on the pinpad simulator (behind a pseudo-terminal registered as an
// accessory) against the local TLS test server. The simulator and the server
// run in a process of their own (tools/sale_peer), so that the CPU time
// measured here is the kit's (with the benchmark's own pumping of the main
// loop).
//
// Reported per sale:
//   wall_ms          the sale from charge() to "CONEXÃO LIBERADA"
//   cpu_ms           the process's CPU time (user + system) meanwhile
//   cpu_per_wall     cpu_ms / wall_ms
//   prescribed_ms    the delays the protocol itself prescribes: the 0.1 s
//                    between polls of a long-running pinpad command and the
//                    0.3 s before the answer to a run of "TLR"
//   wall_less_prescribed_ms
//   silent_waits     pinpad reads that found nothing and waited (1 to 2 s
//                    each by the link's rules; 0 in a sale that runs well)
// And, once, the peak resident memory of the demo host running one sale
// (demo_peak_rss_kb).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvane/api/PeluTerminalPayment.h"
#include "morvane/engine/ApplicationDisplayProtocol.h"
#include "morvane/engine/TerminalPaymentProtocol.h"
#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/net/TlsSettings.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/support/PLog.h"
#include "morvane/support/Url.h"

namespace {

using namespace morvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kProtocol = "com.acme.pinpad";

fs::path programDirectory() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The sale peer: started once, ended with SIGTERM.
class Peer {
  public:
    Peer() {
        int toPeer[2];
        int fromPeer[2];
        if (pipe(toPeer) != 0 || pipe(fromPeer) != 0) {
            return;
        }
        const std::string program = (programDirectory() / "sale_peer").string();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toPeer[0], STDIN_FILENO);
            dup2(fromPeer[1], STDOUT_FILENO);
            close(toPeer[1]);
            close(fromPeer[0]);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toPeer[0]);
        close(fromPeer[1]);
        input_ = toPeer[1];
        output_ = fdopen(fromPeer[0], "r");
        pty_ = field("pty");
        host_ = field("host");
        ca_ = field("ca");
    }
    ~Peer() {
        if (input_ >= 0) {
            close(input_);
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (output_) {
            fclose(output_);
        }
    }
    bool ok() const { return !pty_.empty() && !host_.empty() && !ca_.empty(); }
    const std::string& pty() const { return pty_; }
    const std::string& host() const { return host_; }
    const std::string& ca() const { return ca_; }
    // The peer's line after a sale: "done" or "failed ...".
    std::string line() {
        char buffer[512];
        if (!output_ || !fgets(buffer, sizeof buffer, output_)) {
            return {};
        }
        std::string text(buffer);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

  private:
    std::string field(const std::string& name) {
        const std::string text = line();
        const std::string prefix = name + " ";
        return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : std::string();
    }

    pid_t pid_ = -1;
    int input_ = -1;
    FILE* output_ = nullptr;
    std::string pty_;
    std::string host_;
    std::string ca_;
};

// Counts the log lines that mark the protocol's own delays.
class DelayCounter : public LogInterceptorProtocolo {
  public:
    void dump(const std::string& line) override {
        if (line.find("Message: Wait For Terminal Response,") != std::string::npos) {
            ++polls;
        } else if (line.find("Message: Respond To TLR,") != std::string::npos) {
            ++tlrAnswers;
        } else if (line.find("Message: isAvailable: false,") != std::string::npos) {
            ++silentWaits;
        }
    }
    std::atomic<long> polls{0};
    std::atomic<long> tlrAnswers{0};
    std::atomic<long> silentWaits{0};
};

class EndOfSale : public ApplicationDisplayProtocol, public TerminalPaymentProtocol {
  public:
    void showMessage(const std::string& text, TerminalMessageType) override {
        if (text == "CONEXÃO LIBERADA") {
            released = true;
        }
    }
    void showMessage(const std::string&, TerminalMessageType, const std::string&) override {}
    void paymentSuccessful(const nlohmann::json&) override { approved = true; }
    void paymentFailed(const nlohmann::json&) override {}
    void paymentAborted() override {}
    void cardholderSignatureRequested() override {}
    void currentChargeCanBeAbortedByUser(bool) override {}
    void signatureResult(std::int64_t) override {}
    void pixPaymentSuccessful(const nlohmann::json&) override {}
    void pixPaymentFailed(const nlohmann::json&) override {}
    void paymentDuplicated(const nlohmann::json&) override {}

    std::atomic<bool> released{false};
    std::atomic<bool> approved{false};
};

void BM_CardSaleEndToEnd(benchmark::State& state) {
    Peer peer;
    if (!peer.ok()) {
        state.SkipWithError("the sale peer did not start");
        return;
    }
    char pattern[] = "/tmp/morvane-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const fs::path dir = pattern;
    fs::create_directories(dir / "resources");
    std::ofstream(dir / "resources" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleShortVersionString</key><string>1.0.0</string>"
           "<key>UISupportedExternalAccessoryProtocols</key><array><string>"
        << kProtocol << "</string></array></dict></plist>\n";
    platform::HostApplication::setDataDirectory((dir / "data").string());
    platform::HostApplication::setResourceDirectory((dir / "resources").string());
    Url::setHosts({peer.host(), peer.host(), peer.host(), peer.host()});
    platform::TlsSettings::setExtraCaFile(peer.ca());
    const auto counter = std::make_shared<DelayCounter>();
    PLog::setInterceptor(counter);

    platform::Accessory::Configuration accessory;
    accessory.manufacturer = "ACME";
    accessory.serialNumber = "123";
    accessory.protocolStrings = {kProtocol};
    accessory.streamPath = peer.pty();
    const auto plugged = platform::AccessoryManager::shared().registerAccessory(accessory);

    double wall = 0;
    double cpu = 0;
    double prescribed = 0;
    long silent = 0;
    long sales = 0;
    for (auto _ : state) {
        auto payment = std::make_shared<PeluTerminalPayment>();
        auto end = std::make_shared<EndOfSale>();
        payment->setApplicationDisplayListener(end);
        payment->setTerminalPaymentListener(end);
        const long polls = counter->polls;
        const long tlr = counter->tlrAnswers;
        const long silentBefore = counter->silentWaits;

        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = cpuSeconds();
        payment->charge(10.0, PaymentType::option1, 1, "bench-marketplace", "bench-seller",
                        "pk_bench");
        const bool finished =
            platform::RunLoop::main().runUntil([&] { return end->released.load(); }, 30s);
        const double cpuEnd = cpuSeconds();
        const auto wallEnd = std::chrono::steady_clock::now();

        const std::string outcome = peer.line();
        if (!finished || !end->approved || outcome != "done") {
            state.SkipWithError(("the sale did not run to its end: " + outcome).c_str());
            break;
        }
        const double seconds = std::chrono::duration<double>(wallEnd - wallStart).count();
        state.SetIterationTime(seconds);
        wall += seconds;
        cpu += cpuEnd - cpuStart;
        prescribed += 0.1 * static_cast<double>(counter->polls - polls) +
                      0.3 * static_cast<double>(counter->tlrAnswers - tlr);
        silent += counter->silentWaits - silentBefore;
        ++sales;
        // Let the closed link's last events run before the next sale.
        platform::RunLoop::main().runUntil([] { return false; }, 20ms);
    }
    if (sales > 0) {
        const double n = static_cast<double>(sales);
        state.counters["wall_ms"] = 1000 * wall / n;
        state.counters["cpu_ms"] = 1000 * cpu / n;
        state.counters["cpu_per_wall"] = cpu / wall;
        state.counters["prescribed_ms"] = 1000 * prescribed / n;
        state.counters["wall_less_prescribed_ms"] = 1000 * (wall - prescribed) / n;
        state.counters["silent_waits"] = static_cast<double>(silent) / n;
    }

    platform::AccessoryManager::shared().unregisterAccessory(plugged);
    PLog::setInterceptor(nullptr);
    platform::TlsSettings::setExtraCaFile("");
    platform::HostApplication::setResourceDirectory("");
    platform::HostApplication::setDataDirectory("");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
BENCHMARK(BM_CardSaleEndToEnd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The demo host's peak memory over one approved sale.
void BM_DemoHostPeakMemory(benchmark::State& state) {
    const std::string program = (programDirectory() / "morvane_demo").string();
    long peakKb = 0;
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execl(program.c_str(), program.c_str(), "--scenario", "approved",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("the demo host did not run its sale");
            break;
        }
        peakKb = std::max(peakKb, usage.ru_maxrss);
    }
    state.counters["demo_peak_rss_kb"] = static_cast<double>(peakKb);
}
BENCHMARK(BM_DemoHostPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
