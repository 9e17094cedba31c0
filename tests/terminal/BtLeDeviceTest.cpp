#include "morvane/terminal/BtLeDevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "BtLeTestSupport.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/terminal/ExchangeLimit.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ble::BtLeTest;
using testing::ble::HostDevice;
using testing::ble::ValueCounter;

// A pinpad found, selected and connected: `device` is the selection that
// carries the characteristics. Values the test sends are in its receive
// queue once send() returns.
class BtLeDeviceTest : public BtLeTest {
  protected:
    void SetUp() override {
        BtLeTest::SetUp();
        pinpad = addPinpad("A", "ABC-1234");
        device = connect("ABC-1234");
        ASSERT_TRUE(device);
        ASSERT_TRUE(device->readCharacteristic());
        device->peripheral()->setDelegate(counter);
    }

    // Sends `bytes` as notifications of at most `chunk` bytes each.
    void send(const Bytes& bytes, std::size_t chunk = 20) {
        std::size_t updates = counter->handled();
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const auto end = std::min(bytes.size(), at + chunk);
            ASSERT_TRUE(pinpad->notify(readHandle(*pinpad),
                                       Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(end))));
            ++updates;
        }
        ASSERT_TRUE(counter->waitFor(updates));
    }
    Bytes read(Device& d, std::int64_t len) {
        Bytes got;
        int calls = 0;
        d.read(len, [&](const Bytes& bytes) {
            got = bytes;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return got;
    }
    Bytes readFrame(Device& d) {
        Bytes frame;
        int calls = 0;
        d.readCRCData([&](const Bytes& bytes) {
            frame = bytes;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return frame;
    }
    std::chrono::milliseconds since(platform::Clock::SteadyTime start) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->steadyNow() - start);
    }

    std::shared_ptr<tools::SimulatedPeripheral> pinpad;
    std::shared_ptr<BtLeDevice> device;
    std::shared_ptr<ValueCounter> counter = std::make_shared<ValueCounter>();
};

TEST_F(BtLeDeviceTest, ReceiveQueueKeepsEveryByteInOrder) {
    Bytes sent;
    for (int i = 0; i < 100; ++i) {
        sent.push_back(static_cast<std::uint8_t>(0x80 + i));
    }
    send(toBytes("AB"));
    send(toBytes("CDE"));
    send(sent, 100);  // one value of 100 bytes, then a shorter one
    send(toBytes("0123456789abcdefghij"));
    const auto start = clock->steadyNow();
    EXPECT_TRUE(device->isAvailable());
    EXPECT_THAT(read(*device, 1), ElementsAre('A'));
    EXPECT_THAT(read(*device, 2), ElementsAre('B', 'C'));
    EXPECT_THAT(read(*device, 2), ElementsAre('D', 'E'));
    EXPECT_EQ(read(*device, 100), sent);
    EXPECT_EQ(read(*device, 50), toBytes("0123456789abcdefghij"));
    EXPECT_EQ(since(start), 0ms);
    // The characteristic notifies: no read asked the peripheral to read it.
    EXPECT_TRUE(pinpad->readRequests().empty());
    EXPECT_FALSE(device->isAvailable());
}

TEST_F(BtLeDeviceTest, OnlyACharacteristicThatDoesNotNotifyIsAskedForItsValue) {
    using platform::CharacteristicProperty;
    struct Case {
        std::string name;
        unsigned properties;
        bool notifies;
    };
    const Case cases[] = {
        {"RDN-1", CharacteristicProperty::Read | CharacteristicProperty::Notify, true},
        {"RDO-2", CharacteristicProperty::Read, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto peripheral = addPinpad(c.name, c.name, c.properties);
        const auto handle = readHandle(*peripheral);
        const auto d = connect(c.name);
        ASSERT_TRUE(d);
        d->peripheral()->setDelegate(counter);
        // The value last sent, which a read request brings again.
        peripheral->setReadValue(handle, toBytes("AB"));
        if (c.notifies) {
            ASSERT_TRUE(peripheral->isSubscribed(handle));
            const auto before = counter->handled();
            ASSERT_TRUE(peripheral->notify(handle, toBytes("AB")));
            ASSERT_TRUE(counter->waitFor(before + 1));
            // Each byte once.
            EXPECT_THAT(read(*d, 1), ElementsAre('A'));
            EXPECT_THAT(read(*d, 5), ElementsAre('B'));
            EXPECT_THAT(read(*d, 5), IsEmpty());
            EXPECT_TRUE(peripheral->readRequests().empty());
        } else {
            read(*d, 5);
            EXPECT_EQ(peripheral->readRequests(), std::vector<std::string>{handle});
        }
        clearSelection();
    }
}

TEST_F(BtLeDeviceTest, TakesValuesOnlyFromItsOwnPeripheralAndReadCharacteristic) {
    // A second pinpad, connected and notifying too.
    auto other = addPinpad("B", "XYZ-9");
    const auto otherDevice = connect("XYZ-9");
    ASSERT_TRUE(otherDevice);
    // Selecting the first pinpad again connects it anew: its new object
    // becomes the selection.
    clearSelection();
    manager().selectDevice(device);
    pump();
    device = std::dynamic_pointer_cast<BtLeDevice>(manager().getSelectedDevice());
    ASSERT_TRUE(device);
    ASSERT_EQ(device->getName(), "ABC-1234");
    ASSERT_TRUE(other->isSubscribed(readHandle(*other)));
    // The scan made the finder their delegate again.
    device->peripheral()->setDelegate(counter);
    otherDevice->peripheral()->setDelegate(counter);

    send(toBytes("12"));
    EXPECT_EQ(read(*device, 10), toBytes("12"));

    const auto before = counter->handled();
    const platform::Error refused(platform::BluetoothErrorDomain::Attribute, 2,
                                  {{"NSLocalizedDescription", "Reading is not permitted."}});
    ASSERT_TRUE(other->notify(readHandle(*other), toBytes("ZZ")));
    ASSERT_TRUE(pinpad->sendValue(writeHandle(*pinpad), toBytes("WW")));
    // An update with an error: its characteristic still holds "12".
    ASSERT_TRUE(pinpad->sendValue(readHandle(*pinpad), toBytes("EE"), refused));
    ASSERT_TRUE(counter->waitFor(before + 2));  // the update with an error is not counted
    send(toBytes("34"));
    EXPECT_EQ(read(*device, 10), toBytes("34"));
    EXPECT_FALSE(device->isAvailable());

    // The other pinpad's own device takes nothing while this one is selected.
    EXPECT_FALSE(otherDevice->isAvailable());

    // With the listed object, or a device of the host's, selected: dropped.
    for (const std::shared_ptr<Device>& selected :
         {std::shared_ptr<Device>(listed("ABC-1234")),
          std::shared_ptr<Device>(std::make_shared<HostDevice>("ABC-1234"))}) {
        clearSelection();
        manager().selectDevice(selected);
        send(toBytes("56"));
    }
    EXPECT_FALSE(device->isAvailable());
}

TEST_F(BtLeDeviceTest, SilentWaitsEndOneToTwoSecondsLaterOnTheWholeSecond) {
    struct Case {
        std::chrono::milliseconds intoSecond;
        std::chrono::milliseconds waited;
    };
    for (const auto c : {Case{0ms, 2000ms}, Case{900ms, 1100ms}, Case{500ms, 1500ms}}) {
        SCOPED_TRACE(c.intoSecond.count());
        clock->setWall(platform::FakeClock::defaultWallStart() + c.intoSecond);
        auto start = clock->steadyNow();
        EXPECT_FALSE(device->isAvailable());
        EXPECT_EQ(since(start), c.waited);

        clock->setWall(platform::FakeClock::defaultWallStart() + c.intoSecond);
        start = clock->steadyNow();
        EXPECT_THAT(read(*device, 1), IsEmpty());
        EXPECT_EQ(since(start), c.waited);
    }
}

TEST_F(BtLeDeviceTest, WithoutALinkNothingWaits) {
    const auto entry = listed("ABC-1234");  // no characteristics
    const auto start = clock->steadyNow();
    EXPECT_FALSE(entry->isAvailable());
    EXPECT_THAT(read(*entry, 1), IsEmpty());
    EXPECT_THAT(readFrame(*entry), IsEmpty());
    entry->clearBuffer();
    EXPECT_TRUE(pinpad->readRequests().empty());

    // The peripheral drops its connection: the connected device has no
    // link either; what it had received stays for when it is back.
    send(toBytes("AB"));
    pinpad->disconnect();
    pump();
    EXPECT_FALSE(device->isAvailable());
    EXPECT_THAT(read(*device, 1), IsEmpty());
    EXPECT_THAT(readFrame(*device), IsEmpty());
    EXPECT_EQ(since(start), 0ms);
}

TEST_F(BtLeDeviceTest, ReadLengthIsCappedToAValidRange) {
    send(Bytes(5, 0x41));
    EXPECT_THAT(read(*device, -3), IsEmpty());
    EXPECT_EQ(read(*device, std::int64_t{1} << 40).size(), 5u);
}

TEST_F(BtLeDeviceTest, ReadCRCDataDropsZerosBeforeETBAndEndsTwoBytesAfter) {
    struct Case {
        Bytes input;
        Bytes frame;
        Bytes left;
    };
    const Case cases[] = {
        {{0x41, 0x00, 0x42, 0x17, 0x00, 0xC3}, {0x41, 0x42, 0x17, 0x00, 0xC3}, {}},
        {{0x41, 0x17, 0x17, 0x05, 0x99}, {0x41, 0x17, 0x17, 0x05}, {0x99}},
        {{0x41, 0x42, 0x43, 0x17, 0x00, 0x7F, 0x06, 0x15},
         {0x41, 0x42, 0x43, 0x17, 0x00, 0x7F},
         {0x06, 0x15}},
        {{0x00, 0x00, 0x17, 0x17, 0x00}, {0x17, 0x17, 0x00}, {}},
    };
    for (const auto& c : cases) {
        // One byte per value: the frame is gathered across them.
        send(c.input, 1);
        EXPECT_EQ(readFrame(*device), c.frame);
        if (c.left.empty()) {
            EXPECT_FALSE(device->isAvailable());
        } else {
            EXPECT_EQ(read(*device, 10), c.left);
        }
    }
}

TEST_F(BtLeDeviceTest, ReadCRCDataHandsOverWhatItHasAfterThreeSilentWaits) {
    send({0x41, 0x42});
    const auto start = clock->steadyNow();
    EXPECT_THAT(readFrame(*device), ElementsAre(0x41, 0x42));
    EXPECT_GE(since(start), 3s);
    EXPECT_LE(since(start), 6s);
}

TEST_F(BtLeDeviceTest, ReadCRCDataStopsAtTheFrameCap) {
    send(Bytes(TerminalProtocolChannel::MAX_FRAME_BYTES + 10, 0x41), 512);
    const auto frame = readFrame(*device);
    EXPECT_EQ(frame.size(), TerminalProtocolChannel::MAX_FRAME_BYTES);
    EXPECT_EQ(read(*device, 100).size(), 10u);
}

TEST_F(BtLeDeviceTest, ZeroBytesCountTowardTheFrameCap) {
    send(Bytes(TerminalProtocolChannel::MAX_FRAME_BYTES + 10, 0x00), 512);
    EXPECT_THAT(readFrame(*device), IsEmpty());
    EXPECT_EQ(read(*device, 100), Bytes(10, 0x00));
}

TEST_F(BtLeDeviceTest, ClearBufferDiscardsAtMostItsLimitWithoutWaiting) {
    const auto start = clock->steadyNow();
    device->clearBuffer();
    send(Bytes(BtLeDevice::MAX_READ + 7, 0x41), 512);
    device->clearBuffer();
    EXPECT_EQ(since(start), 0ms);
    EXPECT_EQ(read(*device, 100).size(), 7u);
}

TEST_F(BtLeDeviceTest, ReceiveQueueKeepsAtMostItsCap) {
    send(Bytes(BtLeDevice::MAX_QUEUED + 100, 0x41), 512);
    std::size_t total = 0;
    for (;;) {
        const auto got = read(*device, BtLeDevice::MAX_READ);
        if (got.empty()) {
            break;
        }
        total += got.size();
    }
    EXPECT_EQ(total, BtLeDevice::MAX_QUEUED);
}

TEST_F(BtLeDeviceTest, ObjectsOfOnePeripheralShareTheReceiveQueue) {
    // Another object built for the same connection, as a reconnection makes.
    const auto again = finder().createDevice(
        device->peripheral(),
        std::vector{device->writeCharacteristic(), device->readCharacteristic()});
    send(toBytes("ABC"));
    EXPECT_THAT(read(*device, 1), ElementsAre('A'));
    EXPECT_THAT(read(*again, 5), ElementsAre('B', 'C'));
}

TEST_F(BtLeDeviceTest, OpenAndCloseOnlyMoveTheFlag) {
    const auto writes = pinpad->writes().size();
    EXPECT_FALSE(device->isOpen());
    device->open();
    device->open();
    EXPECT_TRUE(device->isOpen());
    device->close();
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(pinpad->writes().size(), writes);
    EXPECT_TRUE(pinpad->readRequests().empty());
    EXPECT_TRUE(pinpad->isConnected());
}

TEST_F(BtLeDeviceTest, AFrameReachesAReaderBlockedOnTheMainThread) {
    // This thread runs the main loop; it blocks in the read while the
    // pinpad's bytes come one value at a time.
    const Bytes body = toBytes("OPN000");
    Bytes wire = body;
    wire.push_back(0x17);
    wire.push_back(0xAB);
    wire.push_back(0xCD);
    std::thread peer([&] {
        for (const auto byte : wire) {
            pinpad->notify(readHandle(*pinpad), {byte});
        }
    });
    const auto frame = readFrame(*device);
    peer.join();
    EXPECT_EQ(frame, wire);
}

// A clock that stands still and tells when a wait has begun on it.
class StillClock : public platform::FakeClock {
  public:
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   SteadyTime deadline, const std::function<bool()>& pred) override {
        {
            const platform::MutexLock guard(mutex_);
            ++waits_;
        }
        began_.notify_all();
        return FakeClock::waitUntil(lock, cv, deadline, pred);
    }
    // Real time, as a guard.
    bool waitForAWait(std::chrono::milliseconds timeout) {
        platform::UniqueLock guard(mutex_);
        return began_.wait_for(guard.native(), timeout,
                               [this]() MORVANE_REQUIRES(mutex_) { return waits_ > 0; });
    }

  private:
    platform::Mutex mutex_;
    std::condition_variable began_;
    int waits_ MORVANE_GUARDED_BY(mutex_) = 0;
};

// Within a pinpad exchange, a wait for the pinpad ends at once when another
// thread interrupts the exchange, and does not run past its deadline. The
// clock stands still: a wait that nothing ended would never end.
TEST_F(BtLeDeviceTest, AWaitEndsWhenItsExchangeIsInterruptedOrOver) {
    const auto still = std::make_shared<StillClock>();
    platform::Clock::setShared(still);
    ExchangeLimit limit;
    limit.start(still->steadyNow() + 1h);
    auto waited = std::async(std::launch::async, [&] {
        const ExchangeLimit::Scope scope(limit);
        return device->isAvailable();
    });
    EXPECT_TRUE(still->waitForAWait(10s));
    EXPECT_NE(waited.wait_for(50ms), std::future_status::ready);
    limit.interrupt();
    EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    {
        // Interrupted, it stays so: bytes that wait are left for later.
        send(toBytes("AB"));
        const ExchangeLimit::Scope scope(limit);
        EXPECT_FALSE(device->isAvailable());
        EXPECT_THAT(readFrame(*device), IsEmpty());
    }
    // At the deadline.
    limit.start(still->steadyNow());
    {
        const ExchangeLimit::Scope scope(limit);
        EXPECT_THAT(readFrame(*device), IsEmpty());
    }
    EXPECT_THAT(read(*device, 2), ElementsAre(0x41, 0x42)) << "outside an exchange";
    platform::Clock::setShared(clock);
}

}  // namespace
}  // namespace morvane
