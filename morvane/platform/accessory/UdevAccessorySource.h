#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morvane/Export.h"
#include "morvane/platform/accessory/Accessory.h"
#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/runloop/RunLoop.h"

namespace morvane::platform {

// Which plugged serial devices are pinpads, and what to declare for them.
struct SerialPinpadMatch {
    // The USB vendor id: four hex digits, as udev gives it (ID_VENDOR_ID,
    // "0b00"), in either case.
    std::string vendorId{};
    // The USB product id (ID_MODEL_ID); empty: every product of the vendor.
    std::string productId{};
    // The USB interface number (ID_USB_INTERFACE_NUM, "00"), for a device
    // with several serial interfaces; empty: any of them.
    std::string interfaceNumber{};
    // The protocol names declared for the accessory: the host's
    // "UISupportedExternalAccessoryProtocols" list chooses among them by the
    // lower-cased manufacturer.
    std::vector<std::string> protocolStrings{};
    // The manufacturer text to use instead of the one of the USB
    // descriptors (a USB-serial bridge names its chip's maker); empty:
    // udev's.
    std::string manufacturer{};
    int baudRate = Accessory::DEFAULT_BAUD_RATE;
};
using SerialPinpadTable = std::vector<SerialPinpadMatch>;

// Announces plugged serial pinpads through udev, as the phone platform
// announced its accessories: a tty device that matches an entry of the
// host's table (the first entry that matches) is registered with the
// AccessoryManager when it appears, with the manufacturer and serial number
// from its udev properties (ID_VENDOR_ENC or ID_VENDOR, ID_SERIAL_SHORT; the
// USB device's descriptors when udev has none) and its device node as the
// stream path, and unregistered when it goes. The accessory notifications
// then reach the accessory finder as on the phone.
//
//     std::string why;
//     auto source = UdevAccessorySource::start(
//         {{.vendorId = "0b00", .productId = "3070", .protocolStrings = {"com.acme.pinpad"}}},
//         why);
//     if (!source) { /* register pinpads by hand: AccessoryManager */ }
//
// Hot-plug needs udevd (systemd-udevd) running; the user must be allowed to
// open the device node (on Debian, the group "dialout").
//
// Threads: the accessory notifications (and so DevicesManager's listener
// calls) come on the thread that calls start() for the devices present
// then, on `loop`'s thread for later changes, and on the thread that
// destroys the source for the accessories it unregisters then. accessories()
// and the destructor may be called from any thread.
//
// Ownership: the host owns the source; the source keeps the accessories it
// registered until it is destroyed. Later changes are seen only while
// `loop` runs (the default, the main loop, lives for the whole process).
class MORVANE_EXPORT UdevAccessorySource {
  public:
    // Starts watching. The devices present now are registered before this
    // returns, once each; later changes are handled on `loop`'s thread, so
    // the notifications come there. None, with the reason in `why`, when
    // udev cannot be used.
    static std::unique_ptr<UdevAccessorySource> start(
        SerialPinpadTable table, std::string& why, RunLoop& loop = RunLoop::main(),
        AccessoryManager& manager = AccessoryManager::shared());
    // Stops watching and unregisters the accessories it registered. Any
    // thread.
    ~UdevAccessorySource();
    UdevAccessorySource(const UdevAccessorySource&) = delete;
    UdevAccessorySource& operator=(const UdevAccessorySource&) = delete;

    // The accessories registered now, in the order they came.
    std::vector<std::shared_ptr<Accessory>> accessories() const;

  private:
    class MORVANE_NO_EXPORT Impl;
    explicit UdevAccessorySource(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    const std::shared_ptr<Impl> impl_;
};

}  // namespace morvane::platform
