// The udev accessory source on umockdev's emulated sysfs and udev. ctest
// runs these suites (named Umockdev*) with umockdev's preload; run by hand
// they need `umockdev-wrapper`.
#include "morvane/platform/accessory/UdevAccessorySource.h"

#include <gtest/gtest.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/platform/accessory/AccessoryLink.h"
#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/platform/runloop/RunLoop.h"

namespace morvane::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTty = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0";

// A USB CDC-ACM pinpad as umockdev-record shows one: the USB device, its
// interface and the tty, with the properties udev's rules give them. On port
// "1-2" it is ttyACM0, on "1-3" ttyACM1, and so on.
std::string recordedPinpad(const std::string& port, const std::string& vendor,
                           const std::string& serial) {
    const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/" + port;
    const int index = port.back() - '2';
    const std::string tty = "ttyACM" + std::to_string(index);
    return "P: " + usb +
           "\n"
           "N: bus/usb/001/00" +
           std::to_string(index + 2) +
           "\n"
           "E: DEVTYPE=usb_device\n"
           "E: SUBSYSTEM=usb\n"
           "E: ID_VENDOR=ACME_Corp\n"
           "E: ID_VENDOR_ID=" +
           vendor +
           "\n"
           "E: ID_MODEL_ID=3070\n"
           "A: idVendor=" +
           vendor +
           "\n"
           "A: idProduct=3070\n"
           "A: manufacturer=ACME Corp\n"
           "A: product=ACME Pinpad\n"
           "A: serial=" +
           serial +
           "\n\n"
           "P: " +
           usb + "/" + port +
           ":1.0\n"
           "E: DEVTYPE=usb_interface\n"
           "E: SUBSYSTEM=usb\n"
           "E: DRIVER=cdc_acm\n"
           "A: bInterfaceNumber=00\n"
           "A: bInterfaceClass=02\n\n"
           "P: " +
           usb + "/" + port + ":1.0/tty/" + tty +
           "\n"
           "N: " +
           tty +
           "\n"
           "E: SUBSYSTEM=tty\n"
           "E: DEVNAME=/dev/" +
           tty +
           "\n"
           "E: ID_BUS=usb\n"
           "E: ID_VENDOR=ACME_Corp\n"
           "E: ID_VENDOR_ENC=ACME\\x20Corp\n"
           "E: ID_VENDOR_ID=" +
           vendor +
           "\n"
           "E: ID_MODEL=ACME_Pinpad\n"
           "E: ID_MODEL_ID=3070\n"
           "E: ID_SERIAL=ACME_Corp_ACME_Pinpad_" +
           serial +
           "\n"
           "E: ID_SERIAL_SHORT=" +
           serial +
           "\n"
           "E: ID_USB_INTERFACE_NUM=00\n"
           "E: ID_USB_DRIVER=cdc_acm\n"
           "E: DEVLINKS=/dev/serial/by-id/usb-ACME_Corp_ACME_Pinpad_" +
           serial + "-if00\n";
}

// What the accessory observers heard.
struct Notification {
    AccessoryManager::Event event;
    std::shared_ptr<Accessory> accessory;
};

class UmockdevAccessorySourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* preload = std::getenv("LD_PRELOAD");
        if (!preload || !std::strstr(preload, "libumockdev-preload")) {
            GTEST_SKIP() << "needs umockdev's preload: run through ctest or umockdev-wrapper";
        }
        testbed = umockdev_testbed_new();
        observer = AccessoryManager::shared().addObserver(
            [this](AccessoryManager::Event event, const std::shared_ptr<Accessory>& a) {
                std::lock_guard lock(mutex);
                heard.push_back({event, a});
            });
    }

    void TearDown() override {
        source.reset();
        observer.reset();
        for (const auto& a : AccessoryManager::shared().connectedAccessories()) {
            AccessoryManager::shared().unregisterAccessory(a);
        }
        if (testbed) {
            g_object_unref(testbed);
        }
    }

    void plugIn(const std::string& text) {
        GError* error = nullptr;
        // Adding a recorded device sends its "add" uevents.
        ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, text.c_str(), &error))
            << (error ? error->message : "");
    }
    void unplug(const std::string& syspath) {
        // udev announces the removal while the device is still known.
        umockdev_testbed_uevent(testbed, syspath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, syspath.c_str());
    }

    void start(SerialPinpadTable table) {
        std::string why;
        source = UdevAccessorySource::start(std::move(table), why);
        ASSERT_TRUE(source) << why;
    }
    static SerialPinpadTable acmeTable() {
        return {{.vendorId = "0B00", .productId = "3070", .protocolStrings = {"com.acme.pinpad"}}};
    }

    std::vector<Notification> notifications() {
        std::lock_guard lock(mutex);
        return heard;
    }
    std::size_t count() { return notifications().size(); }
    // Runs the main loop (where the source handles udev's events) until
    // `n` notifications came.
    bool pumpUntilCount(std::size_t n) {
        return RunLoop::main().runUntil([&] { return count() >= n; }, 10s);
    }

    UMockdevTestbed* testbed = nullptr;
    std::mutex mutex;
    std::vector<Notification> heard;
    AccessoryManager::ObserverToken observer;
    std::unique_ptr<UdevAccessorySource> source;
};

TEST_F(UmockdevAccessorySourceTest, APluggedPinpadConnectsAndDisconnectsOnceWithItsUdevTexts) {
    start(acmeTable());
    EXPECT_EQ(count(), 0u);

    plugIn(recordedPinpad("1-2", "0b00", "123"));
    ASSERT_TRUE(pumpUntilCount(1));
    const auto connected = notifications().front();
    EXPECT_EQ(connected.event, AccessoryManager::Event::Connected);
    const auto& a = *connected.accessory;
    EXPECT_EQ(a.manufacturer(), "ACME Corp");
    EXPECT_EQ(a.serialNumber(), "123");
    EXPECT_EQ(a.streamPath(), "/dev/ttyACM0");
    EXPECT_EQ(a.protocolStrings(), std::vector<std::string>{"com.acme.pinpad"});
    EXPECT_EQ(a.baudRate(), Accessory::DEFAULT_BAUD_RATE);
    EXPECT_EQ(AccessoryManager::shared().connectedAccessories(),
              std::vector<std::shared_ptr<Accessory>>{connected.accessory});
    EXPECT_EQ(source->accessories(), std::vector<std::shared_ptr<Accessory>>{connected.accessory});

    // Its stream path is the pinpad's line.
    const auto link = AccessoryLink::openPath(a.streamPath(), a.baudRate());
    ASSERT_TRUE(link);
    const int pinpadEnd = umockdev_testbed_get_dev_fd(testbed, "/dev/ttyACM0");
    ASSERT_GE(pinpadEnd, 0);
    ASSERT_EQ(::write(link->descriptor(), "\x16OPN", 4), 4);
    char received[4] = {};
    ASSERT_EQ(::read(pinpadEnd, received, sizeof received), 4);
    EXPECT_EQ(std::string(received, 4), "\x16OPN");
    link->close();

    unplug(kTty);
    ASSERT_TRUE(pumpUntilCount(2));
    const auto gone = notifications()[1];
    EXPECT_EQ(gone.event, AccessoryManager::Event::Disconnected);
    EXPECT_EQ(gone.accessory, connected.accessory);
    EXPECT_TRUE(AccessoryManager::shared().connectedAccessories().empty());
    EXPECT_TRUE(source->accessories().empty());

    // Nothing else was announced: a later pinpad is the next notification.
    plugIn(recordedPinpad("1-3", "0b00", "456"));
    ASSERT_TRUE(pumpUntilCount(3));
    EXPECT_EQ(notifications()[2].accessory->serialNumber(), "456");
    EXPECT_EQ(count(), 3u);
}

TEST_F(UmockdevAccessorySourceTest, DevicesThatMatchNoEntryAreNotAnnounced) {
    start({{.vendorId = "0b00", .productId = "9999", .protocolStrings = {"com.acme.pinpad"}},
           {.vendorId = "1234", .protocolStrings = {"com.other.pinpad"}}});
    // Vendor 0b00 but another product, then a vendor that no entry names.
    plugIn(recordedPinpad("1-2", "0b00", "123"));
    plugIn(recordedPinpad("1-3", "ffff", "456"));
    // A vendor that one entry takes for every product: handled after the
    // two before it, so they were passed over.
    plugIn(recordedPinpad("1-4", "1234", "789"));
    ASSERT_TRUE(pumpUntilCount(1));
    const auto all = notifications();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].accessory->serialNumber(), "789");
    EXPECT_EQ(all[0].accessory->protocolStrings(), std::vector<std::string>{"com.other.pinpad"});
}

TEST_F(UmockdevAccessorySourceTest, APinpadPresentAtStartIsAnnouncedOnceAndGoesWithTheSource) {
    plugIn(recordedPinpad("1-2", "0b00", "123"));
    SerialPinpadTable table = acmeTable();
    // The host names the maker when the USB descriptors name a chip's.
    table[0].manufacturer = "ACME";
    table[0].baudRate = 115200;
    start(table);
    // Registered before start() returned.
    ASSERT_EQ(count(), 1u);
    const auto present = notifications().front().accessory;
    EXPECT_EQ(present->manufacturer(), "ACME");
    EXPECT_EQ(present->baudRate(), 115200);

    // Announced once: the next notification is the next pinpad's.
    plugIn(recordedPinpad("1-3", "0b00", "456"));
    ASSERT_TRUE(pumpUntilCount(2));
    EXPECT_EQ(notifications()[1].accessory->serialNumber(), "456");
    EXPECT_EQ(count(), 2u);

    source.reset();
    const auto all = notifications();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].event, AccessoryManager::Event::Disconnected);
    EXPECT_EQ(all[3].event, AccessoryManager::Event::Disconnected);
    EXPECT_TRUE(AccessoryManager::shared().connectedAccessories().empty());
}

}  // namespace
}  // namespace morvane::platform
