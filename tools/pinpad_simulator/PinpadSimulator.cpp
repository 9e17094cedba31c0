/*
 * Plays the far end of a payment terminal line: bytes read from a pseudo-terminal or socket are
 * parsed into command frames, and the scripted reply is written back. One thread runs the loop in
 * run(), which feeds receive(); that drives onFrame(), onNak() and reply(). Replies, faults and
 * records sit behind mutex_, because tests change and read them from other threads, while the
 * parser state belongs to the thread alone. Output collects in outgoing_ and is written at once
 * where the line has room, otherwise when poll reports some. Methods ending in Locked expect the
 * caller to hold mutex_, which is not recursive.
 */
#include "pinpad_simulator/PinpadSimulator.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "morvane/terminal/CRC16.h"

namespace morvane::tools {

namespace {

constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t SYN = 0x16;
constexpr std::uint8_t ETB = 0x17;
constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t EOT = 0x04;

// flushLocked() writes while holding mutex_, so a full line has to make write return at once; a
// blocking descriptor would stall every method that needs the lock.
void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw std::runtime_error("pinpad simulator: cannot make its descriptor non-blocking");
    }
}

// The CRC is computed over body plus ETB, while the line carries wireBody, so the two may differ
// on purpose. For body "GI" with zero bytes added, the wire holds 47 00 49 00 but the CRC covers
// 47 49 17.
Bytes frameWithCrc(const Bytes& wireBody, const std::string& body, bool wrongCrc) {
    Bytes covered = toBytes(body);
    covered.push_back(ETB);
    const CRC16 crc;
    int value = crc.calculate(covered);
    if (wrongCrc) {
        // Flipping all 16 bits gives a value that differs from the right one whatever the body:
        // 0x1234 becomes 0xEDCB.
        value ^= 0xFFFF;
    }
    const Bytes crcBytes = crc.crcToBytes(value);
    // The frame's size is known: allocate it once, then append its parts.
    Bytes out;
    out.reserve(1 + wireBody.size() + 1 + crcBytes.size());
    out.push_back(SYN);
    out.insert(out.end(), wireBody.begin(), wireBody.end());
    out.push_back(ETB);
    out.insert(out.end(), crcBytes.begin(), crcBytes.end());
    return out;
}

}  // namespace

Bytes PinpadSimulator::frame(const std::string& body) {
    return frameWithCrc(toBytes(body), body, false);
}

Bytes PinpadSimulator::answerFrame(const std::string& text, Fault fault) {
    switch (fault) {
        case Fault::WrongCrc:
            return frameWithCrc(toBytes(text), text, true);
        case Fault::CutFrame: {
            Bytes out{SYN};
            // The half is rounded down and no ETB follows, so the receiver is left inside the
            // body: "GIN000011" has 9 characters, and SYN plus "GIN0" goes out.
            out.insert(out.end(), text.begin(), text.begin() + text.size() / 2);
            return out;
        }
        case Fault::ZeroBytesInBody: {
            Bytes wire;
            for (const char c : text) {
                wire.push_back(static_cast<std::uint8_t>(c));
                wire.push_back(0x00);
            }
            return frameWithCrc(wire, text, false);
        }
        // Trickle lands here as well, since its frame is correct and only its timing differs. Nak,
        // Silence, EndlessZeros and Stuck return from reply() before a final frame is built.
        default:
            return frame(text);
    }
}

std::unique_ptr<PinpadSimulator> PinpadSimulator::onPseudoTerminal() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        throw std::runtime_error("pinpad simulator: no pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        throw std::runtime_error("pinpad simulator: no pseudo-terminal name");
    }
    // Holding the terminal side open keeps the pinpad's side from reading a
    // hang-up while the kit has no session; raw, so nothing is echoed or
    // translated before the kit sets the line up itself.
    const int keepAlive = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (keepAlive < 0) {
        throw std::runtime_error("pinpad simulator: cannot open its pseudo-terminal");
    }
    termios tio{};
    tcgetattr(keepAlive, &tio);
    cfmakeraw(&tio);
    tcsetattr(keepAlive, TCSANOW, &tio);
    setNonBlocking(master);
    return std::unique_ptr<PinpadSimulator>(new PinpadSimulator(master, keepAlive, -1, name));
}

std::unique_ptr<PinpadSimulator> PinpadSimulator::onSocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("pinpad simulator: no socket pair");
    }
    // Only the simulator's end becomes non-blocking; the kit's end keeps the default mode.
    setNonBlocking(fds[0]);
    return std::unique_ptr<PinpadSimulator>(new PinpadSimulator(fds[0], -1, fds[1], ""));
}

PinpadSimulator::PinpadSimulator(int fd, int keepAliveFd, int kitFd, std::string devicePath)
    : fd_(fd),
      keepAliveFd_(keepAliveFd),
      kitFd_(kitFd),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      devicePath_(std::move(devicePath)) {
    // The thread starts in the constructor's body, and thread_ is declared last, so every member
    // that run() uses is initialised by then.
    thread_ = std::thread([this] { run(); });
}

PinpadSimulator::~PinpadSimulator() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The order matters: stopping_ is set first so that the woken thread sees it, and the
    // descriptors are closed only after the join, when no poll or read can still be using them.
    wake();
    thread_.join();
    for (const int fd : {fd_, keepAliveFd_, kitFd_, wakeFd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// The eventfd stays readable until it is read, so a wake that comes just before the thread enters
// poll is not lost, and several wakes merge into one.
void PinpadSimulator::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void PinpadSimulator::run() {
    std::uint8_t buffer[4096];
    bool peerGone = false;
    for (;;) {
        // The poll set is rebuilt on each round from the current state. An entry with descriptor
        // -1 is ignored by poll and keeps revents at 0.
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            // Once the peer is gone its descriptor is left out, because a hung-up descriptor makes
            // poll return immediately and the loop would spin.
            if (fd_ >= 0 && !peerGone) {
                // POLLOUT is requested only while bytes are waiting; an idle line is nearly always
                // writable, and poll would not block.
                fds[1] = {fd_, static_cast<short>(POLLIN | (outgoing_.empty() ? 0 : POLLOUT)), 0};
            }
        }
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint64_t drained = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &drained, sizeof drained);
        }
        if (fds[1].fd < 0 || fds[1].revents == 0) {
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            ssize_t n = -1;
            int error = 0;
            {
                std::lock_guard lock(mutex_);
                // hangUp() may have closed the descriptor after poll returned. In that case n
                // stays -1 and error 0, and the round does nothing.
                if (fd_ == fds[1].fd) {
                    // Set under the same lock as the read, so that quietLocked() cannot find the
                    // line empty while the bytes just taken from it are still unanswered.
                    processing_ = true;
                    n = ::read(fd_, buffer, sizeof buffer);
                    error = errno;
                }
            }
            if (n > 0) {
                receive(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (n < 0 && error == EIO)) {
                peerGone = true;
            }
            {
                std::lock_guard lock(mutex_);
                processing_ = false;
            }
            changed_.notify_all();
        } else if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) {
            peerGone = true;
        }
        if ((fds[1].revents & POLLOUT) != 0) {
            {
                std::lock_guard lock(mutex_);
                flushLocked();
            }
            changed_.notify_all();
        }
    }
}

void PinpadSimulator::queueLocked(const Bytes& bytes) {
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
    flushLocked();
    if (!outgoing_.empty()) {
        wake();  // the thread waits for room
    }
}

void PinpadSimulator::sendLateEotsLocked() {
    if (lateEots_ > 0) {
        queueLocked(Bytes(static_cast<std::size_t>(std::exchange(lateEots_, 0)), EOT));
    }
}

// While the flood is on, outgoing_ is refilled whenever it falls below 4096 bytes, so it does not
// run empty and flushLocked() stops only when the line takes no more. The zeros go behind whatever
// is already queued.
void PinpadSimulator::topUpZerosLocked() {
    constexpr std::size_t kChunk = 4096;
    if (zeroFlood_ && outgoing_.size() < kChunk) {
        outgoing_.insert(outgoing_.end(), kChunk, 0x00);
    }
}

void PinpadSimulator::flushLocked() {
    topUpZerosLocked();
    while (fd_ >= 0 && !outgoing_.empty()) {
        const ssize_t n = ::write(fd_, outgoing_.data(), outgoing_.size());
        // What was not written stays in outgoing_, in order, for the next flush. After a partial
        // write only the n accepted bytes are removed.
        if (n <= 0) {
            return;
        }
        outgoing_.erase(outgoing_.begin(), outgoing_.begin() + n);
        topUpZerosLocked();
    }
}

// The parser state lives in members, so a frame may be split over several reads at any point, and
// one read may hold several frames.
void PinpadSimulator::receive(const std::uint8_t* data, std::size_t length) {
    {
        std::lock_guard lock(mutex_);
        records_.received.insert(records_.received.end(), data, data + length);
        if (zeroFlood_) {
            // The kit has answered: the line falls quiet.
            zeroFlood_ = false;
            outgoing_.clear();
        }
    }
    changed_.notify_all();
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t b = data[i];
        if (b != CAN) {
            // The pinpad took its time over the earlier CAN: its EOT goes
            // ahead of what it sends for these bytes.
            std::lock_guard lock(mutex_);
            sendLateEotsLocked();
        }
        // CAN and NAK have meaning only between frames. Inside a frame each byte is taken by
        // position, so a CRC byte that happens to equal SYN or ETB does no harm.
        switch (parse_) {
            case Parse::Idle:
                if (b == SYN) {
                    parse_ = Parse::Body;
                    body_.clear();
                } else if (b == NAK && zeroSeen_) {
                    onNak();
                } else if (b == CAN) {
                    {
                        std::lock_guard lock(mutex_);
                        ++records_.cancels;
                        stuck_ = false;
                        leftRunning_.reset();
                        if (canAnswer_ == CanAnswer::Eot) {
                            queueLocked(Bytes{EOT});
                        } else if (canAnswer_ == CanAnswer::LateEot) {
                            ++lateEots_;
                        }
                    }
                    changed_.notify_all();
                }
                // Only the byte directly before a NAK counts: 00 00 15 is a NAK, while 00 41 15
                // and a lone 15 are ignored.
                zeroSeen_ = b == 0x00;
                break;
            case Parse::Body:
                if (b == ETB) {
                    parse_ = Parse::CrcHigh;
                } else {
                    body_.push_back(b);
                }
                break;
            case Parse::CrcHigh:
                crcHigh_ = b;
                parse_ = Parse::CrcLow;
                break;
            case Parse::CrcLow:
                parse_ = Parse::Idle;
                zeroSeen_ = false;
                // The high byte came first: 0x12 then 0x34 gives 0x12 * 256 + 0x34 = 0x1234.
                onFrame(body_, crcHigh_ * 256 + b);
                break;
        }
    }
}

void PinpadSimulator::onFrame(const Bytes& body, int crc) {
    Bytes covered = body;
    covered.push_back(ETB);
    if (CRC16().calculate(covered) != crc) {
        {
            std::lock_guard lock(mutex_);
            ++records_.badFrames;
            queueLocked(Bytes{NAK});
        }
        changed_.notify_all();
        return;
    }
    const std::string command = toString(body);
    CommandObserver observer;
    {
        std::lock_guard lock(mutex_);
        records_.commands.push_back(command);
        // Copied so that it can run without the lock; an observer may then call the simulator's
        // setters without deadlock.
        observer = observer_;
    }
    changed_.notify_all();
    if (observer) {
        observer(command);
    }
    reply(command);
}

void PinpadSimulator::onNak() {
    std::lock_guard lock(mutex_);
    ++records_.naks;
    trickle_.clear();
    // A stuck command goes on as it was.
    if (lastAnswer_) {
        queueLocked(answerFrame(*lastAnswer_,
                                alwaysFault_ == Fault::WrongCrc ? Fault::WrongCrc : Fault::None));
    }
    changed_.notify_all();
}

void PinpadSimulator::reply(const std::string& command) {
    Script script;
    Fault fault = Fault::None;
    {
        std::lock_guard lock(mutex_);
        const auto entry = table_.find(command.substr(0, 3));
        if (entry != table_.end()) {
            script = entry->second;
        }
        // The one-time fault is used up here and wins over the lasting one. Fault::None means
        // unset, so failNext(Fault::None) does not spare a command from failAlways().
        fault = std::exchange(nextFault_, Fault::None);
        if (fault == Fault::None) {
            fault = alwaysFault_;
        }
    }
    // The script is the test's or host's own code: called without the lock.
    const Answer answer = script ? script(command) : Answer{{}, command.substr(0, 3) + "000000"};

    std::lock_guard lock(mutex_);
    lastAnswer_.reset();
    trickle_.clear();
    stuck_ = false;
    // This comes before the fault checks, so the late answer goes out even when the new command
    // itself meets Silence or Nak.
    if (leftRunning_) {
        // The command left running ends now: its answer goes first.
        queueLocked(frame(*leftRunning_));
        leftRunning_.reset();
        ++records_.lateAnswers;
    }
    if (fault == Fault::Silence) {
        return;
    }
    if (fault == Fault::Nak) {
        queueLocked(Bytes{NAK});
        return;
    }
    Bytes out(static_cast<std::size_t>(acks_), ACK);
    for (const auto& notification : answer.notifications) {
        const Bytes f = frame(notification);
        out.insert(out.end(), f.begin(), f.end());
    }
    if (fault == Fault::EndlessZeros) {
        out.push_back(SYN);
        // Set before queueing, so that the first flush already adds zeros behind the ACKs,
        // notifications and SYN.
        zeroFlood_ = true;
        queueLocked(out);
        return;
    }
    if (fault == Fault::Stuck) {
        out.push_back(SYN);
        stuck_ = true;
        queueLocked(out);
        return;
    }
    const Bytes last = answerFrame(answer.text, fault);
    if (fault == Fault::Trickle) {
        out.push_back(SYN);
        // The frame's own SYN is skipped because it was just added to out; the remaining bytes
        // wait for releaseTrickled().
        trickle_.assign(last.begin() + 1, last.end());
    } else {
        out.insert(out.end(), last.begin(), last.end());
    }
    lastAnswer_ = answer.text;
    queueLocked(out);
}

bool PinpadSimulator::trickling() const {
    std::lock_guard lock(mutex_);
    return !trickle_.empty() || (stuck_ && stuckByte_);
}

std::chrono::milliseconds PinpadSimulator::trickleInterval() const {
    std::lock_guard lock(mutex_);
    return stuck_ ? STUCK_INTERVAL : TRICKLE_INTERVAL;
}

bool PinpadSimulator::releaseTrickled() {
    {
        std::lock_guard lock(mutex_);
        // The stuck byte is not used up, so this keeps returning true until a CAN or the next
        // command clears stuck_. Trickled bytes are removed one by one, and the call after the
        // last returns false.
        if (stuck_ && stuckByte_) {
            queueLocked(Bytes{*stuckByte_});
        } else if (!trickle_.empty()) {
            queueLocked(Bytes{trickle_.front()});
            trickle_.erase(trickle_.begin());
        } else {
            return false;
        }
    }
    changed_.notify_all();
    return true;
}

bool PinpadSimulator::stuck() const {
    std::lock_guard lock(mutex_);
    return stuck_;
}

void PinpadSimulator::shutDownReading() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RD);
    }
}

void PinpadSimulator::answer(const std::string& code, std::string text) {
    answer(code, Answer{{}, std::move(text)});
}

void PinpadSimulator::answer(const std::string& code, Answer answer) {
    // The parameter hides the method's name, hence this->, and the explicit Script selects the
    // overload that stores the entry.
    this->answer(code, Script([answer = std::move(answer)](const std::string&) { return answer; }));
}

void PinpadSimulator::answer(const std::string& code, Script script) {
    std::lock_guard lock(mutex_);
    table_[code] = std::move(script);
}

void PinpadSimulator::setCommandObserver(CommandObserver observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void PinpadSimulator::setAcks(int count) {
    std::lock_guard lock(mutex_);
    // A negative count would turn into a huge size in reply(), where it is cast to size_t.
    acks_ = count < 0 ? 0 : count;
}

void PinpadSimulator::setCanAnswer(CanAnswer answer) {
    std::lock_guard lock(mutex_);
    canAnswer_ = answer;
}

void PinpadSimulator::failNext(Fault fault) {
    std::lock_guard lock(mutex_);
    nextFault_ = fault;
}

void PinpadSimulator::stickNext(std::optional<std::uint8_t> byte) {
    std::lock_guard lock(mutex_);
    nextFault_ = Fault::Stuck;
    // The byte stays set after the command, so a later Fault::Stuck from failNext() or
    // failAlways() uses it too.
    stuckByte_ = byte;
}

void PinpadSimulator::failAlways(Fault fault) {
    std::lock_guard lock(mutex_);
    alwaysFault_ = fault;
}

void PinpadSimulator::leaveRunning(std::string text) {
    std::lock_guard lock(mutex_);
    leftRunning_ = std::move(text);
}

void PinpadSimulator::send(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    queueLocked(bytes);
}

void PinpadSimulator::hangUp() {
    {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        outgoing_.clear();
    }
    // The thread may be in poll with the closed descriptor; waking it makes it rebuild the set
    // without it.
    wake();
}

// Bytes can be in three places: unread on the line (the zero-timeout poll), in the parser
// (processing_) or unsent (outgoing_). Trickled bytes not yet released do not count, so a
// trickling pinpad can be quiet.
bool PinpadSimulator::quietLocked() const {
    if (processing_ || !outgoing_.empty()) {
        return false;
    }
    if (fd_ < 0) {
        return true;
    }
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0;
}

bool PinpadSimulator::waitUntilQuiet(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return quietLocked(); });
}

PinpadSimulator::Records PinpadSimulator::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void PinpadSimulator::clearRecords() {
    std::lock_guard lock(mutex_);
    records_ = Records{};
}

bool PinpadSimulator::waitUntil(const std::function<bool(const Records&)>& condition,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition runs with mutex_ held, so it must judge by the records passed to it; calling
    // records() or another locking method from it would deadlock.
    return changed_.wait_for(lock, timeout, [&] { return condition(records_); });
}

}  // namespace morvane::tools
