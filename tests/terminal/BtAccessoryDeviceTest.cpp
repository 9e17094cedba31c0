/*
 * Drives BtAccessoryDevice against a simulated pinpad, from naming and set-up through opening,
 * framed reads, writes and clearing to closing. The device works through the shared
 * EADSessionController: setup hands it an accessory and a protocol string, open has it make the
 * session, and input and output use whatever session it holds at that moment. Hence the order
 * setup, open, then reading or writing, and hence one object can affect another's session. Waits
 * run on a fake clock that the tests read before and after, which allows exact checks of how long
 * a silent wait lasts.
 */
#include "morvane/terminal/BtAccessoryDevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PinpadTestSupport.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/terminal/BtAccessoryDeviceFinder.h"
#include "morvane/terminal/EADSessionController.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::AccessoryPinpadTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Steps the wall clock by `step` at the first poll of a wait, as a time
// correction may while the kit waits; steady time is left alone.
class SteppingClock : public tools::PinpadFakeClock {
  public:
    SteppingClock(tools::PinpadSimulator& pinpad, Duration step)
        : PinpadFakeClock(pinpad), step_(step) {}
    int pollUntil(struct pollfd* fds, nfds_t count, SteadyTime deadline) override {
        // The exchange lets only the first poll step the time, even if a wait polls several times
        // or from several threads.
        if (!stepped_.exchange(true)) {
            // Stepped before the poll is passed on, so the wait has already fixed its deadline
            // when the wall time jumps. The deadline given to the base class is steady time and
            // isn't touched.
            setWall(wallNow() + std::chrono::duration_cast<WallTime::duration>(step_));
        }
        return PinpadFakeClock::pollUntil(fds, count, deadline);
    }

  private:
    const Duration step_;
    std::atomic<bool> stepped_{false};
};

class BtAccessoryDeviceTest : public AccessoryPinpadTest {
  protected:
    std::shared_ptr<BtAccessoryDevice> device() {
        return BtAccessoryDeviceFinder::shared().createDevice(*accessory);
    }
    // A device set up and opened, as a payment operation does.
    std::shared_ptr<BtAccessoryDevice> openDevice() {
        auto d = device();
        d->setup();
        d->open();
        return d;
    }
    // Runs one readCRCData and returns its frame. The callback writes to locals by reference, so
    // it has to run before readCRCData returns, and exactly once: an empty result is also reported
    // through the callback, not by leaving it out.
    Bytes readFrame(BtAccessoryDevice& d) {
        Bytes frame;
        int calls = 0;
        d.readCRCData([&](const Bytes& bytes) {
            frame = bytes;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return frame;
    }
    // Same contract as readFrame, for a plain read of up to len bytes; an empty result means that
    // nothing came or nothing could be read.
    Bytes read(BtAccessoryDevice& d, std::int64_t len) {
        Bytes got;
        int calls = 0;
        d.read(len, [&](const Bytes& bytes) {
            got = bytes;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return got;
    }
    // The accessory ACME / `serial` on `pair`'s socket, with a device of it
    // set up and opened.
    std::shared_ptr<BtAccessoryDevice> openOnSocketPair(
        const tools::PinpadSimulator& pair, const std::string& serial,
        std::shared_ptr<platform::Accessory>& added) {
        // Starts from the fixture's configuration, so manufacturer and protocol strings stay those
        // that the host list declares. The path is cleared because the stream is to come from the
        // descriptor of the pair instead.
        auto config = configuration();
        config.serialNumber = serial;
        config.streamPath.clear();
        config.streamDescriptor = pair.kitDescriptor();
        // Handed back through added, because the caller has to unregister this accessory at the
        // end of its test.
        added = platform::AccessoryManager::shared().registerAccessory(config);
        auto d = BtAccessoryDeviceFinder::shared().createDevice(*added);
        d->setup();
        d->open();
        return d;
    }
    // Input waits on the open session.
    bool waiting() {
        // Only asks the stream and takes nothing off it, so a test can check for leftovers without
        // changing what a later read returns.
        const auto session = controller().getSession();
        return session && session->inputStream().hasBytesAvailable();
    }
    EADSessionController& controller() { return EADSessionController::sharedController(); }
};

TEST_F(BtAccessoryDeviceTest, IsNamedAfterManufacturerAndSerialAndLogsItsCreation) {
    const auto d = device();
    EXPECT_EQ(d->getName(), "ACME-123");
    EXPECT_EQ(d->getManufacturer(), "ACME");
    EXPECT_EQ(d->getSerialNumber(), "123");
    EXPECT_EQ(d->description(), "Morvane.BtAccessoryDevice");
    EXPECT_THAT(logs->texts(),
                ElementsAre("Init BtAccessoryDevice -> Name: ACME-123 - SerialNumber123 - "
                            "manufacturer: ACME"));
}

TEST_F(BtAccessoryDeviceTest, SetupPicksTheLastHostProtocolThatNamesTheManufacturer) {
    struct Case {
        std::vector<std::string> hostList;
        std::string manufacturer;
        std::string expected;  // empty: the controller keeps what it had
    };
    // The match is case-sensitive against the lower-cased manufacturer: ACME looks for acme, so
    // com.ACME.pinpad is passed over. In the first case two entries match and the last one wins.
    // An empty manufacturer picks nothing, although an empty text is contained in any entry.
    const Case cases[] = {
        {{"com.acme.first", "com.other.x", "com.acme.pinpad"}, "ACME", "com.acme.pinpad"},
        {{"com.ACME.pinpad"}, "ACME", ""},
        {{"com.acme.pinpad"}, "", ""},
        {{}, "ACME", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manufacturer + " / " + std::to_string(c.hostList.size()));
        // A marker value: if setup finds no protocol, "previous" and the null accessory must still
        // be there afterwards.
        controller().setupControllerForAccessory(nullptr, "previous");
        testing::writeFile(resources.file("Info.plist"), testing::infoPlist(c.hostList));
        platform::HostApplication::setResourceDirectory(resources.path());
        auto config = configuration();
        config.manufacturer = c.manufacturer;
        // The distance from the start of the table is the case's index, which gives serial numbers
        // S0 to S3 and so a different accessory for each case.
        config.serialNumber = "S" + std::to_string(&c - cases);
        const auto other = platform::AccessoryManager::shared().registerAccessory(config);
        BtAccessoryDeviceFinder::shared().createDevice(*other)->setup();
        EXPECT_EQ(controller().protocolString(), c.expected.empty() ? "previous" : c.expected);
        EXPECT_EQ(controller().accessory(), c.expected.empty() ? nullptr : other);
        platform::AccessoryManager::shared().unregisterAccessory(other);
    }
}

TEST_F(BtAccessoryDeviceTest, SetupWithoutItsAccessoryOrHostListChangesNothing) {
    // Both attempts below must leave this marker in place: the first device has a serial number
    // that isn't registered, the second has an accessory but no host list.
    controller().setupControllerForAccessory(nullptr, "previous");
    // No accessory with this serial number.
    BtAccessoryDevice("ACME-999", "999", "ACME").setup();
    EXPECT_EQ(controller().protocolString(), "previous");
    // No Info.plist.
    platform::HostApplication::setResourceDirectory("");
    device()->setup();
    EXPECT_EQ(controller().protocolString(), "previous");
}

TEST_F(BtAccessoryDeviceTest, OpenMakesOneSessionThatAllObjectsShare) {
    const auto first = openDevice();
    const auto session = controller().getSession();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(systemLog->count("setupControllerForAccessory entered protocolString is "
                               "com.acme.pinpad"),
              1u);
    // Opening again keeps the session, yet the log line is written for each call, hence two lines
    // for one session.
    first->open();
    EXPECT_EQ(controller().getSession(), session);
    EXPECT_EQ(logs->count("Open session"), 2u);

    // Not set up on purpose: the controller still holds the accessory and protocol from the first
    // device, and the open session with them.
    const auto second = device();
    second->open();
    EXPECT_EQ(controller().getSession(), session);
    EXPECT_TRUE(first->isOpen());
    // isOpen tells whether this object's own open had to ask for a session, not whether one is
    // open. The second object found one in place, so its flag stays false although it can use the
    // session.
    EXPECT_FALSE(second->isOpen());
    EXPECT_TRUE(logs->contains("is Open: false"));

    // Closing works on the shared session, so an object that didn't open it can still end it for
    // the others.
    second->close();
    EXPECT_EQ(controller().getSession(), nullptr);
    EXPECT_FALSE(second->isOpen());
    EXPECT_TRUE(first->isOpen());  // its own flag
    logs->clear();
    // With no session left, close writes its line but doesn't reset the flag, so isOpen can stay
    // true after the session has gone.
    first->close();
    EXPECT_THAT(logs->texts(), ElementsAre("Close session"));
    EXPECT_TRUE(first->isOpen());  // no session was there to close
}

// Two pinpads: the one opened last gets a session of its own, never the
// other's, and one for which the host declares no protocol string gets
// none; nothing sent to it reaches the other pinpad.
TEST_F(BtAccessoryDeviceTest, APinpadNeverUsesAnotherPinpadsSession) {
    openDevice();
    const auto firstSession = controller().getSession();
    ASSERT_NE(firstSession, nullptr);
    auto pair = tools::PinpadSimulator::onSocketPair();
    std::shared_ptr<platform::Accessory> other;
    // Setting up and opening another accessory ends the session of the first and makes a new one,
    // since the controller holds one session at a time.
    const auto second = openOnSocketPair(*pair, "777", other);
    const auto secondSession = controller().getSession();
    ASSERT_NE(secondSession, nullptr);
    EXPECT_EQ(secondSession->accessory(), other);
    EXPECT_TRUE(firstSession->isClosed());

    // A third pinpad whose manufacturer, OTHER, appears in no entry of the host list, so setup
    // finds no protocol string for it.
    auto undeclaredPair = tools::PinpadSimulator::onSocketPair();
    auto config = configuration();
    config.manufacturer = "OTHER";
    config.serialNumber = "888";
    config.streamPath.clear();
    config.streamDescriptor = undeclaredPair->kitDescriptor();
    const auto undeclared = platform::AccessoryManager::shared().registerAccessory(config);
    const auto third = BtAccessoryDeviceFinder::shared().createDevice(*undeclared);
    third->setup();
    third->open();
    // The failed open must not leave the second pinpad's session in place, or the write below
    // would go to the wrong device.
    EXPECT_EQ(controller().getSession(), nullptr);
    EXPECT_TRUE(secondSession->isClosed());
    const auto texts = logs->texts();
    // rfind with position 0 tests for a prefix; the rest of the line, which gives the reason, is
    // checked in another test.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
        return text.rfind("Accessory session not opened for OTHER-888", 0) == 0;
    }));
    // Without a session the frame is dropped. Waiting until the pair is quiet before looking at
    // its records gives a misdirected frame time to arrive.
    third->write(tools::PinpadSimulator::frame("OPN"));
    ASSERT_TRUE(pair->waitUntilQuiet());
    EXPECT_TRUE(pair->records().commands.empty());
    platform::AccessoryManager::shared().unregisterAccessory(undeclared);
    platform::AccessoryManager::shared().unregisterAccessory(other);
}

TEST_F(BtAccessoryDeviceTest, FailedOpenSetsTheFlagAndReadsNothing) {
    // Names a protocol string that the accessory doesn't have, so open gets as far as creating the
    // session and fails there.
    controller().setupControllerForAccessory(accessory, "com.acme.undeclared");
    const auto d = device();
    d->open();
    // The flag records the attempt, not its outcome: true here with no session at all. Code that
    // needs to know about the session has to ask the controller.
    EXPECT_TRUE(d->isOpen());
    EXPECT_EQ(controller().getSession(), nullptr);
    EXPECT_TRUE(systemLog->contains("creating session failed"));

    // From here on each call must return at once. A wait for input would move the fake clock by at
    // least a second and show in the last check.
    const auto start = clock->steadyNow();
    EXPECT_FALSE(d->isAvailable());
    EXPECT_TRUE(logs->contains("isAvailable: false"));
    EXPECT_THAT(read(*d, 1), IsEmpty());
    EXPECT_THAT(readFrame(*d), IsEmpty());
    d->clearBuffer();
    EXPECT_EQ(since(start), 0ms);
}

// A pinpad whose protocol strings the host does not declare, by the rule of
// setup (an entry that contains the lower-cased manufacturer, the last one
// of them), or whose device path cannot be opened, gets no session: one
// error line names the accessory and its path, and says why (its protocol
// strings and the host's list, or the system's text of the error), and
// nothing reaches the pinpad.
TEST_F(BtAccessoryDeviceTest, ASessionNotOpenedIsLoggedAndNothingReachesThePinpad) {
    const std::string kNotOpened = "Accessory session not opened for ";
    // This path is only named and no file is made there, which leads to the system's "No such file
    // or directory".
    const std::string missing = resources.file("ttyACM-unplugged");
    struct Case {
        std::optional<std::vector<std::string>> hostList;  // none: the key is missing
        std::string manufacturer;
        std::string line;        // empty: the session opens, no such line
        std::string streamPath;  // empty: the simulated pinpad's
    };
    // PINPAD in a line is a placeholder for the simulated pinpad's device path, filled in further
    // down. The cases go through the reasons in turn: no matching entry, a matching entry that
    // isn't one of the accessory's strings, no list at all, and a path that can't be opened. The
    // last case is the counterpart in which the session opens.
    const Case cases[] = {
        {{{"com.example.pinpad"}},
         "ACME",
         "ACME-123 on PINPAD: none of its protocol strings [\"com.acme.pinpad\"] is declared by "
         "the host's UISupportedExternalAccessoryProtocols [\"com.example.pinpad\"] in an entry "
         "that contains its manufacturer in lower case (\"acme\")",
         ""},
        // Declared, but the entry does not name the manufacturer.
        {{{"com.acme.pinpad"}},
         "Gertec",
         "Gertec-123 on PINPAD: none of its protocol strings [\"com.acme.pinpad\"] is declared by "
         "the host's UISupportedExternalAccessoryProtocols [\"com.acme.pinpad\"] in an entry "
         "that contains its manufacturer in lower case (\"gertec\")",
         ""},
        // The last entry that names the manufacturer is not the accessory's.
        {{{"com.acme.pinpad", "com.acme.other"}},
         "ACME",
         "ACME-123 on PINPAD: the host's UISupportedExternalAccessoryProtocols "
         "[\"com.acme.pinpad\", \"com.acme.other\"] gives \"com.acme.other\" (its last entry "
         "that contains the manufacturer in lower case, \"acme\"), which is not one of its "
         "protocol strings [\"com.acme.pinpad\"]",
         ""},
        {std::nullopt, "ACME",
         "ACME-123 on PINPAD: the host's information dictionary declares no "
         "UISupportedExternalAccessoryProtocols list; the accessory's protocol strings are "
         "[\"com.acme.pinpad\"]",
         ""},
        // Declared, on a device path that is not there, or is no device.
        {{{testing::kProtocol}},
         "ACME",
         "ACME-123 on " + missing + ": its stream cannot be opened: No such file or directory",
         missing},
        {{{testing::kProtocol}},
         "ACME",
         "ACME-123 on " + resources.path() + ": its stream cannot be opened: Is a directory",
         resources.path()},
        // Declared as the rule asks: the frame goes out.
        {{{testing::kProtocol}}, "ACME", "", ""},
    };
    // Takes the fixture's own accessory away first, because each case registers one with the same
    // serial number and must be the one that setup finds.
    unplug();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // No list means a valid property list whose dictionary is empty, so the key is missing and
        // the file is still readable.
        testing::writeFile(resources.file("Info.plist"),
                           c.hostList ? testing::infoPlist(*c.hostList)
                                      : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                        "<plist version=\"1.0\"><dict></dict></plist>\n");
        platform::HostApplication::setResourceDirectory(resources.path());
        // Clears what the case before left in the controller, so a session can't open with its
        // accessory or protocol string.
        controller().setupControllerForAccessory(nullptr, "");
        auto config = configuration();
        config.manufacturer = c.manufacturer;
        if (!c.streamPath.empty()) {
            config.streamPath = c.streamPath;
        }
        const auto plugged = platform::AccessoryManager::shared().registerAccessory(config);
        logs->clear();
        pinpad->clearRecords();

        const auto d = BtAccessoryDeviceFinder::shared().createDevice(*plugged);
        d->setup();
        d->open();
        // Written in each case, whether or not a session opened: a refused session has to show as
        // nothing received, not just as a logged line.
        d->write(TerminalProtocolChannel::buildFrame("OPN"));
        ASSERT_TRUE(pinpad->waitUntilQuiet());

        std::vector<std::string> lines;
        // Keeps only the lines with the prefix and cuts it off. Comparing the whole list
        // afterwards also catches a reason that is logged twice.
        for (const auto& text : logs->texts()) {
            if (text.rfind(kNotOpened, 0) == 0) {
                lines.push_back(text.substr(kNotOpened.size()));
            }
        }
        if (c.line.empty()) {
            EXPECT_THAT(lines, IsEmpty());
            // Waits for the command itself, since the pinpad may seem quiet before the frame has
            // reached it.
            EXPECT_TRUE(pinpad->waitUntil([](const auto& r) { return !r.commands.empty(); }));
            EXPECT_THAT(pinpad->records().commands, ElementsAre("OPN"));
        } else {
            std::string line = c.line;
            if (const auto at = line.find(" on PINPAD:"); at != std::string::npos) {
                // Skips the four characters of " on " and replaces the six of PINPAD. The real
                // path is known only at run time.
                line.replace(at + 4, 6, pinpad->devicePath());
            }
            EXPECT_THAT(lines, ElementsAre(line));
            EXPECT_EQ(controller().getSession(), nullptr);
            EXPECT_THAT(pinpad->records().received, IsEmpty());
        }
        // Closed before its accessory is unregistered, so the next case starts without an open
        // stream.
        controller().closeSession();
        platform::AccessoryManager::shared().unregisterAccessory(plugged);
    }
}

TEST_F(BtAccessoryDeviceTest, ReadTakesWaitingBytesAtOnce) {
    const auto d = openDevice();
    pinpad->send({0x06, 0x41, 0x42});
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    const auto start = clock->steadyNow();
    EXPECT_TRUE(d->isAvailable());
    // A read returns what is there, up to its length, and doesn't wait for more. The first takes
    // one byte of three, the second asks for ten and gets the remaining two, both in no time.
    EXPECT_THAT(read(*d, 1), ElementsAre(0x06));
    EXPECT_THAT(read(*d, 10), ElementsAre(0x41, 0x42));
    EXPECT_EQ(since(start), 0ms);
}

TEST_F(BtAccessoryDeviceTest, SilentWaitsEndOneToTwoSecondsLaterOnTheWholeSecond) {
    const auto d = openDevice();
    struct Case {
        std::chrono::milliseconds intoSecond;
        std::chrono::milliseconds waited;
    };
    // A wait of 1000 ms ends at the second full second after the start of the current one, so it
    // lasts 2000 ms less the part already gone: 900 ms into a second gives 1100 ms, 500 ms gives
    // 1500 ms.
    for (const auto c : {Case{0ms, 2000ms}, Case{900ms, 1100ms}, Case{500ms, 1500ms}}) {
        SCOPED_TRACE(c.intoSecond.count());
        clock->setWall(platform::FakeClock::defaultWallStart() + c.intoSecond);
        auto start = clock->steadyNow();
        EXPECT_FALSE(d->waitForData(1000));
        EXPECT_EQ(since(start), c.waited);

        // The wait above has moved the clock to a whole second, so the offset is set again before
        // the read; otherwise the read would last 2000 ms in each case.
        clock->setWall(platform::FakeClock::defaultWallStart() + c.intoSecond);
        start = clock->steadyNow();
        EXPECT_THAT(read(*d, 1), IsEmpty());
        EXPECT_EQ(since(start), c.waited);
    }
    EXPECT_EQ(logs->count("Read"), 3u);
}

TEST_F(BtAccessoryDeviceTest, AWallClockStepDuringAWaitNeitherStretchesNorCutsIt) {
    const auto d = openDevice();
    // One hour back would stretch a wait that compares wall times, and one hour forward would cut
    // it short, so both directions are tried.
    for (const auto step : {-std::chrono::hours(1), std::chrono::hours(1)}) {
        SCOPED_TRACE(step.count());
        // A new clock for each direction, since a SteppingClock steps only once. The steady time
        // is read from this clock too, not from the fixture's.
        const auto stepping = std::make_shared<SteppingClock>(*pinpad, step);
        stepping->setWall(platform::FakeClock::defaultWallStart() + 500ms);
        platform::Clock::setShared(stepping);
        const auto start = stepping->steadyNow();
        EXPECT_FALSE(d->waitForData(1000));
        // As without the step: 500 ms into a second, the wait lasts 1.5 s.
        EXPECT_EQ(stepping->steadyNow() - start, 1500ms);
    }
    // Gives the shared place back to the fixture's clock, which the other helpers measure with.
    platform::Clock::setShared(clock);
}

TEST_F(BtAccessoryDeviceTest, ReadLengthIsCappedToAValidRange) {
    const auto d = openDevice();
    pinpad->send(Bytes(5, 0x41));
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    // A negative length reads nothing and leaves the five bytes waiting, as the next read shows. A
    // length of 2 to the 40th, too large for 32 bits, returns those five and isn't cut to zero.
    EXPECT_THAT(read(*d, -3), IsEmpty());
    EXPECT_EQ(read(*d, std::int64_t{1} << 40).size(), 5u);
}

TEST_F(BtAccessoryDeviceTest, ReadCRCDataDropsZerosBeforeETBAndEndsTwoBytesAfter) {
    struct Case {
        Bytes input;
        Bytes frame;
        Bytes left;
    };
    // Zero bytes are dropped only up to the first ETB, 0x17; the two bytes after it belong to the
    // frame whatever they are. In the second case 41 17 is followed by 17 05, so the second 0x17
    // is no new end and 99 stays for the next read. In the last case both leading zeros go, and
    // the zero at the end is kept.
    const Case cases[] = {
        {{0x41, 0x00, 0x42, 0x17, 0x00, 0xC3}, {0x41, 0x42, 0x17, 0x00, 0xC3}, {}},
        {{0x41, 0x17, 0x17, 0x05, 0x99}, {0x41, 0x17, 0x17, 0x05}, {0x99}},
        {{0x41, 0x42, 0x43, 0x17, 0x00, 0x7F, 0x06, 0x15},
         {0x41, 0x42, 0x43, 0x17, 0x00, 0x7F},
         {0x06, 0x15}},
        {{0x00, 0x00, 0x17, 0x17, 0x00}, {0x17, 0x17, 0x00}, {}},
    };
    const auto d = openDevice();
    for (const auto& c : cases) {
        pinpad->send(c.input);
        ASSERT_TRUE(pinpad->waitUntilQuiet());
        EXPECT_EQ(readFrame(*d), c.frame);
        // When nothing should be left the stream is only asked, because a read on an empty stream
        // would wait and move the clock.
        if (c.left.empty()) {
            EXPECT_FALSE(waiting());
        } else {
            EXPECT_EQ(read(*d, 10), c.left);
        }
    }
}

TEST_F(BtAccessoryDeviceTest, ReadCRCDataHandsOverWhatItHasAfterThreeSilentWaits) {
    const auto d = openDevice();
    // No ETB among these bytes, so the frame can't finish by itself and the read has to give up.
    pinpad->send({0x41, 0x42});
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    const auto start = clock->steadyNow();
    EXPECT_THAT(readFrame(*d), ElementsAre(0x41, 0x42));
    // Three waits of one to two seconds each.
    EXPECT_GE(since(start), 3s);
    EXPECT_LE(since(start), 6s);
}

TEST_F(BtAccessoryDeviceTest, ZeroBytesCountTowardTheFrameCap) {
    const auto d = openDevice();
    // The cap counts bytes taken from the stream, not bytes kept. All of these zeros are dropped,
    // so the frame is empty, yet the read stops after MAX_FRAME_BYTES and leaves ten. Counting
    // only kept bytes would let endless zeros hold the read.
    pinpad->send(Bytes(TerminalProtocolChannel::MAX_FRAME_BYTES + 10, 0x00));
    // A line of zeros (a BREAK, a floating line) ends the frame at the cap.
    EXPECT_THAT(readFrame(*d), IsEmpty());
    Bytes rest;
    // Collects until a read comes back empty, so the count doesn't depend on how many bytes one
    // read delivers. The last round is a silent wait, which costs only fake time.
    for (Bytes got = read(*d, 100); !got.empty(); got = read(*d, 100)) {
        rest.insert(rest.end(), got.begin(), got.end());
    }
    EXPECT_EQ(rest, Bytes(10, 0x00));
}

TEST_F(BtAccessoryDeviceTest, ReadCRCDataWithoutSessionHandsOverNothingAtOnce) {
    // Made but not opened, so the controller has no session. The read still writes its log line
    // and calls back once with an empty frame.
    const auto d = device();
    const auto start = clock->steadyNow();
    EXPECT_THAT(readFrame(*d), IsEmpty());
    EXPECT_EQ(since(start), 0ms);
    EXPECT_THAT(logs->texts(), ::testing::Contains("Read CRC data"));
}

TEST_F(BtAccessoryDeviceTest, ReadCRCDataStopsAtTheFrameCap) {
    const auto d = openDevice();
    pinpad->send(Bytes(TerminalProtocolChannel::MAX_FRAME_BYTES + 10, 0x41));
    const auto frame = readFrame(*d);
    EXPECT_EQ(frame.size(), TerminalProtocolChannel::MAX_FRAME_BYTES);
    // A complete frame has ETB third from the end, before its last two bytes. Its absence there is
    // how a frame cut at the cap can be told from a finished one.
    EXPECT_NE(frame[frame.size() - 3], TerminalProtocolChannel::ETB);
}

TEST_F(BtAccessoryDeviceTest, ClearBufferDiscardsWhatWaitsWithoutWaiting) {
    const auto d = openDevice();
    const auto start = clock->steadyNow();
    // Clearing an empty buffer is allowed and must not wait for input; the elapsed time checked
    // below covers both calls.
    d->clearBuffer();  // nothing waiting
    pinpad->send({1, 2, 3, 4});
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    d->clearBuffer();
    EXPECT_FALSE(waiting());
    EXPECT_EQ(since(start), 0ms);
    EXPECT_EQ(logs->count("Clear buffer"), 2u);
}

TEST_F(BtAccessoryDeviceTest, ClearBufferAlsoDiscardsWhatAReadKept) {
    const auto d = openDevice();
    pinpad->send({0x06, 0x41, 0x42});
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    // Asks for one byte of three, and the other two may already have been taken off the stream and
    // kept for later reads. They count as waiting input and have to go with the clear, or the next
    // answer would start with stale bytes.
    EXPECT_THAT(read(*d, 1), ElementsAre(0x06));
    d->clearBuffer();
    EXPECT_THAT(read(*d, 10), IsEmpty());
}

TEST_F(BtAccessoryDeviceTest, ClearBufferDiscardsAtMostItsLimit) {
    // A socket pair holds more than the limit at once.
    auto pair = tools::PinpadSimulator::onSocketPair();
    std::shared_ptr<platform::Accessory> other;
    const auto d = openOnSocketPair(*pair, "777", other);
    // Six bytes above the limit: one clear takes MAX_READ of them and leaves exactly six. The
    // limit keeps a clear from running on while a peer goes on sending.
    pair->send(Bytes(BtAccessoryDevice::MAX_READ + 6, 0x41));
    ASSERT_TRUE(pair->waitUntilQuiet());
    d->clearBuffer();
    EXPECT_EQ(read(*d, 100).size(), 6u);
    controller().closeSession();
    platform::AccessoryManager::shared().unregisterAccessory(other);
}

TEST_F(BtAccessoryDeviceTest, APeerThatStoppedReadingRaisesNoSignal) {
    struct sigaction action {};
    // Passing a null action only reads the current handling. The default must be in force, because
    // if the process already ignored SIGPIPE, the write below would prove nothing.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
    // A SIGPIPE would end this process.
    ASSERT_EQ(action.sa_handler, SIG_DFL);
    auto pair = tools::PinpadSimulator::onSocketPair();
    std::shared_ptr<platform::Accessory> other;
    const auto d = openOnSocketPair(*pair, "778", other);
    const auto session = controller().getSession();
    ASSERT_NE(session, nullptr);

    // The peer stops reading but keeps its end, so the next write fails with an error while the
    // session is still there.
    pair->shutDownReading();
    d->write(tools::PinpadSimulator::frame("OPN"));
    EXPECT_TRUE(systemLog->contains("write error"));
    // Gone altogether: the stream ends and the session closes, as on any
    // hang-up.
    pair->hangUp();
    // The end of the stream is handled as an event, so the run loop has to turn before the
    // controller lets go of the session.
    EXPECT_TRUE(platform::RunLoop::current().runUntil(
        [&] { return controller().getSession() == nullptr; }, 5s));
    EXPECT_TRUE(session->isClosed());
    platform::AccessoryManager::shared().unregisterAccessory(other);
}

TEST_F(BtAccessoryDeviceTest, FreshDevicesOfOneAccessoryReuseTheHostListThatWasRead) {
    device()->setup();
    EXPECT_EQ(controller().protocolString(), testing::kProtocol);
    // The file is not read again for the next device of this accessory...
    testing::writeFile(resources.file("Info.plist"), testing::infoPlist({"com.acme.changed"}));
    device()->setup();
    EXPECT_EQ(controller().protocolString(), testing::kProtocol);
    // ...until the host names another resource directory.
    testing::TempDirectory other;
    testing::writeFile(other.file("Info.plist"), testing::infoPlist({"com.acme.other"}));
    platform::HostApplication::setResourceDirectory(other.path());
    // Another directory makes the list be read again, and this time the accessory gets
    // com.acme.other. That is why the pinpad protocol is counted twice below and not three times.
    device()->setup();
    EXPECT_EQ(controller().protocolString(), "com.acme.other");
    // Every set-up still writes its line.
    EXPECT_EQ(systemLog->count("setupControllerForAccessory entered protocolString is "
                               "com.acme.pinpad"),
              2u);
    // One line for each of the three objects created, although the host list was read only twice.
    EXPECT_EQ(logs->count("Init BtAccessoryDevice -> Name: ACME-123 - SerialNumber123 - "
                          "manufacturer: ACME"),
              3u);
}

TEST_F(BtAccessoryDeviceTest, OutputWithoutSessionIsDropped) {
    const auto d = device();
    d->setup();
    // Dropped for good and not queued: if it were kept, 0x18 would come out ahead of 0x41 once the
    // session opens.
    d->write({0x18});  // before any session
    d->open();
    d->write({0x41});
    d->close();
    d->write({0x18});  // after the session
    // No second setup is needed, because closing leaves the accessory and protocol string in the
    // controller.
    d->open();
    d->write({0x42});
    // First waits for the two expected bytes, then for quiet, so a dropped byte that was sent
    // after all would still be recorded before the comparison.
    ASSERT_TRUE(pinpad->waitUntil([](const auto& r) { return r.received.size() >= 2; }));
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    EXPECT_THAT(pinpad->records().received, ElementsAre(0x41, 0x42));
    // Each write is logged, including the two whose bytes were dropped.
    EXPECT_EQ(logs->count("Write: "), 4u);
}

TEST_F(BtAccessoryDeviceTest, TwoObjectsOfOneAccessoryFormOneExchange) {
    // The writing device is a temporary and is gone before the answer is read. The session lives
    // in the controller, so another object of the same accessory can read the answer.
    openDevice()->write(tools::PinpadSimulator::frame("OPN"));
    const auto reader = device();
    EXPECT_THAT(read(*reader, 1), ElementsAre(0x06));
    EXPECT_THAT(read(*reader, 1), ElementsAre(0x16));
    // The single read has already taken the frame's first byte, 0x16, after the 0x06 that comes
    // ahead of it, so the comparison starts one byte in.
    const Bytes answer = tools::PinpadSimulator::frame("OPN000000");
    EXPECT_EQ(readFrame(*reader), Bytes(answer.begin() + 1, answer.end()));
}

TEST_F(BtAccessoryDeviceTest, UnplugClosesTheSessionAndReplugOpensAFreshOne) {
    openDevice();
    const auto before = controller().getSession();
    ASSERT_NE(before, nullptr);
    unplug();
    EXPECT_EQ(controller().getSession(), nullptr);
    EXPECT_TRUE(before->isClosed());

    // The replugged accessory needs a setup of its own before it can be opened, which openDevice
    // does; the controller's earlier session isn't revived.
    plugIn();
    openDevice();
    const auto after = controller().getSession();
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->accessory(), accessory);
}

TEST_F(BtAccessoryDeviceTest, StreamEndClosesTheSession) {
    openDevice();
    const auto session = controller().getSession();
    ASSERT_NE(session, nullptr);
    // Only the stream ends here. The accessory stays registered, unlike in the unplug test, so the
    // close must come from the stream's event.
    pinpad->hangUp();
    // The end comes as a stream event on the run loop of the opening thread.
    EXPECT_TRUE(platform::RunLoop::current().runUntil(
        [&] { return controller().getSession() == nullptr; }, 5s));
    EXPECT_TRUE(session->isClosed());
    // A device made afterwards finds no session and so reports nothing available, instead of
    // reading from the ended stream.
    EXPECT_FALSE(device()->isAvailable());
}

TEST_F(BtAccessoryDeviceTest, ACloseOnAnotherThreadEndsAWaitInTheMiddleOfAFrame) {
    const auto d = openDevice();
    // One byte without ETB: the read takes it and then waits for the rest of the frame.
    pinpad->send({0x41});
    ASSERT_TRUE(pinpad->waitUntilQuiet());
    // A clock that never moves: only the close can end the wait.
    platform::Clock::setShared(std::make_shared<platform::FakeClock>());
    std::thread closer([this] {
        // Waits for the line that readCRCData logs, so the session isn't closed before the read
        // has been entered.
        EXPECT_TRUE(logs->waitFor("Read CRC data"));
        controller().closeSession();
    });
    const auto frame = readFrame(*d);
    // Joined before the checks, so the closer is done with the log and the controller when the
    // test ends.
    closer.join();
    // The close came during the wait for the rest of the frame, or just before.
    EXPECT_THAT(frame, ::testing::AnyOf(ElementsAre(0x41), IsEmpty()));
    EXPECT_EQ(controller().getSession(), nullptr);
}

}  // namespace
}  // namespace morvane
