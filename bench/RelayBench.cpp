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
//               breakdown.
// Reported (medians of the last run, in microseconds): kit_us, echo_us,
// bare_us, kit_pinpad_us and kit_cpu_us (the process's CPU time during the
// kit's relay), then, as the last line of the output,
//   ratio: kit_us / (echo_us + bare_us)
//
// System calls of the kit alone (the peer is left untraced):
//   strace -f -b execve -c ./bench_RelayBench --benchmark_filter='KitOnly/iterations:1000$'
// and the same with 3000: the difference is that of 2000 relayed commands.
#include <time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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

    // Reads the server's message and sends it back.
    void bounce() {
        buffer_.clear();
        ws_->read(buffer_);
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
        peer_.send(RelayExchange::kitCue);
        platform::RunLoop::main().runUntil([this] { return peerLine_.has_value(); }, 10s);
        expect(RelayExchange::kitCue, peerLine_.value_or("failed: no word from the peer"));
    }

    // The same cue and server steps, the message bounced by the plain client.
    void echo() {
        peer_.send(RelayExchange::echoCue);
        echo_->bounce();
        expect(RelayExchange::echoCue, peer_.line());
    }

    void bare() { bare_->exchange(); }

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
    static void expect(const std::string& cue, const std::string& line) {
        if (line != cue) {
            throw std::runtime_error(cue + ": " + line);
        }
    }

    bench::PeerProcess peer_;
    std::unique_ptr<bench::PinpadBenchSetup> pinpad_;
    std::shared_ptr<platform::RunLoop::Watch> watch_;
    std::optional<std::string> peerLine_;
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

struct Figures {
    double kit = 0;
    double echo = 0;
    double bare = 0;
    double kitPinpad = 0;
    double kitCpu = 0;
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
    std::vector<double> kit, echo, bare, kitPinpad, kitCpu;
    try {
        for (auto _ : state) {
            const double cpu0 = processCpuMicroseconds();
            kit.push_back(timed([&] { env->kit(); }));
            kitCpu.push_back(processCpuMicroseconds() - cpu0);
            echo.push_back(timed([&] { env->echo(); }));
            bare.push_back(timed([&] { env->bare(); }));
            kitPinpad.push_back(timed([&] { env->kitPinpad(); }));
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    figures = {bench::median(kit),       bench::median(echo),   bench::median(bare),
               bench::median(kitPinpad), bench::median(kitCpu), true};
    state.counters["kit_us"] = figures.kit;
    state.counters["echo_us"] = figures.echo;
    state.counters["bare_us"] = figures.bare;
    state.counters["kit_pinpad_us"] = figures.kitPinpad;
    state.counters["kit_cpu_us"] = figures.kitCpu;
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
        bench::printFigure("ratio", figures.kit / (figures.echo + figures.bare));
    });
}
