#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/core/Mutex.h"
#include "morvane/terminal/Device.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane::testing {

// A Device with no line behind it: what the pinpad "sends" is queued input,
// and a responder may queue more for each write (as a pinpad answers a
// frame). A CAN (written alone, as the kit writes it) gets EOT, as a pinpad
// acknowledges it (see CanAnswer). It records every call and write. Reads
// complete at once; a test can hold them until released, or make them
// never complete.
class ScriptedDevice : public Device {
  public:
    using Responder = std::function<Bytes(const Bytes& written)>;

    enum class CanAnswer {
        // EOT at once, queued with the CAN's write (the default).
        Eot,
        // EOT a few milliseconds later: after any clear of the input that
        // follows the CAN, ahead of the next write's reply or at the next
        // look at the input, whichever comes first.
        LateEot,
        // Nothing.
        Silent,
    };

    explicit ScriptedDevice(Responder responder = {}, CanAnswer canAnswer = CanAnswer::Eot)
        : responder_(std::move(responder)), canAnswer_(canAnswer) {}

    std::string getName() const override { return "SCRIPTED-1"; }
    std::string getSerialNumber() const override { return "1"; }
    std::string getManufacturer() const override { return "SCRIPTED"; }
    void setup() override { note("setup"); }
    void open() override {}
    void close() override {}
    bool isOpen() override { return true; }

    bool isAvailable() override {
        const platform::MutexLock lock(mutex_);
        calls_.push_back("isAvailable");
        deliverLateEotsLocked();
        return !input_.empty();
    }
    void write(const Bytes& data) override {
        {
            const platform::MutexLock lock(mutex_);
            calls_.push_back("write");
            writes_.push_back(data);
            deliverLateEotsLocked();
            if (data == Bytes{TerminalProtocolChannel::CAN}) {
                if (canAnswer_ == CanAnswer::Eot) {
                    input_.push_back(TerminalProtocolChannel::EOT);
                } else if (canAnswer_ == CanAnswer::LateEot) {
                    ++lateEots_;
                }
            }
        }
        changed_.notify_all();
        if (responder_) {
            feed(responder_(data));
        }
    }
    void read(std::int64_t len, const ReadCompletion& onComplete) override {
        if (eachRead_) {
            eachRead_();
        }
        Bytes out;
        {
            platform::UniqueLock lock(mutex_);
            calls_.push_back("read");
            deliverLateEotsLocked();
            inRead_ = true;
            changed_.notify_all();
            changed_.wait(lock.native(), [&]() MORVANE_REQUIRES(mutex_) { return !holdReads_; });
            inRead_ = false;
            if (!completes_) {
                return;
            }
            while (len-- > 0 && !input_.empty()) {
                out.push_back(input_.front());
                input_.pop_front();
            }
        }
        onComplete(out);
    }
    void readCRCData(const FrameCompletion& onComplete) override {
        Bytes frame;
        {
            const platform::MutexLock lock(mutex_);
            calls_.push_back("readCRCData");
            if (!completes_) {
                return;
            }
            if (!frames_.empty()) {
                frame = frames_.front();
                frames_.pop_front();
            } else {
                // As the accessory transport hands a frame over: zeros before
                // ETB dropped, ETB and the two bytes after it.
                bool end = false;
                int count = 0;
                while (count <= 2 && !input_.empty()) {
                    const auto b = input_.front();
                    input_.pop_front();
                    if (b == 0 && !end) {
                        continue;
                    }
                    end = end || b == TerminalProtocolChannel::ETB;
                    count += end ? 1 : 0;
                    frame.push_back(b);
                }
            }
        }
        onComplete(frame);
    }
    void clearBuffer() override {
        const platform::MutexLock lock(mutex_);
        calls_.push_back("clearBuffer");
        input_.clear();
    }

    void feed(const Bytes& bytes) {
        const platform::MutexLock lock(mutex_);
        input_.insert(input_.end(), bytes.begin(), bytes.end());
    }
    // The next readCRCData hands over exactly `frame`.
    void handOverFrame(Bytes frame) {
        const platform::MutexLock lock(mutex_);
        frames_.push_back(std::move(frame));
    }
    // Called at the start of every read, on the reading thread (set it
    // before the reads begin): a transport that takes its time.
    void onEachRead(std::function<void()> call) { eachRead_ = std::move(call); }
    void setCompletes(bool completes) {
        const platform::MutexLock lock(mutex_);
        completes_ = completes;
    }
    void holdReads(bool hold) {
        {
            const platform::MutexLock lock(mutex_);
            holdReads_ = hold;
        }
        changed_.notify_all();
    }
    // Waits (real time: a guard) until a read is held.
    bool waitInRead() {
        platform::UniqueLock lock(mutex_);
        return changed_.wait_for(lock.native(), std::chrono::seconds(10),
                                 [&]() MORVANE_REQUIRES(mutex_) { return inRead_; });
    }
    // Waits (real time) until `count` writes have come.
    bool waitForWrites(std::size_t count, std::chrono::milliseconds timeout) {
        platform::UniqueLock lock(mutex_);
        return changed_.wait_for(lock.native(), timeout, [&]() MORVANE_REQUIRES(mutex_) {
            return writes_.size() >= count;
        });
    }

    std::vector<Bytes> writes() const {
        const platform::MutexLock lock(mutex_);
        return writes_;
    }
    std::vector<std::string> calls() const {
        const platform::MutexLock lock(mutex_);
        return calls_;
    }
    void clearRecords() {
        const platform::MutexLock lock(mutex_);
        writes_.clear();
        calls_.clear();
    }

  private:
    void deliverLateEotsLocked() MORVANE_REQUIRES(mutex_) {
        input_.insert(input_.end(), static_cast<std::size_t>(lateEots_),
                      TerminalProtocolChannel::EOT);
        lateEots_ = 0;
    }
    void note(const std::string& call) {
        const platform::MutexLock lock(mutex_);
        calls_.push_back(call);
    }

    Responder responder_;
    const CanAnswer canAnswer_;
    std::function<void()> eachRead_;
    mutable platform::Mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::uint8_t> input_ MORVANE_GUARDED_BY(mutex_);
    std::deque<Bytes> frames_ MORVANE_GUARDED_BY(mutex_);
    std::vector<Bytes> writes_ MORVANE_GUARDED_BY(mutex_);
    std::vector<std::string> calls_ MORVANE_GUARDED_BY(mutex_);
    int lateEots_ MORVANE_GUARDED_BY(mutex_) = 0;
    bool completes_ MORVANE_GUARDED_BY(mutex_) = true;
    bool holdReads_ MORVANE_GUARDED_BY(mutex_) = false;
    bool inRead_ MORVANE_GUARDED_BY(mutex_) = false;
};

}  // namespace morvane::testing
