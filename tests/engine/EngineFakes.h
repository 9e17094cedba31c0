#pragma once

// Fakes shared by the engine tests: a timeline that orders what the host and
// the pinpad saw, a recording display listener and log interceptor, and a
// scripted pinpad Device. The WebSocket side uses tools/fakes.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morvane/engine/ApplicationDisplayProtocol.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/support/LogInterceptorProtocolo.h"
#include "morvane/terminal/Device.h"

namespace morvane::test {

// Everything the tests observe, in the order it happened, from any thread.
class Timeline {
  public:
    void add(std::string event);
    std::vector<std::string> events() const;
    // Blocks (real time, as a guard) until `event` has been added `count`
    // times in all; false on timeout.
    bool waitFor(const std::string& event, std::size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::size_t count(const std::string& event) const;
    void clear();

  private:
    mutable platform::Mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_ MORVANE_GUARDED_BY(mutex_);
};

// The host's display listener: "host: <text> (<code>)".
class RecordingDisplay : public ApplicationDisplayProtocol {
  public:
    explicit RecordingDisplay(std::shared_ptr<Timeline> timeline)
        : timeline_(std::move(timeline)) {}
    void showMessage(const std::string& text, TerminalMessageType messageCode) override;
    void showMessage(const std::string& text, TerminalMessageType messageCode,
                     const std::string& secondText) override;
    // The threads on which texts arrived, by text.
    std::optional<std::thread::id> threadOf(const std::string& text) const;
    // Called with each text as it arrives (set before the test starts).
    std::function<void(const std::string&)> onShow;

  private:
    std::shared_ptr<Timeline> timeline_;
    mutable platform::Mutex mutex_;
    std::vector<std::pair<std::string, std::thread::id>> threads_ MORVANE_GUARDED_BY(mutex_);
};

// The messages of the kit's log lines, in order.
class RecordingLog : public LogInterceptorProtocolo {
  public:
    void dump(const std::string& log) override;
    std::vector<std::string> messages() const;
    bool contains(const std::string& message) const;
    // Any line whose full text contains `part`.
    bool anyLineContains(const std::string& part) const;

  private:
    mutable platform::Mutex mutex_;
    std::vector<std::string> lines_ MORVANE_GUARDED_BY(mutex_);
};

// Installs a RecordingLog for the scope of a test.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    RecordingLog& log() { return *log_; }

  private:
    std::shared_ptr<RecordingLog> log_;
};

// A pinpad behind the Device interface: it reads each frame the kit writes,
// adds "pinpad: <command text>" to the timeline, and answers with ACK and a
// frame of the command's code, status 000 and no data (or of `answerFor`).
// A CAN gets EOT at once, unless setAnswersCan(false).
class ScriptedPinpad : public Device {
  public:
    ScriptedPinpad(std::string name, std::shared_ptr<Timeline> timeline)
        : name_(std::move(name)), timeline_(std::move(timeline)) {}

    std::string getName() const override { return name_; }
    std::string getSerialNumber() const override { return "1234"; }
    std::string getManufacturer() const override { return "PAX"; }
    void setup() override {}
    void open() override { open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() override { return open_; }
    bool isAvailable() override;
    void write(const Bytes& data) override;
    void read(std::int64_t len, const ReadCompletion& onComplete) override;
    void readCRCData(const FrameCompletion& onComplete) override;
    void clearBuffer() override;

    // Whether a CAN gets EOT (true by default).
    void setAnswersCan(bool answers);
    std::vector<std::string> commands() const;
    // Called with each command as it arrives (set before the test starts).
    std::function<void(const std::string&)> onCommand;
    // The body of the answer frame to a command, when set (before the test
    // starts); called with the pinpad's lock held, so it must not call the
    // pinpad.
    std::function<Bytes(const std::string&)> answerFor;

  private:
    std::string name_;
    std::shared_ptr<Timeline> timeline_;
    bool open_ = false;
    mutable platform::Mutex mutex_;
    Bytes pendingWrite_ MORVANE_GUARDED_BY(mutex_);
    std::deque<std::uint8_t> input_ MORVANE_GUARDED_BY(mutex_);
    std::vector<std::string> commands_ MORVANE_GUARDED_BY(mutex_);
    bool answersCan_ MORVANE_GUARDED_BY(mutex_) = true;
};

// Selects a pinpad in DevicesManager for the scope of a test.
class SelectedPinpad {
  public:
    SelectedPinpad(std::string name, std::shared_ptr<Timeline> timeline);
    ~SelectedPinpad();
    ScriptedPinpad& pinpad() { return *pinpad_; }

  private:
    std::shared_ptr<ScriptedPinpad> pinpad_;
};

// Runs the main loop on this thread until `pred` holds (real-time guard).
bool pumpMain(const std::function<bool()>& pred,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs what the main loop has queued, until nothing is left.
void drainMain();

// The text form of bytes for timeline entries: printable ASCII as is, other
// bytes as <hh>.
std::string printable(const Bytes& bytes);

}  // namespace morvane::test
