// CRC-16/XMODEM of one 2 KiB pinpad frame: the kit's CRC16 against
// Boost.CRC's table-driven form of the same checksum and against a plain
// 256-entry table (one lookup per byte), interleaved in one run so that the
// machine's load falls on all three alike.
//
// Reported: each one's time per frame (ns, medians over blocks of calls),
// then the kit's time over the plain table's on a line of its own and, as
// the last line of the output,
//   ratio: kit_ns / boost_ns
#include <boost/crc.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "BenchFigures.h"
#include "morvane/terminal/CRC16.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::uint8_t>& frame() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(2048);
        std::mt19937 random(20260101);
        for (auto& byte : b) {
            byte = static_cast<std::uint8_t>(random());
        }
        return b;
    }();
    return bytes;
}

int kitCrc(const std::vector<std::uint8_t>& data) {
    return morvane::CRC16{}.calculate(data);
}

int boostCrc(const std::vector<std::uint8_t>& data) {
    boost::crc_optimal<16, 0x1021, 0, 0, false, false> crc;
    crc.process_bytes(data.data(), data.size());
    return crc.checksum();
}

// The textbook form: one table of 256 entries, one lookup per byte.
int tableCrc(const std::vector<std::uint8_t>& data) {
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

// Calls per timed block: long enough that the clock's own cost vanishes.
constexpr int kBlock = 64;

template <typename Crc>
double blockNanoseconds(Crc crc) {
    const auto& data = frame();
    const auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(crc(data));
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBlock;
}

struct Figures {
    double kit = 0;
    double boost = 0;
    double table = 0;
    bool measured = false;
};
Figures figures;

void BM_CRC16BesideBoostAndTable(benchmark::State& state) {
    const auto& data = frame();
    // All three must compute the same checksum, or the comparison means
    // nothing.
    if (kitCrc(data) != boostCrc(data) || kitCrc(data) != tableCrc(data)) {
        state.SkipWithError("CRC16, Boost.CRC and the plain table disagree on the frame");
        return;
    }
    std::vector<double> kit, boost, table;
    for (auto _ : state) {
        kit.push_back(blockNanoseconds(kitCrc));
        boost.push_back(blockNanoseconds(boostCrc));
        table.push_back(blockNanoseconds(tableCrc));
    }
    figures = {morvane::bench::median(kit), morvane::bench::median(boost),
               morvane::bench::median(table), true};
    state.counters["kit_ns"] = figures.kit;
    state.counters["boost_ns"] = figures.boost;
    state.counters["table_ns"] = figures.table;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * kBlock *
                            static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_CRC16BesideBoostAndTable)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    namespace bench = morvane::bench;
    return bench::runThenPrint(argc, argv, [] {
        if (!figures.measured) {
            return;
        }
        bench::printFigure("kit_ns", figures.kit);
        bench::printFigure("boost_ns", figures.boost);
        bench::printFigure("table_ns", figures.table);
        bench::printFigure("kit_over_table", figures.kit / figures.table);
        bench::printFigure("ratio", figures.kit / figures.boost);
    });
}
