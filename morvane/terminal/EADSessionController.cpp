#include "morvane/terminal/EADSessionController.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "morvane/platform/log/SystemLog.h"
#include "morvane/platform/runloop/RunLoop.h"

namespace morvane {

using platform::AccessoryManager;
using platform::AccessorySession;
using platform::StreamEvent;
using platform::SystemLog;

namespace {

// The most that one read of the stream takes into the kept input.
constexpr std::size_t kReadChunk = 4096;

}  // namespace

EADSessionController::Input::Input(std::shared_ptr<AccessorySession> session)
    : session_(std::move(session)) {}

bool EADSessionController::Input::fillLocked() {
    if (!pending_.empty()) {
        return true;
    }
    std::uint8_t* room = pending_.reserve(kReadChunk);
    const long n = session_->inputStream().read(room, kReadChunk);
    pending_.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
    return !pending_.empty();
}

bool EADSessionController::Input::fill() {
    platform::MutexLock lock(mutex_);
    return fillLocked();
}

Bytes EADSessionController::Input::take(std::size_t most) {
    platform::MutexLock lock(mutex_);
    if (most == 0 || !fillLocked()) {
        return {};
    }
    return pending_.take(most);
}

void EADSessionController::Input::consume(const DeviceReadLoop::Consumer& consumer) {
    platform::MutexLock lock(mutex_);
    fillLocked();
    pending_.drop(consumer(pending_.bytes()));
}

void EADSessionController::Input::discard(std::size_t most) {
    platform::MutexLock lock(mutex_);
    const std::size_t kept = std::min(most, pending_.size());
    pending_.drop(kept);
    std::size_t rest = most - kept;
    if (rest == 0 || !pending_.empty() || session_->inputStream().knownEmpty()) {
        // Nothing waits in the stream, as the run loop's poll of this pass
        // found: no read that would return nothing.
        return;
    }
    // What waits in the stream goes through a small buffer on the stack,
    // read after read while each fills it, rather than into a buffer of
    // `most` bytes made for each call: the link clears its input before
    // every command, and the input is nearly always empty (one read that
    // returns nothing).
    std::array<std::uint8_t, 4096> scratch;
    while (rest > 0) {
        const std::size_t ask = std::min(rest, scratch.size());
        const long got = session_->inputStream().read(scratch.data(), ask);
        if (got <= 0) {
            return;
        }
        rest -= static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < ask) {
            return;  // nothing more waited
        }
    }
}

EADSessionController& EADSessionController::sharedController() {
    // Never destroyed: stream events and accessory notifications may still
    // come while the process exits.
    static EADSessionController* const instance = new EADSessionController();
    return *instance;
}

EADSessionController::EADSessionController() {
    observer_ = AccessoryManager::shared().addObserver(
        [this](AccessoryManager::Event event, const std::shared_ptr<platform::Accessory>& a) {
            if (event == AccessoryManager::Event::Disconnected) {
                accessoryDidDisconnect(a);
            }
        });
}

void EADSessionController::setupControllerForAccessory(
    std::shared_ptr<platform::Accessory> accessory, const std::string& protocolString) {
    SystemLog::write("setupControllerForAccessory entered protocolString is " + protocolString);
    platform::MutexLock lock(mutex_);
    accessory_ = std::move(accessory);
    protocolString_ = protocolString;
}

bool EADSessionController::openSession(std::string* failure) {
    std::shared_ptr<platform::Accessory> accessory;
    std::string protocolString;
    std::uint64_t generation = 0;
    {
        platform::MutexLock lock(mutex_);
        accessory = accessory_;
        protocolString = protocolString_;
        generation = ++generation_;
    }
    auto session = AccessorySession::open(
        accessory, protocolString,
        [this, generation](StreamEvent event) { handleEvent(generation, event); }, failure);
    if (!session) {
        SystemLog::write("creating session failed");
        return false;
    }
    std::shared_ptr<AccessorySession> replaced;
    {
        platform::MutexLock lock(mutex_);
        if (generation_ != generation) {
            // Another open or close came in between: this one is stale.
            replaced = std::move(session);
        } else {
            replaced = std::exchange(session_, session);
            input_ = std::make_shared<Input>(session);
            writeData_.clear();
        }
    }
    if (replaced) {
        replaced->close();
    }
    return true;
}

void EADSessionController::closeSession() {
    std::shared_ptr<AccessorySession> session;
    {
        platform::MutexLock lock(mutex_);
        ++generation_;
        session = std::move(session_);
        input_.reset();
        writeData_.clear();
    }
    if (session) {
        session->close();
    }
}

void EADSessionController::closeSessionIf(std::uint64_t generation) {
    std::shared_ptr<AccessorySession> session;
    {
        platform::MutexLock lock(mutex_);
        if (generation_ != generation || !session_) {
            return;
        }
        ++generation_;
        session = std::move(session_);
        input_.reset();
        writeData_.clear();
    }
    session->close();
}

std::shared_ptr<AccessorySession> EADSessionController::getSession() const {
    platform::MutexLock lock(mutex_);
    return session_;
}

std::shared_ptr<EADSessionController::Input> EADSessionController::getInput() const {
    platform::MutexLock lock(mutex_);
    return input_;
}

std::shared_ptr<platform::Accessory> EADSessionController::accessory() const {
    platform::MutexLock lock(mutex_);
    return accessory_;
}

std::string EADSessionController::protocolString() const {
    platform::MutexLock lock(mutex_);
    return protocolString_;
}

void EADSessionController::writeData(const Bytes& data) {
    {
        platform::MutexLock lock(mutex_);
        if (!session_) {
            // Nothing of an earlier operation may reach a later session.
            return;
        }
        writeData_.insert(writeData_.end(), data.begin(), data.end());
    }
    drain();
}

void EADSessionController::drain() {
    bool failed = false;
    {
        platform::MutexLock lock(mutex_);
        if (!session_) {
            return;
        }
        auto& output = session_->outputStream();
        // Written at once: a write that finds no room takes nothing (and the
        // stream reports its next space), so no poll asks first.
        while (!writeData_.empty()) {
            const long n = output.write(writeData_.data(), writeData_.size());
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0) {
                // The stream reports the next space event.
                break;
            }
            writeData_.erase(writeData_.begin(), writeData_.begin() + n);
        }
    }
    if (failed) {
        SystemLog::write("write error");
    }
}

void EADSessionController::handleEvent(std::uint64_t generation, StreamEvent event) {
    switch (event) {
        case StreamEvent::HasSpaceAvailable: {
            bool current = false;
            {
                platform::MutexLock lock(mutex_);
                current = generation_ == generation;
            }
            if (current) {
                drain();
            }
            break;
        }
        case StreamEvent::EndEncountered:
        case StreamEvent::ErrorOccurred: {
            std::shared_ptr<AccessorySession> session;
            {
                platform::MutexLock lock(mutex_);
                if (generation_ == generation) {
                    session = session_;
                }
            }
            streamEnded(session);
            break;
        }
        default:
            break;
    }
}

void EADSessionController::streamEnded(const std::shared_ptr<AccessorySession>& ended) {
    {
        platform::MutexLock lock(mutex_);
        if (!ended || session_ != ended) {
            // Closed or replaced already: its end was reported, or it no
            // longer stands for the pinpad.
            return;
        }
        ++generation_;
        session_.reset();
        input_.reset();
        writeData_.clear();
    }
    ended->close();
    SystemLog::write("stream ended: " + AccessorySession::streamName(*ended->accessory()));
    // Told on the main run loop: the end is often found in the middle of a
    // pinpad exchange, which must not call the host's device listener. Until
    // then the closed session leaves the pinpad nothing to read; once told,
    // the selection is cleared and the pinpad is listed no more, so that a
    // relayed command gets its answer at once and no poll runs on.
    platform::RunLoop::main().post([accessory = ended->accessory()] {
        AccessoryManager::shared().unregisterAccessory(accessory);
    });
}

void EADSessionController::accessoryDidDisconnect(
    const std::shared_ptr<platform::Accessory>& accessory) {
    std::uint64_t generation = 0;
    {
        platform::MutexLock lock(mutex_);
        if (!session_ || session_->accessory() != accessory) {
            return;
        }
        generation = generation_;
    }
    closeSessionIf(generation);
}

}  // namespace morvane
