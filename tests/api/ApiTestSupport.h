#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/engine/ApplicationDisplayProtocol.h"
#include "morvane/engine/ExtraCardInformationProtocol.h"
#include "morvane/engine/TerminalPaymentProtocol.h"
#include "morvane/engine/VoidTransactionProtocol.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/settings/KeyValueStore.h"
#include "morvane/support/LogInterceptorProtocolo.h"
#include "morvane/terminal/Device.h"
#include "morvane/terminal/TerminalProtocolChannel.h"
#include "platform/TempDirectory.h"

namespace morvane::testing {

// A long value as a log line or a refusal shows it: its first characters
// (`head`, in their shown form) and the length of the whole.
inline std::string cutValue(const std::string& head, std::size_t characters) {
    return "\"" + head + "\u2026\" (" + std::to_string(characters) + " characters)";
}

// `piece` `count` times over (a name of many-byte characters, say).
inline std::string repeated(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// Runs the main loop until `pred` holds, firing the loop's short timers (up
// to 0.3 s ahead: the relay's 0.1 s poll and 0.3 s answer) by advancing
// `clock` whenever the loop has nothing else to do; `guard` is real time.
// Longer delays are left to the test.
inline bool pumpMainUntil(platform::FakeClock& clock, const std::function<bool()>& pred,
                          std::chrono::milliseconds guard) {
    using namespace std::chrono_literals;
    auto& loop = platform::RunLoop::main();
    const auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
        if (loop.runUntil(pred, 5ms)) {
            return true;
        }
        platform::Clock::SteadyTime deadline;
        if (loop.nextDeadline(deadline)) {
            const auto now = clock.steadyNow();
            if (deadline > now && deadline <= now + 300ms) {
                clock.advance(deadline - now);
            }
        }
    }
    return pred();
}

// Waits until `pred` holds, looking again every millisecond: for what other
// threads change with nothing to wait on (the counts of two recorders at
// once, say). `guard` is real time. False when it ran out first.
inline bool pollUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds guard = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!pred() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// The kit's set-up texts.
inline constexpr const char* kConnectingToTerminal = "Conectando ao terminal. Aguarde.";
inline constexpr const char* kConnecting = "Conectando...";
inline constexpr const char* kConnected = "Terminal conectado. Aguarde...";

// Waits on a condition variable with a real-time guard; what the recorders
// below share.
class Recorder {
  protected:
    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return pred(); });
    }
    void notify() const { changed_.notify_all(); }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

// The host's display listener: every text with its code and thread.
class RecordingDisplay : public ApplicationDisplayProtocol, public Recorder {
  public:
    struct Shown {
        std::string text;
        std::int64_t code = 0;
        std::thread::id thread;
    };

    // Called for every text, outside the recorder's lock.
    std::function<void(const std::string& text, TerminalMessageType code)> onShow;

    void showMessage(const std::string& text, TerminalMessageType code) override {
        {
            std::lock_guard lock(mutex_);
            shown_.push_back({text, rawValue(code), std::this_thread::get_id()});
        }
        notify();
        if (onShow) {
            onShow(text, code);
        }
    }
    void showMessage(const std::string& text, TerminalMessageType code,
                     const std::string& second) override {
        showMessage(text + " / " + second, code);
    }

    std::vector<Shown> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& s : shown()) {
            out.push_back(s.text);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        shown_.clear();
    }
    std::optional<Shown> first(const std::string& text) const {
        for (const auto& s : shown()) {
            if (s.text == text) {
                return s;
            }
        }
        return std::nullopt;
    }
    std::size_t count(const std::string& text) const {
        const auto all = texts();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
    }
    bool waitForText(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitFor(
            [&] {
                return std::any_of(shown_.begin(), shown_.end(),
                                   [&](const Shown& s) { return s.text == text; });
            },
            timeout);
    }

  private:
    std::vector<Shown> shown_;
};

// Listener calls by name, each with its value and thread.
class CallRecorder : public Recorder {
  public:
    struct Call {
        std::string name;
        nlohmann::json value;
        std::thread::id thread;
    };

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) {
            out.push_back(c.name);
        }
        return out;
    }
    std::size_t count(const std::string& name) const {
        const auto all = names();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
    }
    std::optional<Call> first(const std::string& name) const {
        for (const auto& c : calls()) {
            if (c.name == name) {
                return c;
            }
        }
        return std::nullopt;
    }
    bool waitForCall(const std::string& name,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitFor(
            [&] {
                return std::any_of(calls_.begin(), calls_.end(),
                                   [&](const Call& c) { return c.name == name; });
            },
            timeout);
    }

    // Called with each call's name after it was recorded, outside the
    // recorder's lock (set before the operation starts).
    std::function<void(const std::string& name)> onCall;

  protected:
    void add(const std::string& name, nlohmann::json value) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({name, std::move(value), std::this_thread::get_id()});
        }
        notify();
        if (onCall) {
            onCall(name);
        }
    }

  private:
    std::vector<Call> calls_;
};

// The host's payment listener.
class RecordingPayment : public TerminalPaymentProtocol, public CallRecorder {
  public:
    void paymentFailed(const nlohmann::json& v) override { add("paymentFailed", v); }
    void paymentSuccessful(const nlohmann::json& v) override { add("paymentSuccessful", v); }
    void paymentAborted() override { add("paymentAborted", nullptr); }
    void cardholderSignatureRequested() override { add("cardholderSignatureRequested", nullptr); }
    void currentChargeCanBeAbortedByUser(bool v) override {
        add("currentChargeCanBeAbortedByUser", v);
    }
    void signatureResult(std::int64_t v) override { add("signatureResult", v); }
    void pixPaymentSuccessful(const nlohmann::json& v) override { add("pixPaymentSuccessful", v); }
    void pixPaymentFailed(const nlohmann::json& v) override { add("pixPaymentFailed", v); }
    void paymentDuplicated(const nlohmann::json& v) override { add("paymentDuplicated", v); }
};

// The host's void listener.
class RecordingVoid : public VoidTransactionProtocol, public CallRecorder {
  public:
    void voidTransactionSuccessful(const nlohmann::json& v) override {
        add("voidTransactionSuccessful", v);
    }
    void voidTransactionFailed(const nlohmann::json& v) override {
        add("voidTransactionFailed", v);
    }
    void voidPixTransactionList(const nlohmann::json& v) override {
        add("voidPixTransactionList", v);
    }
    void currentVoidTransactionCanBeAbortedByUser(bool v) override {
        add("currentVoidTransactionCanBeAbortedByUser", v);
    }
};

// The host's card-data listener, answering through `answer` when set.
class RecordingCardData : public ExtraCardInformationProtocol, public Recorder {
  public:
    std::function<void(const std::string& request)> answer;

    void cardLast4DigitsRequested() override { add("last4"); }
    void cardExpirationDateRequested() override { add("expiry"); }
    void cardCVCRequested() override { add("cvc"); }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void add(const std::string& request) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        notify();
        if (answer) {
            answer(request);
        }
    }
    std::vector<std::string> requests_;
};

// Full log lines, as the host's interceptor receives them.
class LogLines : public LogInterceptorProtocolo, public Recorder {
  public:
    void dump(const std::string& line) override {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        }
        notify();
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The Message parts.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (auto message = messageOf(line)) {
                out.push_back(*message);
            }
        }
        return out;
    }
    // True once `count` lines whose Message begins with `prefix` have come
    // in.
    bool waitForMessage(const std::string& prefix,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10),
                        std::size_t count = 1) const {
        return waitFor(
            [&] {
                return static_cast<std::size_t>(std::count_if(
                           lines_.begin(), lines_.end(), [&](const std::string& line) {
                               const auto message = messageOf(line);
                               return message && message->rfind(prefix, 0) == 0;
                           })) >= count;
            },
            timeout);
    }
    bool hasMessage(const std::string& message) const {
        const auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    bool anyLineContains(const std::string& part) const {
        for (const auto& line : lines()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    static std::optional<std::string> messageOf(const std::string& line) {
        const std::string start = ", Message: ";
        const std::string end = ", Number: ";
        const auto from = line.find(start);
        const auto to = line.rfind(end);
        if (from == std::string::npos || to == std::string::npos || to < from + start.size()) {
            return std::nullopt;
        }
        return line.substr(from + start.size(), to - from - start.size());
    }

    std::vector<std::string> lines_;
};

// A pinpad that answers the opening of its session ("OPN", with
// "OPN000") and a CAN (with EOT, unless setAnswersCan(false)) and says
// nothing else: a named device the host might select, which records what
// the kit writes to it. Made with `answersOpening` false, it answers
// nothing at all, as a pinpad that is not there.
class SilentDevice : public Device {
  public:
    explicit SilentDevice(std::string name = "ACME-777", bool answersOpening = true)
        : name_(std::move(name)), answersOpening_(answersOpening) {}
    std::string getName() const override { return name_; }
    std::string getSerialNumber() const override { return "777"; }
    std::string getManufacturer() const override { return "ACME"; }
    void setup() override {}
    void open() override {
        std::lock_guard lock(mutex_);
        ++opens_;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        ++closes_;
    }
    bool isOpen() override { return false; }
    bool isAvailable() override { return false; }
    void write(const Bytes& data) override {
        std::lock_guard lock(mutex_);
        written_.insert(written_.end(), data.begin(), data.end());
        if (answersOpening_ && data == TerminalProtocolChannel::buildFrame("OPN")) {
            answer_ = TerminalProtocolChannel::buildFrame("OPN000");
        }
        if (answersOpening_ && answersCan_ && data == Bytes{TerminalProtocolChannel::CAN}) {
            answer_.push_back(TerminalProtocolChannel::EOT);
        }
    }
    // Whether a CAN gets EOT (true by default).
    void setAnswersCan(bool answers) {
        std::lock_guard lock(mutex_);
        answersCan_ = answers;
    }
    // The answer's SYN, then the rest of its frame.
    void read(std::int64_t, const ReadCompletion& onComplete) override {
        Bytes first;
        {
            std::lock_guard lock(mutex_);
            if (!answer_.empty()) {
                first.push_back(answer_.front());
                answer_.erase(answer_.begin());
            }
        }
        onComplete(first);
    }
    void readCRCData(const FrameCompletion& onComplete) override {
        Bytes rest;
        {
            std::lock_guard lock(mutex_);
            rest.swap(answer_);
        }
        onComplete(rest);
    }
    void clearBuffer() override {
        std::lock_guard lock(mutex_);
        answer_.clear();
    }

    int opens() const {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    int closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    Bytes written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }

  private:
    const std::string name_;
    const bool answersOpening_;
    mutable std::mutex mutex_;
    bool answersCan_ = true;
    int opens_ = 0;
    int closes_ = 0;
    Bytes written_;
    // What the pinpad has still to send of its answer.
    Bytes answer_;
};

// A key-value store of its own, in a fresh directory, for the scope of a test.
class StoreScope {
  public:
    StoreScope() { reopen(); }
    ~StoreScope() { platform::KeyValueStore::setStandard(nullptr); }
    // As after a restart of the host application.
    void reopen() {
        platform::KeyValueStore::setStandard(std::make_shared<platform::KeyValueStore>(path()));
    }
    std::string path() const { return directory_.file("defaults.json"); }
    // The file as it is on disk; empty when it does not exist.
    std::string fileContent() const { return readFile(path()); }

  private:
    TempDirectory directory_;
};

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace morvane::testing
