// One synchronous command exchange over a pseudo-terminal with the simulated
// pinpad: the kit's sendACommand (stale input cleared, frame out, ACK and
// answer frame in, CRC checked, answer mapped), beside a bare write and read
// of the same bytes over the same pseudo-terminal and the same pinpad. The
// third benchmark runs both in turn and reports the ratio kit / bare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include "BareLine.h"
#include "PinpadBenchSetup.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace {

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

// The same bytes with nothing but write, poll and read on a descriptor of
// the same terminal.
morvane::bench::BareLine bareLine(const std::string& path) {
    return morvane::bench::BareLine(path, PinpadSimulator::frame(kCommand),
                                    1 + PinpadSimulator::frame(kAnswer).size());
}

morvane::bench::PinpadBenchSetup& setup() {
    static auto* s = [] {
        auto* created = new morvane::bench::PinpadBenchSetup();
        created->pinpad->answer("GIN", kAnswer);
        return created;
    }();
    return *s;
}

void BM_KitCommandExchange(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        kitExchange();
    }
}
BENCHMARK(BM_KitCommandExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareWriteRead(benchmark::State& state) {
    auto line = bareLine(setup().pinpad->devicePath());
    for (auto _ : state) {
        line.exchange();
    }
}
BENCHMARK(BM_BareWriteRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_KitOverBareRatio(benchmark::State& state) {
    auto line = bareLine(setup().pinpad->devicePath());
    using Clock = std::chrono::steady_clock;
    Clock::duration kit{};
    Clock::duration bare{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        kitExchange();
        const auto t1 = Clock::now();
        line.exchange();
        bare += Clock::now() - t1;
        kit += t1 - t0;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["kit_us"] = std::chrono::duration<double, std::micro>(kit).count() / n;
    state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
    state.counters["ratio"] =
        std::chrono::duration<double>(kit).count() / std::chrono::duration<double>(bare).count();
}
BENCHMARK(BM_KitOverBareRatio)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
