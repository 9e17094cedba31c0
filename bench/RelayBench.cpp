// One relayed pinpad command through the kit against the bare transports it
// rides on, side by side in one run. The far side runs in a process of its
// own (tools/relay_peer): the pinpad simulator behind a pseudo-terminal and
// the local TLS test server. The kit has the pinpad selected and open, and a
// server session (Connection, MessageHandler, WebsocketComm on the TLS
// WebSocket client) on that server; the main loop runs on this thread, as a
// host's would.
//
// Each iteration runs, in turn:
//   kit         the server sends a synchronous pinpad command to the kit's
//               session; the kit relays it to the pinpad (stale input
//               cleared, frame out, ACK and answer frame in, CRC checked) and
//               sends its reply: from the cue to the peer until the peer
//               reports the reply in;
//   echo        the same cue and the same steps on the server's side, but the
//               message goes to a plain TLS WebSocket client (Beast, blocking,
//               on this thread, the kit's TLS settings), which sends it
//               straight back;
//   bare        a bare write of the kit's command frame to the same
//               pseudo-terminal and a read of the pinpad's ACK and answer;
//   kit_pinpad  the kit's pinpad exchange alone (sendACommand), for the
//               breakdown;
//   composed    the echo's steps with the bare exchange made by the plain
//               client between its read of the message and its write: both
//               transports in one command, in the kit's order, none of the
//               kit's code;
//   echo_kit_pinpad  the same with the kit's pinpad exchange in place of the
//               bare one (outside a pass of the main loop, so the exchange's
//               check for stale input reads the line once, which the relay
//               does not).
// Reported (medians of the last run, in microseconds): kit_us, echo_us,
// bare_us, kit_pinpad_us, and the process's CPU time during the kit's relay,
// the echo and the bare exchange (kit_cpu_us, echo_cpu_us, bare_cpu_us),
// then
//   extra_us: kit_us - (echo_us + bare_us)
//   extra_cpu_us: kit_cpu_us - (echo_cpu_us + bare_cpu_us)
//   composed_us, echo_kit_pinpad_us, and from them
//   extra_over_composed_us: kit_us - composed_us, the kit's own time beside
//     what running both transports in one command costs by itself (waking
//     each side in turn), split into
//   pinpad_side_extra_us: echo_kit_pinpad_us - composed_us, and
//   server_side_extra_us: kit_us - echo_kit_pinpad_us (the kit's session,
//     its WebSocket client and the main loop)
//   ratio_over_composed: kit_us / composed_us
//   calls_per_command: the system calls of the kit per relayed command
// and, as the last line of the output,
//   ratio: kit_us / (echo_us + bare_us)
//
// calls_per_command is counted by strace, attached to this process (all its
// threads; the peer is not traced) for two rounds of relayed commands, 200
// and 600, after the timed run: the difference of the two counts, less the
// benchmark's own calls on its pipes to the peer in those 400 commands
// (counted in code: the cue's write, and for the peer's word the main loop's
// poll that it ends, PeerProcess::pollLine's poll and its read), over 400.
// It is left out when strace is not installed or cannot attach.
//
// The same by hand, the kit alone (the peer is left untraced):
//   strace -f -b execve -c ./bench_RelayBench --benchmark_filter='KitOnly/iterations:1000/'
// and the same with 3000: the difference of the two "total" counts is that
// of 2000 relayed commands, of which 4 calls each are the benchmark's own
// (as above).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "BareLine.h"
#include "BenchFigures.h"
#include "PeerProcess.h"
#include "PinpadBenchSetup.h"
#include "morvane/engine/Connection.h"
#include "morvane/platform/net/TlsContext.h"
#include "morvane/platform/net/TlsSettings.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/support/Url.h"
#include "morvane/terminal/TerminalProtocolChannel.h"
#include "pinpad_simulator/PinpadSimulator.h"
#include "relay_peer/RelayExchange.h"

namespace {

using namespace morvane;
using namespace std::chrono_literals;
using tools::RelayExchange;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double processCpuMicroseconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A plain TLS WebSocket client on the echo path, blocking, with the kit's
// TLS context (same trust, same protocol options) and TCP_NODELAY as the
// kit's client has.
class EchoClient {
  public:
    explicit EchoClient(const std::string& hostAndPort) {
        const auto colon = hostAndPort.rfind(':');
        const std::string host = hostAndPort.substr(0, colon);
        const std::string port = hostAndPort.substr(colon + 1);
        std::string problem;
        tls_ = platform::TlsContext::client(problem);
        if (!tls_) {
            throw std::runtime_error("no TLS context: " + problem);
        }
        ws_.emplace(io_, *tls_);
        if (!platform::TlsContext::prepare(ws_->next_layer().native_handle(), host, port, true,
                                           problem)) {
            throw std::runtime_error(problem);
        }
        tcp::resolver resolver(io_);
        auto& socket = beast::get_lowest_layer(*ws_);
        asio::connect(socket, resolver.resolve(host, port));
        socket.set_option(tcp::no_delay(true));
        ws_->next_layer().handshake(asio::ssl::stream_base::client);
        ws_->handshake(hostAndPort, RelayExchange::echoPath);
        ws_->binary(true);
    }

    // Reads the server's message, runs `between`, and sends the message
    // back.
    template <typename Between>
    void bounce(Between&& between) {
        buffer_.clear();
        ws_->read(buffer_);
        between();
        ws_->write(buffer_.data());
    }

  private:
    asio::io_context io_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::optional<beast::websocket::stream<asio::ssl::stream<tcp::socket>>> ws_;
    beast::flat_buffer buffer_;
};

// The far side, the kit's selected pinpad and server session, the plain
// client and the bare line, set up once for the program's benchmarks.
class Environment {
  public:
    Environment() : peer_("relay_peer") {
        if (!peer_.started()) {
            throw std::runtime_error("the relay peer did not start");
        }
        const std::string pty = peer_.field("pty");
        const std::string host = peer_.field("host");
        const std::string ca = peer_.field("ca");
        if (pty.empty() || host.empty() || ca.empty()) {
            throw std::runtime_error("the relay peer did not say where it listens");
        }
        platform::HostApplication::setVendorIdentifier("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
        Url::setHosts({host, host, host, host});
        platform::TlsSettings::setExtraCaFile(ca);
        pinpad_ = std::make_unique<bench::PinpadBenchSetup>(pty);
        watch_ = platform::RunLoop::main().watch(peer_.outputDescriptor(),
                                                 platform::RunLoop::Readable, [this](unsigned) {
                                                     if (!peerLine_) {
                                                         // The pass's poll that
                                                         // this ends, and
                                                         // pollLine's poll and
                                                         // read.
                                                         ownCalls_ += 3;
                                                         peerLine_ = peer_.pollLine();
                                                     }
                                                 });
        connection_ = Connection::create(&TerminalProtocolChannel::shared());
        connection_->createMessageHandler();
        if (!connection_->connect()) {
            throw std::runtime_error("the kit's session did not start");
        }
        echo_ = std::make_unique<EchoClient>(host);
        bare_ = std::make_unique<bench::BareLine>(
            pty, TerminalProtocolChannel::buildFrame(RelayExchange::command),
            1 + tools::PinpadSimulator::frame(RelayExchange::answer).size());
        // One of each before anything is timed: the handshakes are done and
        // every path has run once.
        kit();
        echo();
        bare();
        kitPinpad();
        composed();
        echoAroundKitPinpad();
    }

    ~Environment() {
        connection_->closeConnection(1000);
        platform::RunLoop::main().runUntil([] { return false; }, 50ms);
        watch_->cancel();
        echo_.reset();
        connection_.reset();
        pinpad_.reset();
        platform::TlsSettings::setExtraCaFile("");
    }

    // One relayed command: the cue, the server's message, the kit's relay
    // and reply, and the peer's word that the reply is in.
    void kit() {
        peerLine_.reset();
        ++ownCalls_;  // the cue's write
        peer_.send(RelayExchange::kitCue);
        platform::RunLoop::main().runUntil([this] { return peerLine_.has_value(); }, 10s);
        expect(RelayExchange::kitCue, peerLine_.value_or("failed: no word from the peer"));
    }

    // The same cue and server steps, the message bounced by the plain client.
    void echo() {
        echoAround([] {});
    }

    void bare() { bare_->exchange(); }

    // The echo with the bare exchange between the plain client's read and
    // its write: both transports in one command, in the order the kit runs
    // them, with nothing of the kit.
    void composed() {
        echoAround([this] { bare_->exchange(); });
    }

    // The same with the kit's pinpad exchange in place of the bare one: the
    // kit's part on the pinpad's side of a relayed command.
    void echoAroundKitPinpad() {
        echoAround([this] { kitPinpad(); });
    }

    // The system calls that kit() made on the benchmark's pipes so far.
    long ownCalls() const { return ownCalls_; }

    void kitPinpad() {
        bool answered = false;
        TerminalProtocolChannel::shared().sendACommand(RelayExchange::command, false,
                                                       [&](const Bytes& output, std::uint8_t code) {
                                                           answered = code == 0 && !output.empty();
                                                       });
        if (!answered) {
            throw std::runtime_error("the kit's pinpad exchange failed");
        }
    }

  private:
    // The echo's cue and server steps, `between` run by the plain client
    // between its read of the message and its write of it back.
    template <typename Between>
    void echoAround(Between&& between) {
        peer_.send(RelayExchange::echoCue);
        echo_->bounce(std::forward<Between>(between));
        expect(RelayExchange::echoCue, peer_.line());
    }

    static void expect(const std::string& cue, const std::string& line) {
        if (line != cue) {
            throw std::runtime_error(cue + ": " + line);
        }
    }

    bench::PeerProcess peer_;
    std::unique_ptr<bench::PinpadBenchSetup> pinpad_;
    std::shared_ptr<platform::RunLoop::Watch> watch_;
    std::optional<std::string> peerLine_;
    long ownCalls_ = 0;
    std::shared_ptr<Connection> connection_;
    std::unique_ptr<EchoClient> echo_;
    std::unique_ptr<bench::BareLine> bare_;
};

std::unique_ptr<Environment> environment;

Environment* sharedEnvironment(benchmark::State& state) {
    if (!environment) {
        try {
            environment = std::make_unique<Environment>();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return nullptr;
        }
    }
    return environment.get();
}

// The system calls of this process (all its threads) while `rounds` runs,
// as strace counts them attached to it; -1 when strace cannot be run or
// attach.
template <typename Rounds>
long tracedCalls(Rounds&& rounds) {
    char summary[] = "/tmp/relay-bench-strace-XXXXXX";
    const int summaryFd = ::mkstemp(summary);
    if (summaryFd < 0) {
        return -1;
    }
    ::close(summaryFd);
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        std::remove(summary);
        return -1;
    }
    // strace attaches as a child of this process: allowed under Yama's
    // ptrace scope 1 only when asked for.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    const std::string self = std::to_string(::getpid());
    const pid_t tracer = ::fork();
    if (tracer == 0) {
        ::dup2(status[1], STDERR_FILENO);
        ::execlp("strace", "strace", "-f", "-c", "-o", summary, "-p", self.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(status[1]);
    // strace says on its standard error when it has attached.
    std::string said;
    char chunk[256];
    while (tracer > 0 && said.find("attached") == std::string::npos) {
        const ssize_t n = ::read(status[0], chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        said.append(chunk, static_cast<std::size_t>(n));
    }
    long total = -1;
    if (tracer > 0 && said.find("attached") != std::string::npos) {
        rounds();
        ::kill(tracer, SIGINT);
        ::waitpid(tracer, nullptr, 0);
        std::ifstream in(summary);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(" total") != std::string::npos) {
                // "% time  seconds  usecs/call  calls  [errors]  total"
                std::istringstream fields(line);
                std::string percent, seconds, perCall;
                fields >> percent >> seconds >> perCall >> total;
            }
        }
    } else if (tracer > 0) {
        ::kill(tracer, SIGKILL);
        ::waitpid(tracer, nullptr, 0);
    }
    ::close(status[0]);
    std::remove(summary);
    return total;
}

// System calls of the kit per relayed command (see the comment at the top);
// -1 when they could not be counted.
double callsPerCommand(Environment& env) {
    constexpr int kFew = 200;
    constexpr int kMany = 600;
    long own[2] = {0, 0};
    long traced[2] = {0, 0};
    const int rounds[2] = {kFew, kMany};
    for (int i = 0; i < 2; ++i) {
        traced[i] = tracedCalls([&] {
            const long before = env.ownCalls();
            for (int n = 0; n < rounds[i]; ++n) {
                env.kit();
            }
            own[i] = env.ownCalls() - before;
        });
        if (traced[i] < 0) {
            return -1;
        }
    }
    return static_cast<double>((traced[1] - own[1]) - (traced[0] - own[0])) / (kMany - kFew);
}

struct Figures {
    double kit = 0;
    double echo = 0;
    double bare = 0;
    double kitPinpad = 0;
    double kitCpu = 0;
    double echoCpu = 0;
    double bareCpu = 0;
    double composed = 0;
    double echoKitPinpad = 0;
    double calls = -1;
    bool measured = false;
};
Figures figures;

template <typename Step>
double timed(Step&& step) {
    const auto start = Clock::now();
    step();
    return microseconds(Clock::now() - start);
}

void BM_RelayedCommandBesideBare(benchmark::State& state) {
    Environment* env = sharedEnvironment(state);
    if (!env) {
        return;
    }
    std::vector<double> kit, echo, bare, kitPinpad, kitCpu, echoCpu, bareCpu, composed,
        echoKitPinpad;
    try {
        for (auto _ : state) {
            const double cpu0 = processCpuMicroseconds();
            kit.push_back(timed([&] { env->kit(); }));
            kitCpu.push_back(processCpuMicroseconds() - cpu0);
            const double cpu1 = processCpuMicroseconds();
            echo.push_back(timed([&] { env->echo(); }));
            const double cpu2 = processCpuMicroseconds();
            bare.push_back(timed([&] { env->bare(); }));
            const double cpu3 = processCpuMicroseconds();
            echoCpu.push_back(cpu2 - cpu1);
            bareCpu.push_back(cpu3 - cpu2);
            kitPinpad.push_back(timed([&] { env->kitPinpad(); }));
            composed.push_back(timed([&] { env->composed(); }));
            echoKitPinpad.push_back(timed([&] { env->echoAroundKitPinpad(); }));
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    figures = {bench::median(kit),
               bench::median(echo),
               bench::median(bare),
               bench::median(kitPinpad),
               bench::median(kitCpu),
               bench::median(echoCpu),
               bench::median(bareCpu),
               bench::median(composed),
               bench::median(echoKitPinpad),
               -1,
               true};
    // After the timed run: strace slows down what it traces.
    try {
        figures.calls = callsPerCommand(*env);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["kit_us"] = figures.kit;
    state.counters["echo_us"] = figures.echo;
    state.counters["bare_us"] = figures.bare;
    state.counters["kit_pinpad_us"] = figures.kitPinpad;
    state.counters["kit_cpu_us"] = figures.kitCpu;
    state.counters["echo_cpu_us"] = figures.echoCpu;
    state.counters["bare_cpu_us"] = figures.bareCpu;
    state.counters["composed_us"] = figures.composed;
    state.counters["echo_kit_pinpad_us"] = figures.echoKitPinpad;
}
BENCHMARK(BM_RelayedCommandBesideBare)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

// The kit's relay alone, for profiles and system-call counts: the counts of
// the two runs differ by 2000 relayed commands and nothing else.
void BM_RelayedCommandKitOnly(benchmark::State& state) {
    Environment* env = sharedEnvironment(state);
    if (!env) {
        return;
    }
    try {
        for (auto _ : state) {
            env->kit();
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_RelayedCommandKitOnly)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);
BENCHMARK(BM_RelayedCommandKitOnly)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace

int main(int argc, char** argv) {
    namespace bench = morvane::bench;
    return bench::runThenPrint(argc, argv, [] {
        environment.reset();
        if (!figures.measured) {
            return;
        }
        bench::printFigure("kit_us", figures.kit);
        bench::printFigure("echo_us", figures.echo);
        bench::printFigure("bare_us", figures.bare);
        bench::printFigure("kit_pinpad_us", figures.kitPinpad);
        bench::printFigure("kit_cpu_us", figures.kitCpu);
        bench::printFigure("echo_cpu_us", figures.echoCpu);
        bench::printFigure("bare_cpu_us", figures.bareCpu);
        bench::printFigure("extra_us", figures.kit - (figures.echo + figures.bare));
        bench::printFigure("extra_cpu_us", figures.kitCpu - (figures.echoCpu + figures.bareCpu));
        bench::printFigure("composed_us", figures.composed);
        bench::printFigure("echo_kit_pinpad_us", figures.echoKitPinpad);
        bench::printFigure("extra_over_composed_us", figures.kit - figures.composed);
        bench::printFigure("pinpad_side_extra_us", figures.echoKitPinpad - figures.composed);
        bench::printFigure("server_side_extra_us", figures.kit - figures.echoKitPinpad);
        bench::printFigure("ratio_over_composed", figures.kit / figures.composed);
        if (figures.calls >= 0) {
            bench::printFigure("calls_per_command", figures.calls);
        }
        bench::printFigure("ratio", figures.kit / (figures.echo + figures.bare));
    });
}
