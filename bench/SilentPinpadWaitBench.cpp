// One wait for input from a silent pinpad, the kit's and a bare one, side by
// side in one run. The simulated pinpad sits on a pseudo-terminal with the
// kit's session open and is sent nothing, so it sends nothing: both waits
// run to their deadline.
//
// kit   one call of the selected device's isAvailable(), the wait that the
//       link makes before each read of the pinpad: from the call to its
//       return (false). Its deadline is the kit's whole-second rule for a
//       limit of 1000 ms (DeviceReadLoop::waitDeadline: the start's whole
//       second of wall time plus 2 s, so 1 to 2 s away).
// bare  poll(2) on a descriptor of the same pseudo-terminal (BareLine,
//       opened as the kit opens its own) until the same deadline, computed
//       by the same rule at its own start, in whole milliseconds rounded
//       up, as the kit's poll is given.
//
// Each wait starts 0.75 s into a second of wall time (the benchmark sleeps
// until then), so that every deadline, the kit's and the bare one's alike,
// is 1.25 s away; the order of the two swaps from one iteration to the
// next. Three iterations: three of the kit's real waits and three bare ones,
// some 12 s in all.
//
// Reported after Google Benchmark's table, each the median of its samples:
//   kit_wait_ms, bare_wait_ms   the wait's wall time
//   kit_late_us, bare_late_us   how long after its deadline the wait returned
//   kit_cpu_us, bare_cpu_us     the process's CPU time (all threads, the
//                               simulator's included) during the wait: a
//                               wait that blocks uses next to none
// and, as the last line of the output,
//   ratio: kit_wait_ms / bare_wait_ms
#include <benchmark/benchmark.h>

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "BareLine.h"
#include "BenchFigures.h"
#include "PinpadBenchSetup.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/terminal/DeviceReadLoop.h"

namespace {

namespace bench = morvane::bench;
using morvane::DeviceReadLoop;
using morvane::platform::Clock;

// The limit that the kit's device reads wait with.
constexpr std::int64_t kWaitLimitMs = 1000;
// Where in a second of wall time each wait starts.
constexpr long kStartNanoseconds = 750'000'000;

// Sleeps until the wall clock next stands kStartNanoseconds into a second,
// at least a millisecond from now.
void sleepToStartOfWait() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec start{now.tv_sec, kStartNanoseconds};
    if (now.tv_nsec + 1'000'000 > kStartNanoseconds) {
        ++start.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &start, nullptr) == EINTR) {
    }
}

struct Samples {
    std::vector<double> waitMs;
    std::vector<double> lateUs;
    std::vector<double> cpuUs;
};

// Times one wait that ends at `deadline`; `wait` returns whether it found
// input, which a silent pinpad must not give.
template <typename Wait>
void sample(Samples& samples, Clock::SteadyTime deadline, Wait&& wait) {
    const double cpu0 = bench::processCpuSeconds();
    bool found = false;
    const double us = bench::microsecondsOf([&] { found = wait(); });
    const auto end = std::chrono::steady_clock::now();
    samples.cpuUs.push_back((bench::processCpuSeconds() - cpu0) * 1e6);
    if (found) {
        throw std::runtime_error("the silent pinpad sent something");
    }
    samples.waitMs.push_back(us / 1e3);
    samples.lateUs.push_back(std::chrono::duration<double, std::micro>(end - deadline).count());
}

struct Figures {
    double kitWaitMs = 0, bareWaitMs = 0;
    double kitLateUs = 0, bareLateUs = 0;
    double kitCpuUs = 0, bareCpuUs = 0;
    bool measured = false;
};
Figures figures;

void BM_SilentPinpadWaitBesideBarePoll(benchmark::State& state) {
    Samples kit;
    Samples bare;
    try {
        bench::PinpadBenchSetup setup;
        bench::BareLine line(setup.pinpad->devicePath());
        const auto clock = Clock::shared();
        auto kitWait = [&] {
            // The kit computes the same deadline inside the call.
            const auto deadline = DeviceReadLoop::waitDeadline(*clock, kWaitLimitMs);
            sample(kit, deadline, [&] { return setup.device->isAvailable(); });
        };
        auto bareWait = [&] {
            const auto deadline = DeviceReadLoop::waitDeadline(*clock, kWaitLimitMs);
            sample(bare, deadline, [&] { return line.waitForInput(deadline); });
        };
        bool kitFirst = true;
        for (auto _ : state) {
            sleepToStartOfWait();
            kitFirst ? kitWait() : bareWait();
            sleepToStartOfWait();
            kitFirst ? bareWait() : kitWait();
            kitFirst = !kitFirst;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    figures = {bench::median(kit.waitMs),
               bench::median(bare.waitMs),
               bench::median(kit.lateUs),
               bench::median(bare.lateUs),
               bench::median(kit.cpuUs),
               bench::median(bare.cpuUs),
               true};
    state.counters["kit_wait_ms"] = figures.kitWaitMs;
    state.counters["bare_wait_ms"] = figures.bareWaitMs;
}
BENCHMARK(BM_SilentPinpadWaitBesideBarePoll)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::runThenPrint(argc, argv, [] {
        if (!figures.measured) {
            return;
        }
        bench::printFigure("kit_wait_ms", figures.kitWaitMs, 7);
        bench::printFigure("bare_wait_ms", figures.bareWaitMs, 7);
        bench::printFigure("kit_late_us", figures.kitLateUs);
        bench::printFigure("bare_late_us", figures.bareLateUs);
        bench::printFigure("kit_cpu_us", figures.kitCpuUs);
        bench::printFigure("bare_cpu_us", figures.bareCpuUs);
        // Two waits of the same deadline: the ratio is near 1, and what the
        // kit adds shows only in its later digits (microseconds of 1.25 s).
        bench::printFigure("ratio", figures.kitWaitMs / figures.bareWaitMs, 6);
    });
}
