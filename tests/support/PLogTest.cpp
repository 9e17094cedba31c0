#include "morvane/support/PLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <latch>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "morvane/platform/runloop/Clock.h"
#include "morvane/support/PeluApi.h"

namespace morvane {
namespace {

// Lines received, kept apart from the interceptor so that a test can read
// them after dropping its own reference to it.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;

    void add(const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

class Recorder : public LogInterceptorProtocolo {
  public:
    explicit Recorder(std::shared_ptr<Lines> sink = std::make_shared<Lines>())
        : sink_(std::move(sink)) {}
    void dump(const std::string& log) override { sink_->add(log); }
    std::vector<std::string> lines() const { return sink_->all(); }

  private:
    std::shared_ptr<Lines> sink_;
};

// The frame ahead of the first part: tag, arrow, local date and one blank.
const std::regex kHead(R"(^PELU_LOG --> \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");

// What follows the frame's head, or a marker when the head is not there.
std::string afterHead(const std::string& line) {
    std::smatch match;
    if (!std::regex_search(line, match, kHead)) {
        return "<no frame head in: " + line + ">";
    }
    return match.suffix().str();
}

class PLogTest : public ::testing::Test {
  protected:
    void SetUp() override { PLog::setInterceptor(nullptr); }
    void TearDown() override { PLog::setInterceptor(nullptr); }
};

TEST_F(PLogTest, InfoLineFrame) {
    auto recorder = std::make_shared<Recorder>();
    PeluApi api(recorder);
    struct Case {
        const char* name;
        std::string message;
    };
    const Case cases[] = {
        {"plain", "abc"},
        {"empty", ""},
        {"line break kept", "first\nsecond\r\n"},
        {"format characters verbatim", "100% %s %n {}"},
        {"accented", "CONEX\xC3\x83O LIBERADA"},
    };
    for (const auto& c : cases) {
        PLog::info(c.message);
    }
    const auto lines = recorder->lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(afterHead(lines[i]),
                  ", LogType: 1, Message: " + cases[i].message + ", Number: -999999")
            << cases[i].name;
    }
}

// A clock that always reads one instant.
class FixedClock : public platform::Clock {
  public:
    explicit FixedClock(WallTime wall) : wall_(wall) {}
    WallTime wallNow() const override { return wall_; }
    SteadyTime steadyNow() const override { return SteadyTime{}; }
    bool waitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, SteadyTime,
                   const std::function<bool()>& pred) override {
        return pred();
    }
    int pollUntil(struct pollfd*, nfds_t, SteadyTime) override { return 0; }
    Subscription onAdvance(std::function<void()>) override { return nullptr; }

  private:
    WallTime wall_;
};

// Sets the process's time zone for one test (a POSIX zone text needs no
// zone database) and restores it afterwards.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

TEST_F(PLogTest, DateIsTheKitClockInLocalTime) {
    using namespace std::chrono;
    // 2026-01-01T12:00:00.750Z, read in a zone three hours behind UTC.
    const auto instant = sys_days{2026y / 1 / 1} + 12h + 750ms;
    platform::Clock::setShared(std::make_shared<FixedClock>(instant));
    const ScopedTimeZone zone("BRT3");
    auto recorder = std::make_shared<Recorder>();
    PeluApi api(recorder);
    PLog::info("abc");
    platform::Clock::setShared(nullptr);
    ASSERT_EQ(recorder->lines().size(), 1u);
    EXPECT_EQ(recorder->lines()[0],
              "PELU_LOG --> 2026-01-01 09:00:00 , LogType: 1, Message: abc, Number: -999999");
}

TEST_F(PLogTest, ErrorLineCarriesTheDescription) {
    auto recorder = std::make_shared<Recorder>();
    PeluApi api(recorder);
    const platform::Error error("NSURLErrorDomain", -1009, {{"NSLocalizedDescription", "offline"}});
    PLog::error("send failed", error);
    const auto lines = recorder->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(afterHead(lines[0]),
              ", LogType: 4, Message: send failed - " + error.description() + ", Number: -999999");
}

TEST_F(PLogTest, OptionalPartsInOrder) {
    auto recorder = std::make_shared<Recorder>();
    PeluApi api(recorder);
    PLog::log(12, 1, "m", -5, "x");
    PLog::log(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    PLog::log(7, std::nullopt, std::nullopt, 0, std::nullopt);
    const auto lines = recorder->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(afterHead(lines[0]), ", LogId: 12, LogType: 1, Message: m, Number: -5, TextExtra: x");
    EXPECT_EQ(afterHead(lines[1]), "");
    EXPECT_EQ(afterHead(lines[2]), ", LogId: 7, Number: 0");
}

TEST_F(PLogTest, LastRegistrationWins) {
    auto a = std::make_shared<Recorder>();
    auto b = std::make_shared<Recorder>();

    PLog::info("dropped: nothing registered");
    const PeluApi first(a);
    PLog::info("one");
    const PeluApi plain;
    EXPECT_EQ(plain.getLogInterceptorProtocolo(), nullptr);
    PLog::info("two");
    const PeluApi second(b);
    PLog::info("three");
    EXPECT_EQ(first.getLogInterceptorProtocolo(), a);  // the object's own, not the registration
    const PeluApi cleared(nullptr);
    PLog::info("dropped: cleared");

    ASSERT_EQ(a->lines().size(), 2u);
    EXPECT_EQ(afterHead(a->lines()[1]), ", LogType: 1, Message: two, Number: -999999");
    ASSERT_EQ(b->lines().size(), 1u);
    EXPECT_EQ(afterHead(b->lines()[0]), ", LogType: 1, Message: three, Number: -999999");
    EXPECT_EQ(PLog::interceptor(), nullptr);
}

// A host that does not log pays for no text: a text given as a callable is
// made only while an interceptor is registered, and then once per line.
TEST_F(PLogTest, AMadeTextIsMadeOnlyWhileAnInterceptorIsRegistered) {
    int made = 0;
    auto make = [&] {
        ++made;
        return std::string("made ") + std::to_string(made);
    };
    PLog::info(make);
    EXPECT_EQ(made, 0);
    EXPECT_FALSE(PLog::enabled());

    auto recorder = std::make_shared<Recorder>();
    {
        const PeluApi api(recorder);
        EXPECT_TRUE(PLog::enabled());
        PLog::info(make);
        PLog::info("plain");
    }
    EXPECT_EQ(made, 1);
    ASSERT_EQ(recorder->lines().size(), 2u);
    EXPECT_EQ(afterHead(recorder->lines()[0]), ", LogType: 1, Message: made 1, Number: -999999");
    EXPECT_EQ(afterHead(recorder->lines()[1]), ", LogType: 1, Message: plain, Number: -999999");

    const PeluApi cleared(nullptr);
    EXPECT_FALSE(PLog::enabled());
    PLog::info(make);
    EXPECT_EQ(made, 1);
}

TEST_F(PLogTest, RegistrationOutlivesTheRegisteringObject) {
    auto sink = std::make_shared<Lines>();
    std::weak_ptr<Recorder> watched;
    {
        auto recorder = std::make_shared<Recorder>(sink);
        watched = recorder;
        PeluApi api(recorder);
    }
    EXPECT_FALSE(watched.expired());
    PLog::info("still delivered");
    EXPECT_EQ(sink->all().size(), 1u);
}

// An interceptor that, on its first line, logs once more and then hands the
// registration to another interceptor: neither may deadlock, and the line in
// delivery still reaches the interceptor read when it was logged.
class Handover : public LogInterceptorProtocolo {
  public:
    explicit Handover(std::shared_ptr<LogInterceptorProtocolo> next) : next_(std::move(next)) {}
    void dump(const std::string& log) override {
        lines.add(log);
        if (calls_++ == 0) {
            PLog::info("nested");
            PeluApi replacement(next_);
        }
    }
    Lines lines;

  private:
    std::shared_ptr<LogInterceptorProtocolo> next_;
    int calls_ = 0;
};

TEST_F(PLogTest, InterceptorMayLogAndRegisterAnewFromInsideDump) {
    auto b = std::make_shared<Recorder>();
    auto a = std::make_shared<Handover>(b);
    PeluApi api(a);
    PLog::info("first");
    PLog::info("second");

    const auto aLines = a->lines.all();
    ASSERT_EQ(aLines.size(), 2u);
    EXPECT_EQ(afterHead(aLines[0]), ", LogType: 1, Message: first, Number: -999999");
    EXPECT_EQ(afterHead(aLines[1]), ", LogType: 1, Message: nested, Number: -999999");
    ASSERT_EQ(b->lines().size(), 1u);
    EXPECT_EQ(afterHead(b->lines()[0]), ", LogType: 1, Message: second, Number: -999999");
}

// An interceptor whose destructor logs: replacing its last reference must not
// deadlock on the registration.
class LogsWhenDestroyed : public LogInterceptorProtocolo {
  public:
    void dump(const std::string&) override {}
    ~LogsWhenDestroyed() override { PLog::info("interceptor released"); }
};

TEST_F(PLogTest, ReplacedInterceptorIsReleasedOutsideTheRegistration) {
    auto recorder = std::make_shared<Recorder>();
    PLog::setInterceptor(std::make_shared<LogsWhenDestroyed>());
    PLog::setInterceptor(recorder);
    // The old interceptor was released after the swap, so its line reached
    // the new one.
    ASSERT_EQ(recorder->lines().size(), 1u);
    EXPECT_EQ(afterHead(recorder->lines()[0]),
              ", LogType: 1, Message: interceptor released, Number: -999999");
}

TEST_F(PLogTest, LinesFromManyThreadsWhileRegistrationsChange) {
    auto a = std::make_shared<Recorder>();
    auto b = std::make_shared<Recorder>();
    PLog::setInterceptor(a);
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::latch go(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&go, t] {
            go.wait();
            for (int i = 0; i < kLines; ++i) {
                PLog::info("thread " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    go.count_down();
    for (int i = 0; i < 100; ++i) {
        PLog::setInterceptor(i % 2 == 0 ? std::shared_ptr<LogInterceptorProtocolo>(b) : a);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Always one of the two registered: every line reaches exactly one.
    EXPECT_EQ(a->lines().size() + b->lines().size(), std::size_t{kThreads * kLines});
}

}  // namespace
}  // namespace morvane
