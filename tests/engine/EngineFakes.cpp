/*
 * Plays the host and the pinpad for engine tests and records what each one sees. RecordingDisplay
 * and ScriptedPinpad write into a Timeline, and when they share one a test can check the order of
 * events across both. The pinpad cuts frames out of the bytes written to it, queues its answers at
 * once and hands them out through read or readCRCData. Callbacks, completions and timeline entries
 * are made after a fake releases its own mutex, except answerFor, which runs under it. LogCapture
 * and SelectedPinpad register their fake process-wide for a scope, so two of one kind should not
 * overlap.
 */
#include "engine/EngineFakes.h"

#include <algorithm>
#include <cstdio>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/support/PLog.h"
#include "morvane/terminal/CRC16.h"
#include "morvane/terminal/DevicesManager.h"

namespace morvane::test {

namespace {
constexpr std::uint8_t kEot = 0x04;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kSyn = 0x16;
constexpr std::uint8_t kEtb = 0x17;
constexpr std::uint8_t kCan = 0x18;
}  // namespace

std::string printable(const Bytes& bytes) {
    std::string out;
    for (const std::uint8_t b : bytes) {
        // DEL (0x7F) is a control byte, hence the strict upper bound. The bytes 0x16 0x43 become
        // "<16>C".
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", b);
            out += hex;
        }
    }
    return out;
}

bool pumpMain(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return platform::RunLoop::main().runUntil(pred, timeout);
}

void drainMain() {
    // A task may queue another one, so passes repeat until one reports that nothing ran. A task
    // that always requeues itself as due would keep this from returning.
    while (platform::RunLoop::main().runDue() > 0) {
    }
}

// --- Timeline -----------------------------------------------------------------

void Timeline::add(std::string event) {
    {
        const platform::MutexLock lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Wakes every waiter, since each may be waiting for a different event or count.
    changed_.notify_all();
}

std::vector<std::string> Timeline::events() const {
    const platform::MutexLock lock(mutex_);
    return events_;
}

std::size_t Timeline::count(const std::string& event) const {
    const platform::MutexLock lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
}

bool Timeline::waitFor(const std::string& event, std::size_t count,
                       std::chrono::milliseconds timeout) const {
    platform::UniqueLock lock(mutex_);
    // The predicate is tested before the first sleep, so an event added earlier satisfies the wait
    // at once. More than `count` occurrences also pass, while clear() starts the counting again
    // from zero.
    return changed_.wait_for(lock.native(), timeout, [&]() MORVANE_REQUIRES(mutex_) {
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= count;
    });
}

void Timeline::clear() {
    const platform::MutexLock lock(mutex_);
    events_.clear();
}

// --- Host listeners and the log -----------------------------------------------

void RecordingDisplay::showMessage(const std::string& text, TerminalMessageType messageCode) {
    {
        const platform::MutexLock lock(mutex_);
        threads_.emplace_back(text, std::this_thread::get_id());
    }
    // Runs before the timeline entry is added, so whatever the callback records comes ahead of the
    // "host:" line for this text.
    if (onShow) {
        onShow(text);
    }
    timeline_->add("host: " + text + " (" + std::to_string(rawValue(messageCode)) + ")");
}

void RecordingDisplay::showMessage(const std::string& text, TerminalMessageType messageCode,
                                   const std::string& secondText) {
    {
        const platform::MutexLock lock(mutex_);
        threads_.emplace_back(text, std::this_thread::get_id());
    }
    timeline_->add("host: " + text + " (" + std::to_string(rawValue(messageCode)) + ") " +
                   secondText);
}

std::optional<std::thread::id> RecordingDisplay::threadOf(const std::string& text) const {
    const platform::MutexLock lock(mutex_);
    for (const auto& [shown, thread] : threads_) {
        // The first arrival wins: when a text is shown twice, the thread of the second showing is
        // not reported.
        if (shown == text) {
            return thread;
        }
    }
    return std::nullopt;
}

void RecordingLog::dump(const std::string& log) {
    const platform::MutexLock lock(mutex_);
    lines_.push_back(log);
}

std::vector<std::string> RecordingLog::messages() const {
    const platform::MutexLock lock(mutex_);
    std::vector<std::string> messages;
    for (const auto& line : lines_) {
        // ", Message: " is 11 characters long, which is the offset used below. Searching for ",
        // Number: " from the right keeps a message whole even if it contains that marker itself.
        // An empty message is kept, and a line without both markers is skipped.
        const auto start = line.find(", Message: ");
        const auto end = line.rfind(", Number: ");
        if (start != std::string::npos && end != std::string::npos && end >= start + 11) {
            messages.push_back(line.substr(start + 11, end - start - 11));
        }
    }
    return messages;
}

bool RecordingLog::contains(const std::string& message) const {
    // messages() takes the lock itself, so it must not be held here.
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
}

bool RecordingLog::anyLineContains(const std::string& part) const {
    const platform::MutexLock lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(part) != line.npos; });
}

LogCapture::LogCapture() : log_(std::make_shared<RecordingLog>()) {
    PLog::setInterceptor(log_);
}

LogCapture::~LogCapture() {
    // Clears the interceptor instead of putting back an earlier one, so an outer capture would
    // stop recording here.
    PLog::setInterceptor(nullptr);
}

// --- Pinpad ---------------------------------------------------------------------

bool ScriptedPinpad::isAvailable() {
    const platform::MutexLock lock(mutex_);
    return !input_.empty();
}

void ScriptedPinpad::write(const Bytes& data) {
    std::vector<std::string> received;
    {
        const platform::MutexLock lock(mutex_);
        if (data == Bytes{kCan} && answersCan_) {
            // Written alone, as the kit writes it: the pinpad drops what it
            // was doing and acknowledges.
            input_.push_back(kEot);
        }
        pendingWrite_.insert(pendingWrite_.end(), data.begin(), data.end());
        for (;;) {
            // Control bytes (CAN, the kit's NAK) carry no command.
            const auto syn = std::find(pendingWrite_.begin(), pendingWrite_.end(), kSyn);
            // Drops everything ahead of the next SYN. With no SYN in the buffer this empties it,
            // and the ETB search below then ends the loop.
            pendingWrite_.erase(pendingWrite_.begin(), syn);
            const auto etb = std::find(pendingWrite_.begin(), pendingWrite_.end(), kEtb);
            // A frame is SYN, command, ETB and two check bytes. Until ETB and both check bytes are
            // there, the partial frame stays in pendingWrite_ for the next write, so a frame may
            // arrive in pieces and one write may carry several.
            if (etb == pendingWrite_.end() || pendingWrite_.end() - etb < 3) {
                break;
            }
            const std::string command(pendingWrite_.begin() + 1, etb);
            pendingWrite_.erase(pendingWrite_.begin(), etb + 3);
            commands_.push_back(command);
            received.push_back(command);

            // By default the first three characters are echoed with six zeros: "CLO000" is
            // answered by "CLO000000".
            Bytes body = answerFor ? answerFor(command) : toBytes(command.substr(0, 3) + "000000");
            body.push_back(kEtb);
            const CRC16 crc;
            // The check covers the body and its ETB but not the SYN, so ETB has to be appended
            // before this.
            const Bytes check = crc.crcToBytes(crc.calculate(body));
            input_.push_back(kAck);
            input_.push_back(kSyn);
            input_.insert(input_.end(), body.begin(), body.end());
            input_.insert(input_.end(), check.begin(), check.end());
        }
    }
    // Done after the lock is released, so onCommand may call the pinpad. The answer is already
    // queued by then.
    for (const auto& command : received) {
        if (onCommand) {
            onCommand(command);
        }
        timeline_->add("pinpad: " + command);
    }
}

void ScriptedPinpad::read(std::int64_t len, const ReadCompletion& onComplete) {
    Bytes out;
    {
        const platform::MutexLock lock(mutex_);
        while (!input_.empty() && static_cast<std::int64_t>(out.size()) < len) {
            out.push_back(input_.front());
            input_.pop_front();
        }
    }
    // Called on the reader's own thread before read returns, with fewer than `len` bytes, or none,
    // when the queue runs short.
    onComplete(out);
}

void ScriptedPinpad::readCRCData(const FrameCompletion& onComplete) {
    Bytes out;
    {
        const platform::MutexLock lock(mutex_);
        while (!input_.empty()) {
            const std::uint8_t b = input_.front();
            input_.pop_front();
            // Zero bytes are dropped only up to ETB. The two check bytes below are taken as they
            // are, because a zero there is part of the value.
            if (b != 0) {
                out.push_back(b);
            }
            if (b == kEtb) {
                for (int k = 0; k < 2 && !input_.empty(); ++k) {
                    out.push_back(input_.front());
                    input_.pop_front();
                }
                break;
            }
        }
    }
    onComplete(out);
}

void ScriptedPinpad::clearBuffer() {
    const platform::MutexLock lock(mutex_);
    input_.clear();
}

void ScriptedPinpad::setAnswersCan(bool answers) {
    const platform::MutexLock lock(mutex_);
    answersCan_ = answers;
}

std::vector<std::string> ScriptedPinpad::commands() const {
    const platform::MutexLock lock(mutex_);
    return commands_;
}

SelectedPinpad::SelectedPinpad(std::string name, std::shared_ptr<Timeline> timeline)
    : pinpad_(std::make_shared<ScriptedPinpad>(std::move(name), std::move(timeline))) {
    DevicesManager::shared().selectDevice(pinpad_);
}

SelectedPinpad::~SelectedPinpad() {
    // The way a selection ends: the pinpad goes away.
    DevicesManager::shared().btAccessoryDidDisconnect(pinpad_);
}

}  // namespace morvane::test
