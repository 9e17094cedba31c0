#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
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

// One figure on a line of its own: "name: value".
inline void printFigure(const std::string& name, double value) {
    std::printf("%s: %.4g\n", name.c_str(), value);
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
