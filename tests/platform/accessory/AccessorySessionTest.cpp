/*
 * Tests the process-wide accessory registry and the sessions that open byte streams on a
 * registered accessory. The first fixture registers accessories and watches the notifications that
 * observers receive. The second joins a session to the test through a socket pair or a
 * pseudo-terminal, with the test acting as the device on the far end. A fake clock drives the
 * deadlines of waits, and stream events are collected by running the current thread's run loop.
 * Since registry and clock are shared by the whole process, each fixture undoes its changes in
 * TearDown.
 */
#include "morvane/platform/accessory/AccessorySession.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/platform/runloop/RunLoop.h"

namespace morvane::platform {
namespace {

using namespace std::chrono_literals;
using morvane::Bytes;
using ::testing::ElementsAre;

// A session opens only for a protocol that the accessory declares, so both fixtures put this one
// in their configurations.
constexpr const char* kProtocol = "com.acme.pinpad";

class AccessoryManagerTest : public ::testing::Test {
  protected:
    // The registry outlives the test, and a leftover accessory would upset the exact lists and
    // counts that later tests expect. Unregistering one that a test already removed does nothing.
    void TearDown() override {
        for (const auto& a : registered) {
            AccessoryManager::shared().unregisterAccessory(a);
        }
    }
    // Observers are told inside registerAccessory(), before the result is stored. If an observer
    // plugs "2" while "1" is being registered, "2" enters `registered` first, and each call still
    // returns its own accessory.
    std::shared_ptr<Accessory> plug(const std::string& serial) {
        Accessory::Configuration c;
        c.manufacturer = "ACME";
        c.serialNumber = serial;
        c.protocolStrings = {kProtocol};
        c.streamPath = "/dev/null";
        registered.push_back(AccessoryManager::shared().registerAccessory(c));
        return registered.back();
    }
    std::vector<std::shared_ptr<Accessory>> registered;
};

TEST_F(AccessoryManagerTest, TellsObserversOnThePostingThreadInOrder) {
    // Copies what matters at the moment of the callback, the thread included, so it can be checked
    // afterwards.
    struct Seen {
        AccessoryManager::Event event;
        std::string serial;
        std::thread::id thread;
    };
    std::vector<Seen> seen;
    // The observer stays subscribed as long as this token lives. The token is declared after
    // `seen`, which the callback writes to, and so goes first.
    auto token = AccessoryManager::shared().addObserver(
        [&](AccessoryManager::Event e, const std::shared_ptr<Accessory>& a) {
            seen.push_back({e, a->serialNumber(), std::this_thread::get_id()});
        });
    const auto one = plug("1");
    const auto two = plug("2");
    EXPECT_THAT(AccessoryManager::shared().connectedAccessories(), ElementsAre(one, two));
    EXPECT_NE(one->connectionID(), two->connectionID());

    AccessoryManager::shared().unregisterAccessory(one);
    AccessoryManager::shared().unregisterAccessory(one);  // no longer listed: nothing
    EXPECT_THAT(AccessoryManager::shared().connectedAccessories(), ElementsAre(two));
    // Three events for four calls: two connects and one disconnect. No run loop is run in between,
    // so the notifications must happen within the calls themselves.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].event, AccessoryManager::Event::Connected);
    EXPECT_EQ(seen[1].serial, "2");
    EXPECT_EQ(seen[2].event, AccessoryManager::Event::Disconnected);
    EXPECT_EQ(seen[2].serial, "1");
    EXPECT_EQ(seen[2].thread, std::this_thread::get_id());

    // Dropping the token ends the subscription, so plugging "3" leaves the count at three.
    token.reset();
    plug("3");
    EXPECT_EQ(seen.size(), 3u);
}

// Registering from a callback re-enters the manager, which works only if it holds no plain lock
// while it calls observers.
TEST_F(AccessoryManagerTest, AnObserverMayRegisterFromItsCallback) {
    bool nested = false;
    auto token = AccessoryManager::shared().addObserver(
        [&](AccessoryManager::Event e, const std::shared_ptr<Accessory>& a) {
            // The serial check keeps the nested registration of "2" from setting off another one.
            if (e == AccessoryManager::Event::Connected && a->serialNumber() == "1") {
                plug("2");
                nested = true;
            }
        });
    plug("1");
    EXPECT_TRUE(nested);
    EXPECT_EQ(AccessoryManager::shared().connectedAccessories().size(), 2u);
}

// What an observer holds may call the manager as it is destroyed with the
// observer's token: the manager lets go of its lock first.
TEST_F(AccessoryManagerTest, WhatAnObserverHeldMayCallTheManagerAsItGoes) {
    struct CallsBackOnDestruction {
        // Points to a variable outside the inner scope, so the count can still be read after this
        // object is gone. It must be set before the destructor writes through it.
        std::size_t* seen;
        ~CallsBackOnDestruction() {
            *seen = AccessoryManager::shared().connectedAccessories().size();
        }
    };
    // A value the registry cannot give here, which shows whether the destructor has run yet.
    std::size_t seen = 99;
    plug("1");
    {
        auto held = std::make_shared<CallsBackOnDestruction>();
        held->seen = &seen;
        // The lambda's copy of `held` ties the object's life to the observer. When the token goes
        // at the end of the block, the object's destructor calls the manager from within the
        // removal.
        auto token = AccessoryManager::shared().addObserver(
            [held](AccessoryManager::Event, const std::shared_ptr<Accessory>&) {});
        held.reset();  // the observer holds the last reference
        EXPECT_EQ(seen, 99u);
    }
    // One is the accessory plugged above: the destructor ran and got its answer instead of
    // blocking on the manager's lock.
    EXPECT_EQ(seen, 1u);
}

// A socket pair: the session works on one end, the test plays the pinpad on
// the other.
class AccessorySessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Code that asks for the shared clock now gets this one, which stands still until a test
        // advances it.
        Clock::setShared(clock);
    }
    // The session goes first, while its descriptor is still open. The test closes both ends
    // itself, because a session leaves the descriptor it was handed open.
    void TearDown() override {
        session.reset();
        for (const auto& a : registered) {
            AccessoryManager::shared().unregisterAccessory(a);
        }
        for (const int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        Clock::setShared(nullptr);
    }
    std::shared_ptr<Accessory> plug(Accessory::Configuration c) {
        registered.push_back(AccessoryManager::shared().registerAccessory(std::move(c)));
        return registered.back();
    }
    // The base configuration. Tests that want a path instead set streamDescriptor back to -1 on
    // their copy.
    Accessory::Configuration onSocket() const {
        Accessory::Configuration c;
        c.manufacturer = "ACME";
        c.serialNumber = "123";
        c.protocolStrings = {kProtocol};
        c.streamDescriptor = fds[1];
        return c;
    }
    // Events are appended to `events` when the run loop of the opening thread runs, so tests have
    // to run that loop before they count.
    void open() {
        session = AccessorySession::open(plug(onSocket()), kProtocol,
                                         [this](StreamEvent e) { events.push_back(e); });
        ASSERT_NE(session, nullptr);
    }
    void pinpadSends(const Bytes& bytes) {
        ASSERT_EQ(::write(fds[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    long count(StreamEvent e) const { return std::count(events.begin(), events.end(), e); }
    // A new pseudo-terminal: its master, and in `path` its terminal side
    // (empty when it could not be made).
    static int openPseudoTerminal(std::string& path) {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        path.clear();
        // The terminal side can be opened only after grantpt and unlockpt have succeeded, so the
        // name is asked for last.
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
            ptsname_r(master, name, sizeof name) == 0) {
            path = name;
        }
        // Returned even when a step failed, so callers check `path`. The caller closes the master,
        // and keeps it open as long as the terminal side is in use.
        return master;
    }

    // fds[0] is the pinpad's end and fds[1] the session's. A test that closes one sets it to -1 so
    // that TearDown does not close it again.
    int fds[2] = {-1, -1};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::vector<std::shared_ptr<Accessory>> registered;
    std::shared_ptr<AccessorySession> session;
    std::vector<StreamEvent> events;
};

TEST_F(AccessorySessionTest, OpensOnlyWhatTheHostConfigured) {
    auto undeclared = onSocket();
    // With the descriptor taken away and no path set, there is nothing to open.
    auto noPath = onSocket();
    noPath.streamDescriptor = -1;
    auto missing = onSocket();
    missing.streamDescriptor = -1;
    missing.streamPath = "/nonexistent/pinpad";
    auto badBaud = onSocket();
    badBaud.streamDescriptor = -1;
    std::string name;
    const int master = openPseudoTerminal(name);
    ASSERT_FALSE(name.empty());
    // A real terminal, so that the baud rate is the one thing wrong: termios has no speed constant
    // for 12345.
    badBaud.streamPath = name;
    badBaud.baudRate = 12345;

    EXPECT_EQ(AccessorySession::open(plug(undeclared), "com.acme.other", {}), nullptr);
    EXPECT_EQ(AccessorySession::open(plug(undeclared), "", {}), nullptr);
    EXPECT_EQ(AccessorySession::open(plug(noPath), kProtocol, {}), nullptr);
    EXPECT_EQ(AccessorySession::open(plug(missing), kProtocol, {}), nullptr);
    EXPECT_EQ(AccessorySession::open(plug(badBaud), kProtocol, {}), nullptr);
    EXPECT_EQ(AccessorySession::open(nullptr, kProtocol, {}), nullptr);
    // Its configuration is as good as the one open() uses; what it lacks is a place in the
    // registry.
    const auto gone = plug(onSocket());
    AccessoryManager::shared().unregisterAccessory(gone);
    EXPECT_EQ(AccessorySession::open(gone, kProtocol, {}), nullptr);
    ::close(master);
}

TEST_F(AccessorySessionTest, SetsATerminalToRaw8N1AtItsBaudRate) {
    // The first pair also pins the default rate to 19200. The second shows that a configured rate
    // is applied.
    for (const auto& [baud, speed] :
         {std::pair{Accessory::DEFAULT_BAUD_RATE, B19200}, std::pair{115200, B115200}}) {
        std::string name;
        const int master = openPseudoTerminal(name);
        ASSERT_FALSE(name.empty());
        auto c = onSocket();
        c.streamDescriptor = -1;
        c.streamPath = name;
        c.baudRate = baud;
        auto s = AccessorySession::open(plug(c), kProtocol, {});
        ASSERT_NE(s, nullptr);
        // Terminal settings belong to the device and not to one descriptor, so a second descriptor
        // can read what the session set.
        const int probe = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        ASSERT_EQ(tcgetattr(probe, &tio), 0);
        // Line buffering, echo and signal characters must all be off, or input would be held until
        // a newline, sent back or turned into signals.
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
        EXPECT_EQ(cfgetospeed(&tio), speed);
        // Bytes pass unchanged in both directions.
        const Bytes out{0x0D, 0x0A, 0x11, 0x13, 0x7F, 0x16};
        // Output processing, were it on, would change some of these bytes: a terminal commonly
        // sends 0x0A as 0x0D 0x0A, and more than six would arrive.
        EXPECT_EQ(s->outputStream().write(out.data(), out.size()), 6);
        Bytes got(6);
        pollfd p{master, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        EXPECT_EQ(::read(master, got.data(), got.size()), 6);
        EXPECT_EQ(got, out);
        ::close(probe);
        s.reset();
        ::close(master);
    }
}

TEST_F(AccessorySessionTest, LeavesTheFlagsOfTheHostsDescriptorAlone) {
    // A terminal that the host opened itself, blocking and raw.
    std::string name;
    const int master = openPseudoTerminal(name);
    ASSERT_FALSE(name.empty());
    const int terminal = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(terminal, &tio), 0);
    // Without raw mode the terminal would hold the single byte written below until a newline came,
    // and the wait for it would not end.
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &tio), 0);

    struct Case {
        const char* what;
        int host;  // the descriptor the host hands over
        int peer;  // the pinpad's side
    };
    for (const auto& c :
         {Case{"socket pair", fds[1], fds[0]}, Case{"terminal", terminal, master}}) {
        SCOPED_TRACE(c.what);
        // Status flags such as O_NONBLOCK belong to the open file description, which duplicates of
        // a descriptor share. Setting the flag even on a duplicate would thus show up here.
        const int flags = fcntl(c.host, F_GETFL);
        auto config = onSocket();
        config.streamDescriptor = c.host;
        auto s = AccessorySession::open(plug(config), kProtocol, {});
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(fcntl(c.host, F_GETFL), flags);
        // The session's reads and writes still never block.
        std::uint8_t byte = 0;
        // The descriptor itself is blocking, so a plain read on it would hang here. The stream has
        // to return 0 instead.
        EXPECT_EQ(s->inputStream().read(&byte, 1), 0);
        ASSERT_EQ(::write(c.peer, "\x07", 1), 1);
        // The hour is on the fake clock, which nobody advances, so it is the byte's arrival that
        // ends the wait.
        EXPECT_TRUE(s->inputStream().waitForBytes(*clock, clock->steadyNow() + 1h));
        EXPECT_EQ(s->inputStream().read(&byte, 1), 1);
        EXPECT_EQ(byte, 7);
        byte = 9;
        EXPECT_EQ(s->outputStream().write(&byte, 1), 1);
        pollfd p{c.peer, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        EXPECT_EQ(::read(c.peer, &byte, 1), 1);
        EXPECT_EQ(byte, 9);
        s->close();
        s.reset();
        // Also shows that the descriptor outlived the session: on a closed one fcntl would return
        // -1.
        EXPECT_EQ(fcntl(c.host, F_GETFL), flags);
    }
    ::close(terminal);
    ::close(master);
}

TEST_F(AccessorySessionTest, ReadsReturnAtOnceWithWhatWaits) {
    open();
    auto& in = session->inputStream();
    std::uint8_t buffer[8];
    EXPECT_FALSE(in.hasBytesAvailable());
    // Nothing waiting gives 0 and not an error; -1 is what a write returns after the session is
    // closed.
    EXPECT_EQ(in.read(buffer, sizeof buffer), 0);
    pinpadSends({1, 2, 3});
    EXPECT_TRUE(in.waitForBytes(*clock, clock->steadyNow() + 1h));
    EXPECT_TRUE(in.hasBytesAvailable());
    EXPECT_EQ(in.read(buffer, 1), 1);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_TRUE(in.hasBytesAvailable());
    // Asks for eight bytes and gets the two that are left. They go to the start of the buffer, so
    // the 3 lands at index 1.
    EXPECT_EQ(in.read(buffer, sizeof buffer), 2);
    EXPECT_EQ(buffer[1], 3);
    EXPECT_FALSE(in.hasBytesAvailable());
}

TEST_F(AccessorySessionTest, AWaitEndsAtItsDeadlineOrWhenTheSessionCloses) {
    open();
    auto& in = session->inputStream();
    bool result = true;
    // A fixed point in time, taken before the thread starts. Whether the clock is advanced before
    // or during the wait, the deadline is reached.
    const auto deadline = clock->steadyNow() + 2s;
    std::thread waiter([&] { result = in.waitForBytes(*clock, deadline); });
    clock->advance(2s);
    waiter.join();
    EXPECT_FALSE(result);

    // A clock that never moves: only the close ends this wait.
    result = true;
    std::thread closed([&] { result = in.waitForBytes(*clock, clock->steadyNow() + 1h); });
    // The close may come before the other thread has begun to wait, and the wait must return false
    // in that case too.
    session->close();
    closed.join();
    EXPECT_FALSE(result);
    // The stream reference stays usable because close() ends the session without destroying it.
    // Reads then give 0, writes -1.
    EXPECT_FALSE(in.hasBytesAvailable());
    std::uint8_t b;
    EXPECT_EQ(in.read(&b, 1), 0);
    EXPECT_EQ(session->outputStream().write(&b, 1), -1);
}

TEST_F(AccessorySessionTest, TheEndIsNoBytesAndOneEventOnTheOpeningLoop) {
    open();
    pinpadSends({7});
    ::close(fds[0]);
    fds[0] = -1;
    auto& in = session->inputStream();
    // What came before the end can still be read.
    std::uint8_t b = 0;
    EXPECT_TRUE(in.hasBytesAvailable());
    EXPECT_EQ(in.read(&b, 1), 1);
    EXPECT_FALSE(in.hasBytesAvailable());
    EXPECT_EQ(in.read(&b, 1), 0);
    EXPECT_TRUE(in.atEnd());
    // After the end a wait finds no bytes (and does not wait for any).
    const auto deadline = clock->steadyNow() + 5s;
    // Moves the fake clock to the deadline, so the wait below can end by time as well; the clock
    // would not get there by itself.
    std::thread advancer([this] { clock->advance(5s); });
    EXPECT_FALSE(in.waitForBytes(*clock, deadline));
    advancer.join();
    auto& loop = RunLoop::current();
    EXPECT_TRUE(loop.runUntil([&] { return count(StreamEvent::EndEncountered) == 1; }, 5s));
    // Two further rounds of the loop give a repeated end event the chance to show itself.
    loop.runDue();
    loop.runDue();
    EXPECT_EQ(count(StreamEvent::EndEncountered), 1);
}

TEST_F(AccessorySessionTest, BytesAreReportedOncePerRead) {
    open();
    auto& loop = RunLoop::current();
    pinpadSends({1, 2, 3});
    EXPECT_TRUE(loop.runUntil([&] { return count(StreamEvent::HasBytesAvailable) == 1; }, 5s));
    // Level-triggered underneath, but nobody read: no further event.
    loop.runDue();
    loop.runDue();
    EXPECT_EQ(count(StreamEvent::HasBytesAvailable), 1);
    std::uint8_t b;
    // Reads one byte of three. The two that remain are enough for a second event, though the
    // pinpad sent nothing new: a read re-arms the report, not an arrival.
    session->inputStream().read(&b, 1);
    EXPECT_TRUE(loop.runUntil([&] { return count(StreamEvent::HasBytesAvailable) == 2; }, 5s));
}

TEST_F(AccessorySessionTest, AWriteTakesWhatFitsAndSpaceIsReportedLater) {
    open();
    auto& loop = RunLoop::current();
    // Space is reported once after opening.
    EXPECT_TRUE(loop.runUntil([&] { return count(StreamEvent::HasSpaceAvailable) == 1; }, 5s));
    auto& out = session->outputStream();
    // 4 << 20 is 4194304 bytes, meant to exceed what the socket buffers, so the first write is cut
    // short and its result falls strictly between 0 and the full size.
    const Bytes big(4 << 20, 0x41);
    const long first = out.write(big.data(), big.size());
    EXPECT_GT(first, 0);
    EXPECT_LT(first, static_cast<long>(big.size()));
    // A full buffer gives 0, which a caller must read as "try later" and not as a failure.
    EXPECT_EQ(out.write(big.data(), big.size()), 0);
    EXPECT_FALSE(out.hasSpaceAvailable());
    // While the buffer stays full no new space event may come; the one counted is from the
    // opening.
    loop.runDue();
    EXPECT_EQ(count(StreamEvent::HasSpaceAvailable), 1);

    std::vector<std::uint8_t> sink(1 << 16);
    long drained = 0;
    // Takes out exactly what the first write put in. The second write added nothing, so a further
    // read would block.
    while (drained < first) {
        const ssize_t n = ::read(fds[0], sink.data(), sink.size());
        ASSERT_GT(n, 0);
        drained += n;
    }
    // Once the pinpad's end has been drained, the second space event arrives and writing is
    // possible again.
    EXPECT_TRUE(loop.runUntil([&] { return count(StreamEvent::HasSpaceAvailable) == 2; }, 5s));
    EXPECT_TRUE(out.hasSpaceAvailable());
}

}  // namespace
}  // namespace morvane::platform
