// CRC-16/XMODEM of one 2 KiB pinpad frame: the kit's CRC16 beside Boost.CRC's
// table-driven form of the same checksum, in one run.
#include <benchmark/benchmark.h>

#include <boost/crc.hpp>
#include <cstdint>
#include <random>
#include <vector>

#include "morvane/terminal/CRC16.h"

namespace {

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

int boostCrc(const std::vector<std::uint8_t>& data) {
    boost::crc_optimal<16, 0x1021, 0, 0, false, false> crc;
    crc.process_bytes(data.data(), data.size());
    return crc.checksum();
}

// Both sides must compute the same checksum, or the comparison means nothing.
bool sameResult(benchmark::State& state) {
    const int ours = morvane::CRC16{}.calculate(frame());
    const int theirs = boostCrc(frame());
    if (ours != theirs) {
        state.SkipWithError("CRC16 and Boost.CRC disagree on the frame");
        return false;
    }
    return true;
}

void BM_CRC16(benchmark::State& state) {
    if (!sameResult(state)) {
        return;
    }
    const morvane::CRC16 crc;
    const auto& data = frame();
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(crc.calculate(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data.size()));
}

void BM_BoostCrcOptimal(benchmark::State& state) {
    if (!sameResult(state)) {
        return;
    }
    const auto& data = frame();
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(boostCrc(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data.size()));
}

}  // namespace

BENCHMARK(BM_CRC16);
BENCHMARK(BM_BoostCrcOptimal);
