#include "FuzzSupport.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "morvane/support/LogInterceptorProtocolo.h"
#include "morvane/support/PLog.h"
#include "platform/TempDirectory.h"

namespace morvane::fuzz {

namespace {

// Receives every formatted line, so that building them is fuzzed too, and
// keeps none.
class DroppingLog : public LogInterceptorProtocolo {
  public:
    void dump(const std::string& line) override { lastSize_ = line.size(); }

  private:
    std::size_t lastSize_ = 0;
};

}  // namespace

void quietKit() {
    static const bool done = [] {
        PLog::setInterceptor(std::make_shared<DroppingLog>());
        // The kit writes its system log lines at LOG_INFO: thousands of runs
        // a second must not reach the machine's journal.
        ::setlogmask(LOG_UPTO(LOG_ERR));
        return true;
    }();
    (void)done;
}

const std::string& scratchDirectory() {
    static const testing::TempDirectory directory;
    return directory.path();
}

void writeInput(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    expect(out.good(), "the input file could not be written");
}

void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

}  // namespace morvane::fuzz
