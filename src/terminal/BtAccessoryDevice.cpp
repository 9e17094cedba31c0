/*
 * Drives one accessory, picked by its serial number, through the shared session controller.
 * setup() hands the controller the accessory and a protocol name; open() and close() then act on
 * that same controller. No session is kept here between calls: the reading methods ask the
 * controller for the current one each time. read() and readCRCData() rely on waitForData() to wait
 * for input, and pass their result to a completion before they return.
 */
#include "morvane/terminal/BtAccessoryDevice.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/PLog.h"
#include "morvane/terminal/DeviceReadLoop.h"
#include "morvane/terminal/EADSessionController.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {

using platform::Clock;

namespace {

constexpr const char* kProtocolsKey = "UISupportedExternalAccessoryProtocols";
constexpr std::int64_t kWaitMs = 1000;

// Rounds down: 10.9 s becomes 10. The time limit of waitForData() is compared in these whole
// seconds.
std::int64_t wholeSeconds(Clock::WallTime t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

BtAccessoryDevice::BtAccessoryDevice(std::string name, std::string serialNumber,
                                     std::string manufacturer)
    : name_(std::move(name)),
      serialNumber_(std::move(serialNumber)),
      manufacturer_(std::move(manufacturer)) {
    PLog::info("Init BtAccessoryDevice -> Name: " + name_ + " - SerialNumber" + serialNumber_ +
               " - manufacturer: " + manufacturer_);
}

void BtAccessoryDevice::setup() {
    std::shared_ptr<platform::Accessory> accessory;
    for (const auto& candidate : platform::AccessoryManager::shared().connectedAccessories()) {
        if (candidate->serialNumber() == serialNumber_) {
            accessory = candidate;
            break;
        }
    }
    // Without a match the controller is left untouched, and the caller is not told.
    if (!accessory) {
        return;
    }
    const std::string manufacturer = platform::Text::toLower(accessory->manufacturer());
    const auto info = platform::HostApplication::resourcePropertyList("Info", "plist");
    if (!info || !info->is_object()) {
        return;
    }
    const auto entries = info->find(kProtocolsKey);
    if (entries == info->end() || !entries->is_array()) {
        return;
    }
    if (manufacturer.empty()) {
        // An empty name would be found in every entry.
        return;
    }
    auto& controller = EADSessionController::sharedController();
    for (const auto& entry : *entries) {
        // The entry is matched as written against the lowered name: "acme" is found in
        // "com.acme.pos". Each matching entry leads to its own call, in list order.
        if (entry.is_string() &&
            entry.get_ref<const std::string&>().find(manufacturer) != std::string::npos) {
            controller.setupControllerForAccessory(accessory, entry.get<std::string>());
        }
    }
}

void BtAccessoryDevice::open() {
    PLog::info("Open session");
    auto& controller = EADSessionController::sharedController();
    if (!controller.getSession()) {
        // Set before the controller is asked: it records the request, not the outcome, and
        // isOpen() reports just this flag. A session that already exists leaves it unchanged.
        isOpen_ = true;
        controller.openSession();
    }
}

void BtAccessoryDevice::close() {
    PLog::info("Close session");
    auto& controller = EADSessionController::sharedController();
    if (controller.getSession()) {
        isOpen_ = false;
        controller.closeSession();
    }
}

bool BtAccessoryDevice::isOpen() {
    const bool open = isOpen_;
    PLog::info(std::string("is Open: ") + (open ? "true" : "false"));
    return open;
}

bool BtAccessoryDevice::isAvailable() {
    const bool available = waitForData(kWaitMs);
    PLog::info(std::string("isAvailable: ") + (available ? "true" : "false"));
    return available;
}

void BtAccessoryDevice::write(const Bytes& data) {
    PLog::info("Write: ");
    EADSessionController::sharedController().writeData(data);
}

bool BtAccessoryDevice::waitForData(std::int64_t limitMs) {
    const auto clock = Clock::shared();
    const auto startWall = clock->wallNow();
    const std::int64_t start = wholeSeconds(startWall);
    auto& controller = EADSessionController::sharedController();
    const auto session = controller.getSession();
    if (!session) {
        return false;
    }
    auto& input = session->inputStream();
    // The wait ends when the whole seconds have moved past start + limit.
    const auto end = DeviceReadLoop::waitEnd(startWall, limitMs);
    // Bytes already there count at once, before any look at the time.
    bool available = input.hasBytesAvailable();
    for (;;) {
        if (available) {
            return true;
        }
        const auto now = clock->wallNow();
        // With a limit of 1000 the difference must reach 2. A wait begun at 10.9 s ends at 12.0,
        // after 1.1 s; one begun at 10.0 lasts the full 2 s.
        if (wholeSeconds(now) - start > limitMs / 1000) {
            return false;
        }
        // A session that was closed or replaced meanwhile ends the wait: input is the stream of
        // the old one.
        if (controller.getSession() != session) {
            return false;
        }
        // The end is wall time but the stream waits on the steady clock, so the time left is
        // worked out afresh in each pass and carried over.
        input.waitForBytes(*clock, clock->steadyNow() + (end - now));
        if (session->isClosed()) {
            return false;
        }
        available = input.hasBytesAvailable();
        if (wholeSeconds(clock->wallNow()) - start > limitMs / 1000) {
            // Bytes found in the pass in which the time ran out do not count.
            return false;
        }
    }
}

void BtAccessoryDevice::read(std::int64_t len, const ReadCompletion& onComplete) {
    PLog::info("Read");
    // A negative length becomes 0 and one above MAX_READ becomes MAX_READ, which bounds the buffer
    // below.
    const auto length = static_cast<std::size_t>(std::clamp<std::int64_t>(len, 0, MAX_READ));
    Bytes bytes;
    if (waitForData(kWaitMs)) {
        // Asked for again, since the session may have gone during the wait.
        if (const auto session = EADSessionController::sharedController().getSession()) {
            bytes.resize(length);
            const long n = session->inputStream().read(bytes.data(), length);
            // Trimmed to what arrived; an error and an empty read both give an empty result.
            bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        }
    }
    // Called after a timeout or without a session too, then with no bytes.
    onComplete(bytes);
}

void BtAccessoryDevice::readCRCData(const FrameCompletion& onComplete) {
    PLog::info("Read CRC data");
    auto& controller = EADSessionController::sharedController();
    // The session that the last link check found: the next byte is read from it.
    std::shared_ptr<platform::AccessorySession> session;
    // Three steps for the read loop: look for a session, wait for data, take one byte. The byte
    // step dereferences what the link check stored, so a successful check must come first. The
    // lambdas refer to locals of this call, so the transport must not outlive it.
    const DeviceReadLoop::Transport transport{[&] {
                                                  session = controller.getSession();
                                                  return session != nullptr;
                                              },
                                              [this] { return waitForData(kWaitMs); },
                                              [&]() -> std::optional<std::uint8_t> {
                                                  std::uint8_t byte = 0;
                                                  if (session->inputStream().read(&byte, 1) <= 0) {
                                                      return std::nullopt;
                                                  }
                                                  return byte;
                                              }};
    const Bytes frame = DeviceReadLoop::readCRCData(transport, MAX_SILENT_WAITS);
    onComplete(frame);
}

void BtAccessoryDevice::clearBuffer() {
    PLog::info("Clear buffer");
    // One read without a wait: at most MAX_READ bytes are dropped, and what arrives later stays.
    if (const auto session = EADSessionController::sharedController().getSession()) {
        Bytes discard(static_cast<std::size_t>(MAX_READ));
        session->inputStream().read(discard.data(), discard.size());
    }
}

}  // namespace morvane
