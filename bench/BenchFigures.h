#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace morvane::bench {

// The middle of `values` (the mean of the two middle ones for an even
// count); 0 when empty. The machine may be loaded: a median shrugs off the
// samples that a neighbour slowed down.
inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1) {
        return *middle;
    }
    const double upper = *middle;
    const double lower = *std::max_element(values.begin(), middle);
    return (lower + upper) / 2;
}

// The geometric mean of `values`, all above 0 (the mean of ratios, which a
// single large one does not dominate); 0 when empty.
inline double geometricMean(const std::vector<double>& values) {
    if (values.empty()) {
        return 0;
    }
    double logSum = 0;
    for (const double value : values) {
        logSum += std::log(value);
    }
    return std::exp(logSum / static_cast<double>(values.size()));
}

// The wall time of one call of `step`, in microseconds, on the steady clock.
template <typename Step>
double microsecondsOf(Step&& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

// The CPU time that the process (all of its threads, user and system) has
// used so far, in seconds.
inline double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One figure on a line of its own: "name: value", to four significant
// digits or to `digits`.
inline void printFigure(const std::string& name, double value, int digits = 4) {
    std::printf("%s: %.*g\n", name.c_str(), digits, value);
    std::fflush(stdout);
}

// The program's main: runs the benchmarks that the command line selects,
// then `figures`, so that the program's own figures come after Google
// Benchmark's table and its "ratio" line is the last line of the output.
inline int runThenPrint(int argc, char** argv, const std::function<void()>& figures) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);
    figures();
    return 0;
}

}  // namespace morvane::bench
