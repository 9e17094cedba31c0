// Simulated card sales end to end, as a host runs them, on the real clock:
// the host has found and selected its pinpad (the simulator behind a
// pseudo-terminal, registered as an accessory) and charges a card against
// the local TLS test server, one sale after another. The simulator and the
// server run in a process of their own (tools/sale_peer), so that the CPU
// time measured here is the kit's (with the host's pumping of the main
// loop, which this benchmark does as a host would).
//
// Each sale runs from charge() to the end of its server session: the link's
// end event ("[WEBSOCKET] end..." on standard output), once the closing
// handshake is done, the connection is gone and the pinpad has been closed.
// The first sale of the process pays for what is done once and is reported
// apart. The host's data directory is as an earlier run of the host left it
// (its vendor identifier made, the settings of a finished sale stored), so
// that the first sale is the first of a process, not of an installation.
// The following sales alternate between a host that registered a log
// interceptor (which makes the kit format every log line) and a host that
// did not (the kit formats none); each kind is reported as the median of
// its sales.
//
// Per sale:
//   wall             the sale's wall time
//   cpu              the process's CPU time (user + system) meanwhile
//   main thread cpu  the share of it spent on this thread, which drives the
//                    main loop as a host's main thread would; the rest is
//                    the kit's other threads (the WebSocket link's worker,
//                    the queues' threads)
//   prescribed       the delays the protocol itself prescribes: the 0.1 s
//                    between polls of a long-running pinpad command and the
//                    0.3 s before the answer to a run of "TLR". Counted from
//                    the log lines of the logged sales; the sales without a
//                    log hook play the same script and are given the count of
//                    the logged ones (the output says when the logged sales
//                    did not all count the same)
//   silent waits     pinpad reads that found nothing and waited (1 to 2 s
//                    each by the link's rules; 0 in a sale that runs well;
//                    logged sales only)
//   settings writes  files written by the kit's key-value store
//   fsyncs           fsync and fdatasync calls of the process
//   fsync cpu        the CPU time of the calling threads inside those calls
//                    (part of cpu)
//   threads          threads started (pthread_create) by the process
// The output ends with these lines (ms are milliseconds):
//   first_wall_less_prescribed_ms, first_cpu_ms, first_cpu_per_wall,
//   first_settings_writes, first_fsyncs, first_threads
//   logged_wall_ms, logged_wall_less_prescribed_ms, logged_cpu_ms,
//   logged_main_thread_cpu_ms, logged_other_threads_cpu_ms,
//   logged_cpu_per_wall, logged_settings_writes, logged_fsyncs,
//   logged_fsync_cpu_ms, logged_threads
//   prescribed_ms, prescribed_counts_agree (1 or 0), silent_waits
//   wall_ms, wall_less_prescribed_ms, cpu_ms, main_thread_cpu_ms,
//   other_threads_cpu_ms, cpu_per_wall, settings_writes, fsyncs,
//   fsync_cpu_ms, threads
//                                      (sales without a log hook)
//   first_over_steady_ms               first_wall_less_prescribed_ms less the
//                                      logged sales' (both have the log hook)
//   ratio: wall / prescribed of the sales without a log hook (median)
// And, once, the peak resident memory of the demo host running one sale
// (demo_peak_rss_kb).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "morvane/platform/settings/KeyValueStore.h"
#include "morvane/support/PLog.h"
#include "morvane/support/Url.h"
#include "morvane/support/UserDefaultsUtils.h"
#include "morvane/terminal/DevicesManager.h"

// --- What the process starts and syncs ---------------------------------------
// The benchmark's own definitions take the place of the C library's for the
// whole program (the kit is linked into it): each counts its calls and hands
// them on.

namespace {

std::atomic<long> threadsStarted{0};
std::atomic<long> syncs{0};
// The CPU time of the calling threads inside those calls, in seconds.
std::atomic<double> syncCpuSeconds{0};

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Counts the call and its CPU time.
template <typename Sync>
int countedSync(Sync sync, int fd) {
    syncs.fetch_add(1, std::memory_order_relaxed);
    const double start = threadCpuSeconds();
    const int result = sync(fd);
    syncCpuSeconds.fetch_add(threadCpuSeconds() - start, std::memory_order_relaxed);
    return result;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = next<Create>("pthread_create");
    threadsStarted.fetch_add(1, std::memory_order_relaxed);
    return create(thread, attributes, start, argument);
}

extern "C" int fsync(int fd) {
    static const auto sync = next<int (*)(int)>("fsync");
    return countedSync(sync, fd);
}

extern "C" int fdatasync(int fd) {
    static const auto sync = next<int (*)(int)>("fdatasync");
    return countedSync(sync, fd);
}

namespace {

using namespace morvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kProtocol = "com.acme.pinpad";
// The first sale and ten of each kind.
constexpr int kSales = 21;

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

class SaleListener : public ApplicationDisplayProtocol, public TerminalPaymentProtocol {
  public:
    void showMessage(const std::string&, TerminalMessageType) override {}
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

    std::atomic<bool> approved{false};
};

// The end event of the sale's server link, seen on standard output.
std::atomic<bool> linkEnded{false};

enum class Kind { First, Logged, Unlogged };

struct Sale {
    Kind kind = Kind::First;
    double wall = 0;
    double cpu = 0;
    double mainThreadCpu = 0;
    double prescribed = 0;  // counted: logged sales only
    long silentWaits = 0;
    double settingsWrites = 0;
    double fsyncs = 0;
    double fsyncCpu = 0;
    double threads = 0;
};
// Every sale of the process, in order.
std::vector<Sale> sales;

std::vector<Sale> salesOf(Kind kind) {
    std::vector<Sale> found;
    for (const auto& sale : sales) {
        if (sale.kind == kind) {
            found.push_back(sale);
        }
    }
    return found;
}

double medianOf(const std::vector<Sale>& of, const std::function<double(const Sale&)>& figure) {
    std::vector<double> values;
    for (const auto& sale : of) {
        values.push_back(figure(sale));
    }
    return bench::median(values);
}

// The delays a sale of the script prescribes: those the logged sales counted.
double prescribedDelays() {
    return medianOf(salesOf(Kind::Logged), [](const Sale& s) { return s.prescribed; });
}

bool prescribedCountsAgree() {
    const auto logged = salesOf(Kind::Logged);
    return std::all_of(logged.begin(), logged.end(),
                       [&](const Sale& s) { return s.prescribed == logged.front().prescribed; });
}

double prescribedOf(const Sale& sale) {
    return sale.kind == Kind::Unlogged ? prescribedDelays() : sale.prescribed;
}

struct Figures {
    double wall, wallLessPrescribed, cpu, mainThreadCpu, otherThreadsCpu, cpuPerWall,
        settingsWrites, fsyncs, fsyncCpu, threads, ratio;
};

Figures figuresOf(const std::vector<Sale>& of) {
    Figures f{};
    f.wall = medianOf(of, [](const Sale& s) { return s.wall; });
    f.wallLessPrescribed = medianOf(of, [](const Sale& s) { return s.wall - prescribedOf(s); });
    f.cpu = medianOf(of, [](const Sale& s) { return s.cpu; });
    f.mainThreadCpu = medianOf(of, [](const Sale& s) { return s.mainThreadCpu; });
    f.otherThreadsCpu = medianOf(of, [](const Sale& s) { return s.cpu - s.mainThreadCpu; });
    f.cpuPerWall = medianOf(of, [](const Sale& s) { return s.cpu / s.wall; });
    f.settingsWrites = medianOf(of, [](const Sale& s) { return s.settingsWrites; });
    f.fsyncs = medianOf(of, [](const Sale& s) { return s.fsyncs; });
    f.fsyncCpu = medianOf(of, [](const Sale& s) { return s.fsyncCpu; });
    f.threads = medianOf(of, [](const Sale& s) { return s.threads; });
    f.ratio = medianOf(of, [](const Sale& s) { return s.wall / prescribedOf(s); });
    return f;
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
    // What an earlier run of the host left; then read anew, as a new
    // process would.
    platform::HostApplication::vendorIdentifier();
    UserDefaultsUtils::set("bench-marketplace", UserDefaultsUtils::marketplaceIdKey);
    UserDefaultsUtils::set("bench-seller", UserDefaultsUtils::sellerIdKey);
    UserDefaultsUtils::set(false, UserDefaultsUtils::timerCanExecuteKey);
    platform::HostApplication::setVendorIdentifier(std::nullopt);
    platform::KeyValueStore::setStandard(nullptr);
    Url::setHosts({host, host, host, host});
    platform::TlsSettings::setExtraCaFile(ca);
    const auto counter = std::make_shared<DelayCounter>();
    platform::StandardOutput::setCapture([](const std::string& line) {
        if (line == "[WEBSOCKET] end...") {
            linkEnded = true;
        }
    });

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
        Sale sale;
        sale.kind =
            sales.empty() ? Kind::First : (sales.size() % 2 == 1 ? Kind::Logged : Kind::Unlogged);
        PLog::setInterceptor(sale.kind == Kind::Unlogged ? nullptr : counter);
        auto payment = std::make_shared<PeluTerminalPayment>();
        auto listener = std::make_shared<SaleListener>();
        payment->setApplicationDisplayListener(listener);
        payment->setTerminalPaymentListener(listener);
        const long polls = counter->polls;
        const long tlr = counter->tlrAnswers;
        const long silentBefore = counter->silentWaits;
        const auto store = platform::KeyValueStore::standard();
        const auto writesBefore = store->fileWrites();
        const long syncsBefore = syncs;
        const double syncCpuBefore = syncCpuSeconds;
        const long threadsBefore = threadsStarted;
        linkEnded = false;

        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = cpuSeconds();
        const double threadCpuStart = threadCpuSeconds();
        payment->charge(10.0, PaymentType::option1, 1, "bench-marketplace", "bench-seller",
                        "pk_bench");
        const bool finished =
            platform::RunLoop::main().runUntil([] { return linkEnded.load(); }, 30s);
        const double threadCpuEnd = threadCpuSeconds();
        const double cpuEnd = cpuSeconds();
        const auto wallEnd = std::chrono::steady_clock::now();

        sale.settingsWrites = static_cast<double>(store->fileWrites() - writesBefore);
        sale.fsyncs = static_cast<double>(syncs - syncsBefore);
        sale.fsyncCpu = syncCpuSeconds - syncCpuBefore;
        sale.threads = static_cast<double>(threadsStarted - threadsBefore);
        PLog::setInterceptor(nullptr);
        const std::string outcome = peer.line();
        if (!finished || !listener->approved || outcome != "done") {
            state.SkipWithError(("the sale did not run to its end: " + outcome).c_str());
            break;
        }
        sale.wall = std::chrono::duration<double>(wallEnd - wallStart).count();
        sale.cpu = cpuEnd - cpuStart;
        sale.mainThreadCpu = threadCpuEnd - threadCpuStart;
        sale.prescribed = 0.1 * static_cast<double>(counter->polls - polls) +
                          0.3 * static_cast<double>(counter->tlrAnswers - tlr);
        sale.silentWaits = counter->silentWaits - silentBefore;
        state.SetIterationTime(sale.wall);
        sales.push_back(sale);
        // The session has ended; whatever it left queued runs before the
        // next sale starts.
        platform::RunLoop::main().runUntil([] { return false; }, 5ms);
    }
    if (sales.size() > 2) {
        const auto first = sales.front();
        const auto logged = figuresOf(salesOf(Kind::Logged));
        const auto unlogged = figuresOf(salesOf(Kind::Unlogged));
        state.counters["first_wall_less_prescribed_ms"] = 1000 * (first.wall - first.prescribed);
        state.counters["logged_wall_less_prescribed_ms"] = 1000 * logged.wallLessPrescribed;
        state.counters["wall_less_prescribed_ms"] = 1000 * unlogged.wallLessPrescribed;
        state.counters["cpu_per_wall"] = unlogged.cpuPerWall;
        state.counters["prescribed_ms"] = 1000 * prescribedDelays();
    }

    platform::AccessoryManager::shared().unregisterAccessory(plugged);
    platform::StandardOutput::setCapture(nullptr);
    platform::TlsSettings::setExtraCaFile("");
    platform::HostApplication::setResourceDirectory("");
    platform::HostApplication::setDataDirectory("");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
BENCHMARK(BM_CardSaleEndToEnd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kSales);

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

void printSteady(const std::string& prefix, const Figures& f) {
    bench::printFigure(prefix + "wall_ms", 1000 * f.wall);
    bench::printFigure(prefix + "wall_less_prescribed_ms", 1000 * f.wallLessPrescribed);
    bench::printFigure(prefix + "cpu_ms", 1000 * f.cpu);
    bench::printFigure(prefix + "main_thread_cpu_ms", 1000 * f.mainThreadCpu);
    bench::printFigure(prefix + "other_threads_cpu_ms", 1000 * f.otherThreadsCpu);
    bench::printFigure(prefix + "cpu_per_wall", f.cpuPerWall);
    bench::printFigure(prefix + "settings_writes", f.settingsWrites);
    bench::printFigure(prefix + "fsyncs", f.fsyncs);
    bench::printFigure(prefix + "fsync_cpu_ms", 1000 * f.fsyncCpu);
    bench::printFigure(prefix + "threads", f.threads);
}

}  // namespace

int main(int argc, char** argv) {
    namespace bench = morvane::bench;
    return bench::runThenPrint(argc, argv, [] {
        if (salesOf(Kind::Logged).empty() || salesOf(Kind::Unlogged).empty()) {
            return;
        }
        const Sale& first = sales.front();
        const auto logged = figuresOf(salesOf(Kind::Logged));
        const auto unlogged = figuresOf(salesOf(Kind::Unlogged));
        bench::printFigure("first_wall_less_prescribed_ms", 1000 * (first.wall - first.prescribed));
        bench::printFigure("first_cpu_ms", 1000 * first.cpu);
        bench::printFigure("first_cpu_per_wall", first.cpu / first.wall);
        bench::printFigure("first_settings_writes", first.settingsWrites);
        bench::printFigure("first_fsyncs", first.fsyncs);
        bench::printFigure("first_threads", first.threads);
        printSteady("logged_", logged);
        bench::printFigure("prescribed_ms", 1000 * prescribedDelays());
        bench::printFigure("prescribed_counts_agree", prescribedCountsAgree() ? 1 : 0);
        bench::printFigure("silent_waits", medianOf(salesOf(Kind::Logged), [](const Sale& s) {
                               return static_cast<double>(s.silentWaits);
                           }));
        printSteady("", unlogged);
        bench::printFigure("first_over_steady_ms",
                           1000 * (first.wall - first.prescribed - logged.wallLessPrescribed));
        bench::printFigure("ratio", unlogged.ratio);
    });
}
