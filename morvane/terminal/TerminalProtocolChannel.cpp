#include "morvane/terminal/TerminalProtocolChannel.h"

#include <cstdio>
#include <span>
#include <utility>
#include <vector>

#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/PLog.h"
#include "morvane/terminal/AnswerCode.h"
#include "morvane/terminal/CRC16.h"
#include "morvane/terminal/Device.h"
#include "morvane/terminal/DevicesManager.h"
#include "morvane/terminal/ExchangeLimit.h"

namespace morvane {

using platform::Text;

namespace {

constexpr std::uint8_t kNakCode = TerminalProtocolChannel::NAK;  // 21, PP_TABERR's raw value
constexpr std::uint8_t kProcessing = 1;                          // PP_PROCESSING
constexpr std::uint8_t kNotify = 2;                              // PP_NOTIFY
constexpr std::uint8_t kCommTimeout = 34;                        // PP_COMMTOUT
constexpr std::uint8_t kInternalError = 40;                      // PP_INTERR
constexpr std::uint8_t kErrPin = 42;                             // PP_ERRPIN
constexpr std::size_t kHeaderCharacters = 9;
constexpr std::size_t kDisplayCharacters = 32;

std::shared_ptr<Device> selectedDevice() {
    return DevicesManager::shared().getSelectedDevice();
}

// The first `count` characters of `text` (all of it when shorter).
std::string prefix(const std::string& text, std::size_t count) {
    const auto characters = Text::characters(text);
    std::string out;
    for (std::size_t i = 0; i < characters.size() && i < count; ++i) {
        out += characters[i];
    }
    return out;
}

// The command code, which is all a log line may show of a command.
std::string commandCode(const std::string& command) {
    return prefix(command, 3);
}

std::string formatLength(const std::string& text) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03zu", Text::characterCount(text));
    return digits;
}

std::string withLength(const std::string& code, const std::string& text) {
    const std::string cut = prefix(text, kDisplayCharacters);
    return code + formatLength(cut) + cut;
}

// Body and ETB, then the CRC over them: a frame's own end.
bool frameChecks(const Bytes& bytes) {
    const CRC16 crc;
    PLog::info("Get current CRC");
    const int received = crc.crcFromBytes(bytes, bytes.size());
    PLog::info("Calculate CRC");
    const std::size_t covered = bytes.size() >= 2 ? bytes.size() - 2 : 0;
    const int computed = crc.calculate(std::span(bytes.data(), covered));
    // A cut answer must not pass by chance: the byte before the CRC has to
    // be ETB, and an answer is never longer than the cap.
    return bytes.size() >= 3 && bytes.size() <= TerminalProtocolChannel::MAX_FRAME_BYTES &&
           bytes[bytes.size() - 3] == TerminalProtocolChannel::ETB && received == computed;
}

}  // namespace

TerminalProtocolChannel& TerminalProtocolChannel::shared() {
    static TerminalProtocolChannel* const instance = new TerminalProtocolChannel();
    return *instance;
}

TerminalProtocolChannel::TerminalProtocolChannel() : limit_(std::make_unique<ExchangeLimit>()) {
    PLog::info("Init protocol channel");
}

// --- Holding the link --------------------------------------------------------

// Holds the link from its creation to its end. The thread that holds it may
// take it again (a nested call). A cancel interrupts the exchange that
// another thread runs, unless that one is a cancel too, and takes the link
// before the exchanges that wait for it. The lock over the state is held
// only while the state changes: a wait for the link blocks on the condition
// variable, and the pinpad is called with no lock held.
class TerminalProtocolChannel::Exchange {
  public:
    Exchange(TerminalProtocolChannel& channel, bool cancel) MORVANE_EXCLUDES(channel.stateMutex_)
        : channel_(channel) {
        take(cancel);
    }

    ~Exchange() {
        scope_.reset();
        if (held_) {
            release();
        }
    }

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // This cancel interrupted an exchange of another thread to get the link.
    bool interruptedAnother() const { return interruptedAnother_; }
    // The exchange holds the link. False when the pinpad session its thread
    // is bound to was superseded: the exchange is skipped, nothing is sent.
    bool held() const { return held_; }

  private:
    // The constructor's and the destructor's work, in functions of their own
    // so that the thread-safety analysis checks them (it skips constructors
    // and destructors).
    void take(bool cancel) MORVANE_EXCLUDES(channel_.stateMutex_) {
        const auto self = std::this_thread::get_id();
        SessionScope* const scope = boundScope();
        platform::UniqueLock lock(channel_.stateMutex_);
        if (channel_.owner_ == self) {
            ++channel_.depth_;
            held_ = true;
            return;
        }
        const auto free = [this]() MORVANE_REQUIRES(channel_.stateMutex_) {
            return channel_.owner_ == std::thread::id();
        };
        // A newer pinpad session has begun: the call of an earlier one is
        // skipped, before it interrupts anything and again once the link is
        // free, so that it never cuts or follows into a newer opening.
        const auto superseded = [&]() MORVANE_REQUIRES(channel_.stateMutex_) {
            return scope && scope->session() != channel_.newestSession_.load();
        };
        bool refused = superseded();
        if (!refused && cancel) {
            ++channel_.cancelsWaiting_;
            if (!free() && !channel_.ownerCancels_ && !channel_.limit_->interrupted()) {
                channel_.limit_->interrupt();
                interruptedAnother_ = true;
            }
            channel_.released_.wait(lock.native(), [&]() MORVANE_REQUIRES(channel_.stateMutex_) {
                return free() || superseded();
            });
            --channel_.cancelsWaiting_;
            refused = superseded();
        } else if (!refused) {
            channel_.released_.wait(lock.native(), [&]() MORVANE_REQUIRES(channel_.stateMutex_) {
                return (free() && channel_.cancelsWaiting_ == 0) || superseded();
            });
            refused = superseded();
        }
        if (refused) {
            const std::uint64_t newest = channel_.newestSession_.load();
            lock.unlock();
            scope->refused_ = true;
            // A cancel that no longer waits lets the exchanges behind it go.
            channel_.released_.notify_all();
            PLog::info([&] {
                return "Pinpad session " + std::to_string(scope->session()) +
                       " superseded by pinpad session " + std::to_string(newest) +
                       ": its pinpad call is skipped";
            });
            return;
        }
        held_ = true;
        channel_.owner_ = self;
        channel_.depth_ = 1;
        channel_.ownerCancels_ = cancel;
        channel_.limit_->start(platform::Clock::shared()->steadyNow() + MAX_EXCHANGE_TIME);
        channel_.nakRounds_ = 0;
        scope_.emplace(*channel_.limit_);
    }

    void release() MORVANE_EXCLUDES(channel_.stateMutex_) {
        {
            const platform::MutexLock lock(channel_.stateMutex_);
            if (--channel_.depth_ > 0) {
                return;
            }
            channel_.owner_ = std::thread::id();
            channel_.ownerCancels_ = false;
        }
        channel_.released_.notify_all();
    }

    TerminalProtocolChannel& channel_;
    bool interruptedAnother_ = false;
    bool held_ = false;
    // The exchange's bounds in place for the transports' waits; none on a
    // nested hold.
    std::optional<ExchangeLimit::Scope> scope_;
};

// --- Pinpad sessions ----------------------------------------------------------

namespace {

thread_local TerminalProtocolChannel::SessionScope* innermostScope = nullptr;

}  // namespace

TerminalProtocolChannel::SessionScope::SessionScope(std::uint64_t session)
    : session_(session), outer_(innermostScope) {
    innermostScope = this;
}

TerminalProtocolChannel::SessionScope::~SessionScope() {
    innermostScope = outer_;
}

TerminalProtocolChannel::SessionScope* TerminalProtocolChannel::boundScope() {
    return innermostScope;
}

std::uint64_t TerminalProtocolChannel::beginPinpadSession() {
    std::uint64_t session = 0;
    {
        const platform::MutexLock lock(stateMutex_);
        session = newestSession_.load() + 1;
        newestSession_.store(session);
    }
    // A call of an earlier session that waits for the link gives up now.
    released_.notify_all();
    PLog::info([&] { return "Pinpad session " + std::to_string(session) + " begins"; });
    return session;
}

std::uint64_t TerminalProtocolChannel::newestPinpadSession() const {
    return newestSession_.load();
}

std::uint64_t TerminalProtocolChannel::callerPinpadSession() const {
    if (const SessionScope* scope = boundScope()) {
        return scope->session();
    }
    return newestPinpadSession();
}

bool TerminalProtocolChannel::exchangeOver() const {
    return limit_->ended(*platform::Clock::shared());
}

Bytes TerminalProtocolChannel::buildFrame(const std::string& command) {
    Bytes body = toBytes(command);
    body.push_back(ETB);
    const CRC16 crc;
    const Bytes crcBytes = crc.crcToBytes(crc.calculate(body));
    Bytes frame;
    frame.reserve(body.size() + 3);
    frame.push_back(SYN);
    frame.insert(frame.end(), body.begin(), body.end());
    frame.insert(frame.end(), crcBytes.begin(), crcBytes.end());
    return frame;
}

// --- Frame layer -------------------------------------------------------------

void TerminalProtocolChannel::writeData(const Bytes& data) {
    PLog::info("Writting data: ");
    if (data.empty()) {
        return;
    }
    if (const auto device = selectedDevice()) {
        device->write(data);
    }
}

std::optional<std::uint8_t> TerminalProtocolChannel::waitForFirstByte() {
    PLog::info("Waiting to read bytes...");
    if (const auto device = selectedDevice()) {
        // Gives the transport its wait for data; the answer is not used.
        device->isAvailable();
    }
    PLog::info("Read data");
    const auto device = selectedDevice();
    if (!device) {
        return std::nullopt;
    }
    std::optional<Bytes> read;
    device->read(1, [&read](const Bytes& bytes) { read = bytes; });
    if (!read) {
        return std::nullopt;
    }
    const std::uint8_t first = read->empty() ? NAK : read->front();
    // Anything but ACK, NAK, SYN and EOT counts as NAK, and so does nothing.
    return (first == ACK || first == NAK || first == SYN || first == EOT) ? first : NAK;
}

bool TerminalProtocolChannel::waitingNow() {
    const auto device = selectedDevice();
    if (!device) {
        return false;
    }
    // The kit's transports bound their waits by the exchange's deadline:
    // now, while the glance lasts. A transport of the host's own may still
    // wait its own bounded time.
    const ExchangeLimit::Glance glance(*limit_, platform::Clock::shared()->steadyNow());
    return device->isAvailable();
}

std::optional<TerminalProtocolChannel::Result> TerminalProtocolChannel::readInput(bool isAsync) {
    PLog::info("Read input");
    const auto device = selectedDevice();
    if (!device) {
        return std::nullopt;
    }
    std::optional<Bytes> frame;
    device->readCRCData([&frame](const Bytes& bytes) { frame = bytes; });
    if (!frame) {
        return std::nullopt;
    }
    if (frameChecks(*frame)) {
        return Result{Bytes(frame->begin(), frame->end() - 3), 0};
    }
    if (exchangeOver()) {
        // Cut by the exchange's end: no NAK, no read again.
        return Result{std::nullopt, kNakCode, true};
    }
    return sendNAK(isAsync);
}

std::optional<TerminalProtocolChannel::Result> TerminalProtocolChannel::sendNAK(bool isAsync) {
    // The rounds are the exchange's, whichever of its reads (the answer, a
    // frame read past for its code, what waited before a clear) met the
    // wrong CRC: one exchange writes MAX_NAK_ROUNDS NAKs at most.
    if (nakRounds_ >= MAX_NAK_ROUNDS) {
        // Still wrong after the last round: ends as after a NAK.
        return Result{std::nullopt, kNakCode, true};
    }
    ++nakRounds_;
    PLog::info("Send NAK");
    writeData(Bytes{0x00, NAK});
    auto again = tryReadLocked(isAsync);
    if (again && !again->bounded) {
        // Whatever the retransmission brought, a wrong CRC ends with code 0.
        again->code = 0;
    }
    return again;
}

std::optional<TerminalProtocolChannel::Result> TerminalProtocolChannel::tryReadLocked(
    bool isAsync) {
    // An exchange that has ended (its time, or a cancel) reads no more; what
    // a wait cut short found is not taken.
    const Result cut{std::nullopt, kNakCode, true};
    if (isAsync) {
        if (const auto device = selectedDevice(); device && !device->isAvailable()) {
            if (exchangeOver()) {
                return cut;
            }
            return Result{Bytes{}, kProcessing};
        }
    }
    for (int acks = 0;;) {
        if (exchangeOver()) {
            return cut;
        }
        const auto first = waitForFirstByte();
        if (!first) {
            return std::nullopt;
        }
        if (exchangeOver()) {
            return cut;
        }
        PLog::info([&] { return "First byte read: " + std::to_string(*first); });
        if (*first == EOT) {
            // The pinpad's acknowledgement of a CAN that the kit wrote
            // earlier (the clean line, a cancel, the CAN after a refused
            // command). It comes once the pinpad has dropped what it was
            // doing, which may be after the input was cleared for the next
            // command: it is never an answer's first byte, and the read goes
            // on. An asynchronous read that found nothing else waiting has
            // found nothing yet.
            PLog::info("Pinpad acknowledged a cancel");
            if (isAsync && !waitingNow()) {
                return Result{Bytes{}, kProcessing};
            }
            continue;
        }
        if (*first == ACK) {
            if (isAsync) {
                return Result{Bytes{}, kProcessing};
            }
            if (++acks >= MAX_ACKS) {
                return Result{std::nullopt, kNakCode, true};
            }
            continue;
        }
        if (*first == SYN) {
            auto result = readInput(isAsync);
            if (result && !result->bounded) {
                result->code = 0;
            }
            return result;
        }
        return Result{std::nullopt, kNakCode};
    }
}

std::optional<TerminalProtocolChannel::Result> TerminalProtocolChannel::trySendLocked(
    const std::string& command, bool isAsync) {
    PLog::info([&] { return "Trying to send command: " + commandCode(command); });
    if (exchangeOver()) {
        // Interrupted before its frame went out: nothing is sent.
        return Result{std::nullopt, kNakCode, true};
    }
    if (!command.empty()) {
        writeData(buildFrame(command));
    }
    // A frame of another command's code is the late answer to a command
    // that was still running on the pinpad (an earlier process's, say): it
    // is dropped, by its code alone in the log (its data may be card data),
    // and the read goes on within the exchange's time. The answer of the
    // command that the relay polls is no late answer: it is held for the
    // poll, and the read goes on as well.
    for (int dropped = 0;;) {
        auto result = tryReadLocked(isAsync);
        if (!result || !result->data || !AnswerCode::answersAnother(*result->data, command)) {
            return result;
        }
        if (holdForPoll(*result->data)) {
            continue;
        }
        PLog::info([&] {
            return "Pinpad answer dropped: " + AnswerCode::loggable(*result->data) +
                   " is not the answer to " + commandCode(command);
        });
        if (++dropped >= MAX_DROPPED_ANSWERS) {
            return Result{std::nullopt, kNakCode, true};
        }
    }
}

void TerminalProtocolChannel::trySend(const std::string& sInputCommandBuffer, bool isAsync,
                                      const ReadCompletion& didTrySend) {
    std::optional<Result> result;
    {
        const Exchange exchange(*this, false);
        if (exchange.held()) {
            result = trySendLocked(sInputCommandBuffer, isAsync);
        }
    }
    if (result) {
        didTrySend(result->data, result->code);
    }
}

void TerminalProtocolChannel::tryRead(bool isAsync, std::int64_t /*count*/,
                                      std::int64_t /*inLength*/, const ReadCompletion& didRead) {
    std::optional<Result> result;
    {
        const Exchange exchange(*this, false);
        // A superseded session's poll reads nothing.
        if (exchange.held()) {
            if (auto held = takeHeldAnswer()) {
                result = Result{std::move(held), 0};
            } else {
                result = tryReadLocked(isAsync);
            }
        }
    }
    if (result) {
        didRead(result->data, result->code);
    }
}

// --- The relay's poll --------------------------------------------------------

void TerminalProtocolChannel::pollStarted(const std::string& command) {
    const platform::MutexLock lock(stateMutex_);
    polledCode_ = command.substr(0, 3);
    heldAnswer_.reset();
}

void TerminalProtocolChannel::pollEnded(const std::string& command) {
    const platform::MutexLock lock(stateMutex_);
    if (!polledCode_.empty() && polledCode_ == command.substr(0, 3)) {
        polledCode_.clear();
        heldAnswer_.reset();
    }
}

bool TerminalProtocolChannel::holdForPoll(const Bytes& answer) {
    std::string code;
    {
        const platform::MutexLock lock(stateMutex_);
        if (heldAnswer_ || !AnswerCode::carriesCode(answer, polledCode_)) {
            return false;
        }
        heldAnswer_ = answer;
        code = polledCode_;
    }
    PLog::info([&] { return "Pinpad answer held for the poll of " + code; });
    return true;
}

std::optional<Bytes> TerminalProtocolChannel::takeHeldAnswer() {
    const platform::MutexLock lock(stateMutex_);
    return std::exchange(heldAnswer_, std::nullopt);
}

void TerminalProtocolChannel::keepPolledAnswerLocked() {
    {
        const platform::MutexLock lock(stateMutex_);
        if (polledCode_.empty() || heldAnswer_) {
            return;
        }
    }
    // Only what has already come is read (no wait for more): control bytes
    // go, a frame is read whole (its NAK rounds among the exchange's), and
    // the first frame of the polled code is held. A byte that begins no
    // frame leaves the rest to the clear.
    for (int reads = 0; reads < MAX_WAITING_READS; ++reads) {
        if (exchangeOver() || !waitingNow()) {
            return;
        }
        const auto first = waitForFirstByte();
        if (!first || exchangeOver()) {
            return;
        }
        PLog::info([&] { return "First byte waiting: " + std::to_string(*first); });
        if (*first == ACK || *first == EOT) {
            continue;
        }
        if (*first != SYN) {
            return;
        }
        const auto frame = readInput(true);
        if (!frame || (frame->data && holdForPoll(*frame->data))) {
            return;
        }
    }
}

// --- Command layer -----------------------------------------------------------

void TerminalProtocolChannel::cleanInputBufferLocked() {
    // While the relay polls a command, its answer may be among what waits.
    keepPolledAnswerLocked();
    PLog::info("Clean input buffer");
    if (const auto device = selectedDevice()) {
        device->clearBuffer();
    }
}

void TerminalProtocolChannel::cleanInputBuffer() {
    const Exchange exchange(*this, false);
    if (!exchange.held()) {
        return;
    }
    cleanInputBufferLocked();
}

void TerminalProtocolChannel::abortLocked() {
    PLog::info("Terminal protocol channel Abort");
    writeData(Bytes{CAN});
}

void TerminalProtocolChannel::abort() {
    // The CAN goes out once the interrupted exchange has let go of the link:
    // between two frames, from the thread that then holds it.
    const Exchange exchange(*this, true);
    if (!exchange.held()) {
        return;
    }
    abortLocked();
}

void TerminalProtocolChannel::cleanLine() {
    const Exchange exchange(*this, false);
    if (!exchange.held()) {
        return;
    }
    abortLocked();
    cleanInputBufferLocked();
}

std::string TerminalProtocolChannel::checkKeyMpos() {
    return "";
}

std::optional<TerminalProtocolChannel::Result> TerminalProtocolChannel::sendToTerminalLocked(
    const std::string& command, bool isAsync) {
    PLog::info([&] {
        return "sendToTerminal: " + commandCode(command) +
               ", isAsync: " + (isAsync ? "true" : "false");
    });
    std::uint8_t rc = 0;
    auto result = trySendLocked(command, isAsync);
    if (!result) {
        return std::nullopt;
    }
    if (result->code == kNakCode) {
        // An exchange that a cancel interrupted leaves the CAN to the cancel.
        if (!isAsync && !limit_->interrupted()) {
            PLog::info("Try send no async abort");
            abortLocked();
        }
        rc = kCommTimeout;
    }
    PLog::info([&] { return "sendToTerminal returnCode: " + std::to_string(rc); });
    return Result{std::move(result->data), rc};
}

void TerminalProtocolChannel::sendToTerminal(const std::string& sInputCommandBuffer, bool isAsync,
                                             const ReadCompletion& didSendToTerminal) {
    std::optional<Result> result;
    {
        const Exchange exchange(*this, false);
        if (exchange.held()) {
            result = sendToTerminalLocked(sInputCommandBuffer, isAsync);
        }
    }
    if (result) {
        didSendToTerminal(result->data, result->code);
    }
}

std::optional<TerminalProtocolChannel::Result> TerminalProtocolChannel::sendACommandLocked(
    const std::string& command, bool isAsync) {
    cleanInputBufferLocked();
    auto sent = sendToTerminalLocked(command, isAsync);
    if (!sent) {
        return std::nullopt;
    }
    PLog::info("Send to terminal");
    std::uint8_t code = 0;
    Bytes output = sent->data.value_or(Bytes{});
    const std::string text = toString(output);
    if (!sent->data) {
        PLog::info("Output temp null");
        code = kInternalError;
    }
    if (Text::isValidUtf8(text)) {
        // The header's characters alone are told apart; the rest is kept
        // as it came, when there is any.
        std::size_t header = 0;
        const auto characters = Text::characters(text, kHeaderCharacters);
        for (const auto& character : characters) {
            header += character.size();
        }
        if (characters.size() == kHeaderCharacters && header < text.size()) {
            output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(header));
        }
        if (text.starts_with("NTM")) {
            code = kNotify;
        }
        if (text == "GDU042") {
            code = kErrPin;
        }
    } else if (output.size() > kHeaderCharacters) {
        // Not text: the header is ASCII, so its 9 bytes are cut all the same.
        output.erase(output.begin(), output.begin() + kHeaderCharacters);
    }
    return Result{std::move(output), code};
}

void TerminalProtocolChannel::sendACommand(const std::string& sInputCommand, bool isAsync,
                                           const CommandCompletion& didSendACommand) {
    std::optional<Result> result;
    {
        const Exchange exchange(*this, false);
        if (exchange.held()) {
            result = sendACommandLocked(sInputCommand, isAsync);
        }
    }
    if (result) {
        didSendACommand(result->data.value_or(Bytes{}), result->code);
    }
}

std::optional<int> TerminalProtocolChannel::codeCommand(const std::string& command, bool isAsync) {
    std::optional<Result> result;
    {
        const Exchange exchange(*this, false);
        if (exchange.held()) {
            result = sendACommandLocked(command, isAsync);
        }
    }
    if (!result) {
        return std::nullopt;
    }
    return static_cast<int>(result->code);
}

void TerminalProtocolChannel::terminalOpen(const CodeCompletion& didTerminalOpen) {
    if (const auto code = codeCommand("OPN", false)) {
        PLog::info([&] { return "Terminal open response: " + std::to_string(*code); });
        didTerminalOpen(*code);
    }
}

void TerminalProtocolChannel::sendSyncCommandToTermina(const std::string& command,
                                                       const CodeCompletion& didSendCommand) {
    if (const auto code = codeCommand(command, false)) {
        PLog::info(
            [&] { return "Terminal send async command. Response: " + std::to_string(*code); });
        didSendCommand(*code);
    }
}

void TerminalProtocolChannel::terminalClose(const std::string& psIdleMsg,
                                            const CodeCompletion& didTerminalClose) {
    std::optional<Result> result;
    {
        // A close ends the pinpad session: a command that another thread
        // runs on it is cancelled (CAN) rather than waited for.
        const Exchange exchange(*this, true);
        if (exchange.held()) {
            if (exchange.interruptedAnother()) {
                abortLocked();
            }
            result = sendACommandLocked(withLength("CLO", psIdleMsg), true);
        }
    }
    if (result) {
        const int code = static_cast<int>(result->code);
        PLog::info([&] { return "Terminal close response: " + std::to_string(code); });
        didTerminalClose(code);
    }
}

void TerminalProtocolChannel::terminalRemoveCard(const std::string& psIdleMsg,
                                                 const CodeCompletion& didTerminalRemoveCard) {
    if (const auto code = codeCommand("RMC032   " + prefix(psIdleMsg, kDisplayCharacters), false)) {
        PLog::info([&] { return "Terminal remove card response: " + std::to_string(*code); });
        didTerminalRemoveCard(*code);
    }
}

void TerminalProtocolChannel::terminalDisplay(const std::string& psMsg,
                                              const CodeCompletion& didTerminalDisplay) {
    const std::string command = withLength("DSP", psMsg);
    PLog::info([&] { return "Terminal display: " + command; });
    if (const auto code = codeCommand(command, false)) {
        didTerminalDisplay(*code);
    }
}

}  // namespace morvane
