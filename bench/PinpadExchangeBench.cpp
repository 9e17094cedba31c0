// One synchronous command exchange with the simulated pinpad over a
// pseudo-terminal, the kit's and a bare one, side by side in one run. The
// simulator runs on a thread of this process and answers both alike: for the
// command "GIN00200" it sends an ACK and then the answer frame of
// "GIN000020ACME PINPAD 1.0.00".
//
// kit   one call of TerminalProtocolChannel::sendACommand("GIN00200",
//       synchronous), from the call to its return: the link taken, stale
//       input cleared, the frame built (SYN, body, ETB, CRC) and written,
//       the ACK awaited and read, the answer frame read and its CRC
//       checked, the header cut off, the completion called, the link
//       released. No log interceptor is registered.
// bare  the same frame written with one write(2) on a descriptor of the
//       same pseudo-terminal, then poll(2) and read(2) until as many bytes
//       as the ACK and the answer frame have come; nothing is parsed or
//       checked (BareLine).
//
// Both include the pseudo-terminal's transfers and the simulator's turn, so
// their difference is the kit's own work. Each iteration times one of each,
// the order swapped from one iteration to the next so that neither always
// runs on a line the other has just warmed. Reported after Google
// Benchmark's table: the median of the per-exchange samples of each, in
// microseconds, and, as the last line of the output,
//   ratio: kit_us / bare_us   (the two medians)
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "BareLine.h"
#include "BenchFigures.h"
#include "PinpadBenchSetup.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace {

namespace bench = morvane::bench;
using morvane::Bytes;
using morvane::tools::PinpadSimulator;

const std::string kCommand = "GIN00200";
const std::string kAnswer = "GIN000020ACME PINPAD 1.0.00";

void kitExchange() {
    bool ok = false;
    morvane::TerminalProtocolChannel::shared().sendACommand(
        kCommand, false, [&](const Bytes& output, std::uint8_t code) {
            ok = code == 0 && output.size() == kAnswer.size() - 9;
        });
    if (!ok) {
        throw std::runtime_error("kit exchange failed");
    }
}

// The pinpad on its pseudo-terminal with the kit's session open, and the
// bare line on the same terminal; one exchange of each done.
struct Environment {
    Environment()
        : line(setup.pinpad->devicePath(), PinpadSimulator::frame(kCommand),
               1 + PinpadSimulator::frame(kAnswer).size()) {
        setup.pinpad->answer("GIN", kAnswer);
        kitExchange();
        line.exchange();
    }
    bench::PinpadBenchSetup setup;
    bench::BareLine line;
};

// Made once and kept to the end of the process, as the kit's link is.
Environment& environment() {
    static auto* created = new Environment();
    return *created;
}

struct Figures {
    double kit = 0;
    double bare = 0;
    std::size_t samples = 0;
};
Figures figures;

void BM_KitExchangeBesideBare(benchmark::State& state) {
    std::vector<double> kit;
    std::vector<double> bare;
    try {
        auto& env = environment();
        bool kitFirst = true;
        for (auto _ : state) {
            if (kitFirst) {
                kit.push_back(bench::microsecondsOf(kitExchange));
                bare.push_back(bench::microsecondsOf([&] { env.line.exchange(); }));
            } else {
                bare.push_back(bench::microsecondsOf([&] { env.line.exchange(); }));
                kit.push_back(bench::microsecondsOf(kitExchange));
            }
            kitFirst = !kitFirst;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    // Google Benchmark may call this more than once while it picks the
    // iteration count: the figures are those of its last (longest) run.
    figures = {bench::median(kit), bench::median(bare), kit.size()};
    state.counters["kit_us"] = figures.kit;
    state.counters["bare_us"] = figures.bare;
}
BENCHMARK(BM_KitExchangeBesideBare)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
    return bench::runThenPrint(argc, argv, [] {
        if (figures.samples == 0) {
            return;
        }
        bench::printFigure("samples", static_cast<double>(figures.samples));
        bench::printFigure("kit_us", figures.kit);
        bench::printFigure("bare_us", figures.bare);
        bench::printFigure("ratio", figures.kit / figures.bare);
    });
}
