// A silent pinpad: a first-byte read (the availability wait and the read's
// own wait, each one to two seconds of wall time) returns empty after 2 to
// 4 s. The waits block in poll, so the process spends almost no CPU time
// meanwhile: the counters give the wait's wall time, the process's CPU time
// during it, and their ratio. Real clock, so each iteration takes seconds.
#include <benchmark/benchmark.h>

#include <time.h>

#include "PinpadBenchSetup.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace {

double seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_SilentPinpadFirstByteRead(benchmark::State& state) {
    morvane::bench::PinpadBenchSetup setup;
    double wall = 0;
    double cpu = 0;
    bool empty = true;
    for (auto _ : state) {
        const double wall0 = seconds(CLOCK_MONOTONIC);
        const double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        morvane::TerminalProtocolChannel::shared().tryRead(
            false, 0, 0, [&](const std::optional<morvane::Bytes>& data, std::uint8_t) {
                empty = empty && !data;
            });
        cpu += seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        wall += seconds(CLOCK_MONOTONIC) - wall0;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["wall_s"] = wall / n;
    state.counters["process_cpu_ms"] = cpu * 1e3 / n;
    state.counters["cpu_per_wall_pct"] = wall > 0 ? 100.0 * cpu / wall : 0;
    state.counters["read_empty"] = empty ? 1 : 0;
}
BENCHMARK(BM_SilentPinpadFirstByteRead)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
