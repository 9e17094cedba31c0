// CRC-16/XMODEM of one pinpad frame: the kit's CRC16 beside Boost.CRC's
// table-driven form of the same checksum (the baseline) and a plain
// 256-entry table (one lookup per byte, for reference), at 12, 64 and 256
// bytes (the pinpad's frames run from about 10 to 300 bytes) and at 2048.
//
// One benchmark per size. Each iteration times one block of calls of each
// of the three on the same bytes (a block of some 32 KiB of input in all, so
// that the clock's own cost vanishes even at 12 bytes), the three in turn
// and the first of them rotating, so that the machine's load falls on all
// three alike. A sample is a block's time per call.
//
// Reported after Google Benchmark's table, per size N, the medians of the
// samples in nanoseconds per frame (kit_ns_N, boost_ns_N, table_ns_N) and
// ratio_N = kit_ns_N / boost_ns_N; and, as the last line of the output,
//   ratio: the geometric mean of ratio_12, ratio_64, ratio_256, ratio_2048
// (each size counts alike, whatever its time per frame).
#include <boost/crc.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "morvane/terminal/CRC16.h"

namespace {

namespace bench = morvane::bench;
using Clock = std::chrono::steady_clock;
using Frame = std::span<const std::uint8_t>;

const std::vector<std::int64_t> kSizes = {12, 64, 256, 2048};

// Bytes of the largest frame; a smaller one is its beginning.
Frame frame(std::size_t size) {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(2048);
        std::mt19937 random(20260101);
        for (auto& byte : b) {
            byte = static_cast<std::uint8_t>(random());
        }
        return b;
    }();
    return Frame(bytes).first(size);
}

int kitCrc(Frame data) {
    return morvane::CRC16{}.calculate(data);
}

int boostCrc(Frame data) {
    boost::crc_optimal<16, 0x1021, 0, 0, false, false> crc;
    crc.process_bytes(data.data(), data.size());
    return crc.checksum();
}

// The textbook form: one table of 256 entries, one lookup per byte.
int tableCrc(Frame data) {
    static const auto table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 0x8000u) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021u)
                                      : static_cast<std::uint16_t>(crc << 1);
            }
            t[i] = crc;
        }
        return t;
    }();
    std::uint16_t crc = 0;
    for (const std::uint8_t byte : data) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ table[((crc >> 8) ^ byte) & 0xFFu]);
    }
    return crc;
}

using Crc = int (*)(Frame);
constexpr std::array<Crc, 3> kCrcs = {kitCrc, boostCrc, tableCrc};

// Nanoseconds per call over one block of `calls` calls.
double blockNanoseconds(Crc crc, Frame data, int calls) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        // The bytes may have changed for all the compiler knows: every call
        // computes anew.
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(crc(data));
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

struct Figures {
    double kit = 0;
    double boost = 0;
    double table = 0;
};
// By frame size.
std::map<std::int64_t, Figures> figures;

void BM_CRC16BesideBoost(benchmark::State& state) {
    const auto data = frame(static_cast<std::size_t>(state.range(0)));
    // All three must compute the same checksum, or the comparison means
    // nothing.
    if (kitCrc(data) != boostCrc(data) || kitCrc(data) != tableCrc(data)) {
        state.SkipWithError("CRC16, Boost.CRC and the plain table disagree on the frame");
        return;
    }
    const int calls = std::max(16, static_cast<int>(32768 / data.size()));
    std::array<std::vector<double>, 3> samples;
    std::size_t first = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < kCrcs.size(); ++k) {
            const std::size_t which = (first + k) % kCrcs.size();
            samples[which].push_back(blockNanoseconds(kCrcs[which], data, calls));
        }
        first = (first + 1) % kCrcs.size();
    }
    // Google Benchmark may call this more than once per size while it picks
    // the iteration count: the figures are those of its last (longest) run.
    auto& f = figures[state.range(0)];
    f = {bench::median(samples[0]), bench::median(samples[1]), bench::median(samples[2])};
    state.counters["kit_ns"] = f.kit;
    state.counters["boost_ns"] = f.boost;
    state.counters["table_ns"] = f.table;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * calls *
                            static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_CRC16BesideBoost)->ArgsProduct({kSizes})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::runThenPrint(argc, argv, [] {
        // The overall ratio needs every size.
        for (const auto size : kSizes) {
            if (!figures.contains(size)) {
                return;
            }
        }
        std::vector<double> ratios;
        for (const auto size : kSizes) {
            const auto& f = figures.at(size);
            const std::string n = std::to_string(size);
            bench::printFigure("kit_ns_" + n, f.kit);
            bench::printFigure("boost_ns_" + n, f.boost);
            bench::printFigure("table_ns_" + n, f.table);
            ratios.push_back(f.kit / f.boost);
            bench::printFigure("ratio_" + n, ratios.back());
        }
        bench::printFigure("ratio", bench::geometricMean(ratios));
    });
}
