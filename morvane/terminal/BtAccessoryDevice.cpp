#include "morvane/terminal/BtAccessoryDevice.h"

#include <algorithm>
#include <utility>

#include "morvane/platform/accessory/AccessoryManager.h"
#include "morvane/platform/accessory/AccessorySession.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/PLog.h"
#include "morvane/terminal/DeviceReadLoop.h"
#include "morvane/terminal/EADSessionController.h"
#include "morvane/terminal/ExchangeLimit.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane {

using platform::Clock;

namespace {

constexpr const char* kProtocolsKey = "UISupportedExternalAccessoryProtocols";
constexpr std::int64_t kWaitMs = 1000;

// The connected accessory with this serial number, if any.
std::shared_ptr<platform::Accessory> connectedAccessory(const std::string& serialNumber) {
    for (const auto& candidate : platform::AccessoryManager::shared().connectedAccessories()) {
        if (candidate->serialNumber() == serialNumber) {
            return candidate;
        }
    }
    return nullptr;
}

// The last of the host's entries that contains the lower-cased manufacturer:
// the protocol name that the session opens for. None for an empty
// manufacturer, which would be found in every entry.
std::optional<std::string> chosenEntry(const std::vector<std::string>& entries,
                                       const std::string& manufacturer) {
    if (manufacturer.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> chosen;
    for (const auto& entry : entries) {
        if (entry.find(manufacturer) != std::string::npos) {
            chosen = entry;
        }
    }
    return chosen;
}

// ["a", "b"]: protocol names are no secrets.
std::string quotedList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (const auto& name : names) {
        text += (text.size() > 1 ? ", \"" : "\"") + name + "\"";
    }
    return text + "]";
}

}  // namespace

std::optional<std::vector<std::string>> BtAccessoryDevice::HostProtocols::entries() {
    // The host's information as it stands now (the dictionary it set or its
    // Info.plist, read once per resource directory by HostApplication).
    const auto info = platform::HostApplication::infoDictionary();
    const auto list = info.find(kProtocolsKey);
    if (list == info.end() || !list->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> entries;
    for (const auto& entry : *list) {
        // Entries that are not texts are passed over.
        if (entry.is_string()) {
            entries.push_back(entry.get<std::string>());
        }
    }
    return entries;
}

BtAccessoryDevice::BtAccessoryDevice(std::string name, std::string serialNumber,
                                     std::string manufacturer,
                                     std::shared_ptr<HostProtocols> hostProtocols)
    : name_(std::move(name)),
      serialNumber_(std::move(serialNumber)),
      manufacturer_(std::move(manufacturer)),
      hostProtocols_(hostProtocols ? std::move(hostProtocols) : std::make_shared<HostProtocols>()) {
    PLog::info([&] {
        return "Init BtAccessoryDevice -> Name: " + name_ + " - SerialNumber" + serialNumber_ +
               " - manufacturer: " + manufacturer_;
    });
}

void BtAccessoryDevice::setup() {
    const auto accessory = connectedAccessory(serialNumber_);
    if (!accessory) {
        return;
    }
    const std::string manufacturer = platform::Text::toLower(accessory->manufacturer());
    const auto entries = hostProtocols_->entries();
    if (!entries) {
        return;
    }
    if (manufacturer.empty()) {
        // An empty name would be found in every entry.
        return;
    }
    auto& controller = EADSessionController::sharedController();
    for (const auto& entry : *entries) {
        if (entry.find(manufacturer) != std::string::npos) {
            controller.setupControllerForAccessory(accessory, entry);
        }
    }
}

void BtAccessoryDevice::open() {
    PLog::info("Open session");
    auto& controller = EADSessionController::sharedController();
    const auto mine = connectedAccessory(serialNumber_);
    if (const auto session = controller.getSession();
        session && mine && session->accessory() != mine) {
        // The open session is another pinpad's: this pinpad's commands must
        // not reach that one.
        PLog::info("Open session: the open session is another accessory's");
        controller.closeSession();
    }
    if (controller.getSession()) {
        return;
    }
    isOpen_ = true;
    if (!mine || controller.accessory() != mine) {
        // Gone, or set up with none of its protocol strings: the controller
        // would open another accessory's session.
        logSessionNotOpened("no session is set up for it");
        return;
    }
    std::string failure;
    if (!controller.openSession(&failure)) {
        logSessionNotOpened(failure);
    }
}

std::string BtAccessoryDevice::streamName() const {
    const auto accessory = connectedAccessory(serialNumber_);
    return accessory ? platform::AccessorySession::streamName(*accessory) : std::string();
}

std::optional<std::string> BtAccessoryDevice::undeclaredProtocols(
    const platform::Accessory& accessory) {
    const auto entries = hostProtocols_->entries();
    if (!entries) {
        return std::string("the host's information dictionary declares no ") + kProtocolsKey +
               " list; the accessory's protocol strings are " +
               quotedList(accessory.protocolStrings());
    }
    const std::string manufacturer = platform::Text::toLower(accessory.manufacturer());
    const auto chosen = chosenEntry(*entries, manufacturer);
    if (!chosen) {
        return "none of its protocol strings " + quotedList(accessory.protocolStrings()) +
               " is declared by the host's " + kProtocolsKey + " " + quotedList(*entries) +
               " in an entry that contains its manufacturer in lower case (\"" + manufacturer +
               "\")";
    }
    if (!accessory.declaresProtocol(*chosen)) {
        return std::string("the host's ") + kProtocolsKey + " " + quotedList(*entries) +
               " gives \"" + *chosen + "\" (its last entry that contains the manufacturer in " +
               "lower case, \"" + manufacturer + "\"), which is not one of its protocol strings " +
               quotedList(accessory.protocolStrings());
    }
    return std::nullopt;
}

void BtAccessoryDevice::logSessionNotOpened(const std::string& failure) {
    if (!PLog::enabled()) {
        return;
    }
    std::string line = "Accessory session not opened for " + name_;
    if (const auto accessory = connectedAccessory(serialNumber_)) {
        // When the protocol names agree, the session itself could not be
        // opened (its byte stream, most often), as the controller found.
        line += " on " + platform::AccessorySession::streamName(*accessory) + ": " +
                undeclaredProtocols(*accessory).value_or(failure);
    } else {
        line += ": it is no longer connected";
    }
    PLog::log(std::nullopt, PLog::LOG_TYPE_ERROR, line, PLog::NO_NUMBER, std::nullopt);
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
    PLog::info([&] { return std::string("is Open: ") + (open ? "true" : "false"); });
    return open;
}

bool BtAccessoryDevice::isAvailable() {
    const bool available = waitForData(kWaitMs);
    PLog::info([&] { return std::string("isAvailable: ") + (available ? "true" : "false"); });
    return available;
}

void BtAccessoryDevice::write(const Bytes& data) {
    PLog::info("Write: ");
    EADSessionController::sharedController().writeData(data);
}

bool BtAccessoryDevice::waitForData(std::int64_t limitMs) {
    return waitForData(limitMs, Clock::SteadyTime::max());
}

bool BtAccessoryDevice::waitForData(std::int64_t limitMs, Clock::SteadyTime cap) {
    const auto clock = Clock::shared();
    auto end = std::min(DeviceReadLoop::waitDeadline(*clock, limitMs), cap);
    // Within a pinpad exchange: never past its deadline, and not at all
    // once it is interrupted.
    const ExchangeLimit* const limit = ExchangeLimit::current();
    if (limit) {
        if (limit->interrupted()) {
            return false;
        }
        end = std::min(end, limit->deadline());
    }
    auto& controller = EADSessionController::sharedController();
    const auto input = controller.getInput();
    if (!input) {
        return false;
    }
    // Kept bytes, or what one read of the stream brings.
    if (input->fill()) {
        return true;
    }
    const auto& session = input->session();
    for (;;) {
        if (session->inputStream().atEnd()) {
            // The line hung up (found by this read, an earlier one or the
            // wait): the pinpad is gone, and nothing more will come.
            controller.streamEnded(session);
            return false;
        }
        if (clock->steadyNow() >= end || controller.getInput() != input) {
            return false;
        }
        session->inputStream().waitForBytes(*clock, end, limit ? limit->descriptor() : -1);
        if (session->isClosed() || (limit && limit->interrupted())) {
            return false;
        }
        const bool available = input->fill();
        if (clock->steadyNow() >= end) {
            // Bytes found in the pass in which the time ran out do not
            // count; they stay kept for the next read.
            return false;
        }
        if (available) {
            return true;
        }
    }
}

void BtAccessoryDevice::read(std::int64_t len, const ReadCompletion& onComplete) {
    PLog::info("Read");
    const auto length = static_cast<std::size_t>(std::clamp<std::int64_t>(len, 0, MAX_READ));
    Bytes bytes;
    if (waitForData(kWaitMs)) {
        if (const auto input = EADSessionController::sharedController().getInput()) {
            bytes = input->take(length);
        }
    }
    onComplete(bytes);
}

void BtAccessoryDevice::readCRCData(const FrameCompletion& onComplete) {
    PLog::info("Read CRC data");
    auto& controller = EADSessionController::sharedController();
    // The input that the last link check found: the next bytes come from it.
    std::shared_ptr<EADSessionController::Input> input;
    const DeviceReadLoop::Transport transport{
        [&] {
            input = controller.getInput();
            return input != nullptr;
        },
        [this](Clock::SteadyTime cap) { return waitForData(kWaitMs, cap); },
        [&](const DeviceReadLoop::Consumer& consumer) { input->consume(consumer); }};
    const Bytes frame = DeviceReadLoop::readCRCData(transport, MAX_SILENT_WAITS, *Clock::shared());
    onComplete(frame);
}

void BtAccessoryDevice::clearBuffer() {
    PLog::info("Clear buffer");
    if (const auto input = EADSessionController::sharedController().getInput()) {
        input->discard(static_cast<std::size_t>(MAX_READ));
    }
}

}  // namespace morvane
