// One synchronous command exchange over a pseudo-terminal with the simulated
// pinpad: the kit's sendACommand (stale input cleared, frame out, ACK and
// answer frame in, CRC checked, answer mapped), beside a bare write and read
// of the same bytes over the same pseudo-terminal and the same pinpad. The
// third benchmark runs both in turn and reports the ratio kit / bare.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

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
class BareLine {
  public:
    explicit BareLine(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)),
          frame_(PinpadSimulator::frame(kCommand)),
          expected_(1 + PinpadSimulator::frame(kAnswer).size()) {
        if (fd_ < 0) {
            throw std::runtime_error("cannot open the terminal");
        }
    }
    ~BareLine() { ::close(fd_); }
    void exchange() {
        if (::write(fd_, frame_.data(), frame_.size()) != static_cast<ssize_t>(frame_.size())) {
            throw std::runtime_error("bare write failed");
        }
        std::size_t got = 0;
        std::uint8_t buffer[256];
        while (got < expected_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) {
                throw std::runtime_error("bare read timed out");
            }
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            }
        }
    }

  private:
    int fd_;
    Bytes frame_;
    std::size_t expected_;
};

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
    BareLine line(setup().pinpad->devicePath());
    for (auto _ : state) {
        line.exchange();
    }
}
BENCHMARK(BM_BareWriteRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_KitOverBareRatio(benchmark::State& state) {
    BareLine line(setup().pinpad->devicePath());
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
