// Simulated card sales end to end, as a host runs them, on the real clock:
// the host has found and selected its pinpad (the simulator behind a
// pseudo-terminal, registered as an accessory) and charges a card against
// the local TLS test server, one sale after another. The simulator and the
// server run in a process of their own (tools/sale_peer), so that the CPU
// time measured here is the kit's (with the host's pumping of the main
// loop, which this benchmark does as a host would).
//
// Per sale, from charge() to "CONEXÃO LIBERADA":
//   wall          the sale's wall time
//   cpu           the process's CPU time (user + system) meanwhile
//   prescribed    the delays the protocol itself prescribes: the 0.1 s
//                 between polls of a long-running pinpad command and the
//                 0.3 s before the answer to a run of "TLR"
//   silent waits  pinpad reads that found nothing and waited (1 to 2 s each
//                 by the link's rules; 0 in a sale that runs well)
// The first sale of the process (which pays for what is done once) is
// reported apart from the following ones (medians). The output ends with
//   first_wall_less_prescribed_ms: ...   first_cpu_per_wall: ...
//   wall_less_prescribed_ms: ...         (following sales, median)
//   cpu_per_wall: ...                    (following sales, median)
//   ratio: ...                           wall / prescribed (following sales, median)
// And, once, the peak resident memory of the demo host running one sale
// (demo_peak_rss_kb).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "PeerProcess.h"
#include "morvane/api/PeluTerminalPayment.h"
#include "morvane/engine/ApplicationDisplayProtocol.h"
#include "morvane/engine/TerminalPaymentProtocol.h"
#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/log/StandardOutput.h"
#include "morvane/platform/net/TlsSettings.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/support/PLog.h"
#include "morvane/support/Url.h"
#include "morvane/terminal/DevicesManager.h"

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

struct Sale {
    double wall = 0;
    double cpu = 0;
    double prescribed = 0;
    long silentWaits = 0;
    double wallLessPrescribed() const { return wall - prescribed; }
    double cpuPerWall() const { return cpu / wall; }
};
// Every sale of the process, in order.
std::vector<Sale> sales;

// The medians of the sales after the first.
template <typename Figure>
double following(Figure figure) {
    std::vector<double> values;
    for (std::size_t k = 1; k < sales.size(); ++k) {
        values.push_back(figure(sales[k]));
    }
    return bench::median(values);
}

void BM_CardSaleEndToEnd(benchmark::State& state) {
    bench::PeerProcess peer("sale_peer");
    const std::string pty = peer.field("pty");
    const std::string host = peer.field("host");
    const std::string ca = peer.field("ca");
    if (pty.empty() || host.empty() || ca.empty()) {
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
    Url::setHosts({host, host, host, host});
    platform::TlsSettings::setExtraCaFile(ca);
    const auto counter = std::make_shared<DelayCounter>();
    PLog::setInterceptor(counter);

    platform::Accessory::Configuration accessory;
    accessory.manufacturer = "ACME";
    accessory.serialNumber = "123";
    accessory.protocolStrings = {kProtocol};
    accessory.streamPath = pty;
    const auto plugged = platform::AccessoryManager::shared().registerAccessory(accessory);
    // The host finds its pinpad and selects it before it charges.
    const auto devices = DevicesManager::shared().getConnectedDevicesList();
    if (devices.empty()) {
        state.SkipWithError("no pinpad found");
    } else {
        DevicesManager::shared().selectDevice(devices.front());
    }

    for (auto _ : state) {
        if (devices.empty()) {
            break;
        }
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
        Sale sale;
        sale.wall = std::chrono::duration<double>(wallEnd - wallStart).count();
        sale.cpu = cpuEnd - cpuStart;
        sale.prescribed = 0.1 * static_cast<double>(counter->polls - polls) +
                          0.3 * static_cast<double>(counter->tlrAnswers - tlr);
        sale.silentWaits = counter->silentWaits - silentBefore;
        state.SetIterationTime(sale.wall);
        sales.push_back(sale);
        // Let the closed link's last events run before the next sale.
        platform::RunLoop::main().runUntil([] { return false; }, 20ms);
    }
    if (sales.size() > 1) {
        state.counters["first_wall_less_prescribed_ms"] = 1000 * sales.front().wallLessPrescribed();
        state.counters["first_cpu_per_wall"] = sales.front().cpuPerWall();
        state.counters["wall_ms"] = 1000 * following([](const Sale& s) { return s.wall; });
        state.counters["prescribed_ms"] =
            1000 * following([](const Sale& s) { return s.prescribed; });
        state.counters["wall_less_prescribed_ms"] =
            1000 * following([](const Sale& s) { return s.wallLessPrescribed(); });
        state.counters["cpu_per_wall"] = following([](const Sale& s) { return s.cpuPerWall(); });
        state.counters["silent_waits"] =
            following([](const Sale& s) { return static_cast<double>(s.silentWaits); });
    }

    platform::AccessoryManager::shared().unregisterAccessory(plugged);
    PLog::setInterceptor(nullptr);
    platform::TlsSettings::setExtraCaFile("");
    platform::HostApplication::setResourceDirectory("");
    platform::HostApplication::setDataDirectory("");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
// The first sale and ten more.
BENCHMARK(BM_CardSaleEndToEnd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);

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

int main(int argc, char** argv) {
    namespace bench = morvane::bench;
    return bench::runThenPrint(argc, argv, [] {
        if (sales.size() < 2) {
            return;
        }
        bench::printFigure("first_wall_less_prescribed_ms",
                           1000 * sales.front().wallLessPrescribed());
        bench::printFigure("first_cpu_per_wall", sales.front().cpuPerWall());
        bench::printFigure("wall_less_prescribed_ms",
                           1000 * following([](const Sale& s) { return s.wallLessPrescribed(); }));
        bench::printFigure("cpu_per_wall", following([](const Sale& s) { return s.cpuPerWall(); }));
        bench::printFigure("ratio", following([](const Sale& s) { return s.wall / s.prescribed; }));
    });
}
