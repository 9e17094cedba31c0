/*
 * Exercises the static command-retry message of PeluTerminalPayment, an optional byte string that
 * threads share. One test reads a stored message through both getters and counts the resulting log
 * lines; the other writes and reads concurrently. Both finish by storing nullopt, so no message
 * carries over to a later test.
 */
#include "morvane/api/PeluTerminalPayment.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvane/support/PLog.h"

namespace morvane {
namespace {

class Lines : public LogInterceptorProtocolo {
  public:
    void dump(const std::string& log) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(log);
    }
    // Returns a copy taken under the lock, so dump may keep appending meanwhile.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(PeluTerminalPaymentCommandRetry, HoldsTheLastMessageForEveryReader) {
    const auto lines = std::make_shared<Lines>();
    PLog::setInterceptor(lines);
    PeluTerminalPayment::setCommandRetry(
        toBytes("CHR001\x11"
                "0)"));
    EXPECT_EQ(PeluTerminalPayment::getCommandRetry(), toBytes("CHR001\x11"
                                                              "0)"));
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), toBytes("CHR001\x11"
                                                           "0)"));
    // One line for three calls: setting the message and one of the two getters must stay silent.
    ASSERT_EQ(lines->lines().size(), 1u);
    EXPECT_NE(lines->lines()[0].find("Message: Get Command Retry,"), std::string::npos);

    // An empty message still counts as a value, distinct from nullopt.
    PeluTerminalPayment::setCommandRetry(Bytes{});
    EXPECT_EQ(PeluTerminalPayment::commandRetry(), Bytes{});
    PeluTerminalPayment::setCommandRetry(std::nullopt);
    EXPECT_FALSE(PeluTerminalPayment::commandRetry().has_value());
    PLog::setInterceptor(nullptr);
}

TEST(PeluTerminalPaymentCommandRetry, WritersAndReadersOnSeveralThreads) {
    // Different lengths and letters, so a partly overwritten message equals neither.
    const Bytes a(300, 'a');
    const Bytes b(500, 'b');
    std::vector<std::thread> threads;
    // Threads 0 and 2 write, 1 and 3 read.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 500; ++k) {
                if (t % 2 == 0) {
                    PeluTerminalPayment::setCommandRetry(k % 2 ? a : b);
                } else {
                    const auto seen = PeluTerminalPayment::commandRetry();
                    // Never a torn mixture of two messages.
                    EXPECT_TRUE(!seen || *seen == a || *seen == b);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    PeluTerminalPayment::setCommandRetry(std::nullopt);
}

}  // namespace
}  // namespace morvane
