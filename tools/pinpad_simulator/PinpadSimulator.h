#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morvane/platform/core/Bytes.h"

namespace morvane::tools {

// A pinpad at the far end of a pseudo-terminal or a socket pair. It speaks
// the frame layer: for each command frame with a good CRC it sends an ACK
// and then the answer frame that its table gives for the command code
// (notification frames, such as "NTM...", first when the table says so).
// A frame with a wrong CRC gets NAK; the kit's NAK (00 15) gets the last
// answer frame again; a CAN ends what the pinpad was doing and gets EOT, at
// once or later (see CanAnswer). Faults can be switched on for the next
// command or for all of them. Everything received is recorded.
//
// It runs its own thread, which blocks in poll until bytes arrive or the
// simulator is told something; the destructor stops it.
//
//     auto pinpad = PinpadSimulator::onPseudoTerminal();
//     pinpad->answer("GIN", "GIN000011ACME PINPAD");
//     // register an accessory whose streamPath is pinpad->devicePath()
class PinpadSimulator {
  public:
    // What the pinpad sends back for one command, after its ACK.
    struct Answer {
        // Frames sent ahead of the final answer, as a long-running command
        // reports progress ("NTM" and its text).
        std::vector<std::string> notifications;
        // The body of the final answer frame.
        std::string text;
    };
    using Script = std::function<Answer(const std::string& command)>;

    enum class Fault {
        None,
        // Refuses the command with NAK.
        Nak,
        // The answer frame carries a wrong CRC. Once: its retransmission
        // after the kit's NAK is right. Always: every transmission is wrong.
        WrongCrc,
        // No reply at all.
        Silence,
        // SYN and the first half of the answer body, then nothing.
        CutFrame,
        // A zero byte after every byte of the answer body (the CRC covers
        // the body without them, so the frame still checks once they are
        // dropped).
        ZeroBytesInBody,
        // SYN, then zero bytes without end, as a floating line or a BREAK
        // reads, until the kit sends anything.
        EndlessZeros,
        // SYN, then the rest of the answer frame one byte every
        // TRICKLE_INTERVAL of a PinpadFakeClock, which paces it. Once: the
        // retransmission after the kit's NAK comes whole.
        Trickle,
        // SYN, then the stuck byte (see stickNext) every STUCK_INTERVAL of a
        // PinpadFakeClock, or nothing at all, through the kit's NAKs, until
        // the kit sends CAN, which ends the command as on a real pinpad.
        Stuck,
    };

    // How the pinpad answers a CAN.
    enum class CanAnswer {
        // EOT at once, as an ABECS pinpad does once it has dropped what it
        // was doing (the default).
        Eot,
        // EOT a little later: it goes ahead of whatever the pinpad sends for
        // the next bytes it receives, so that it reaches the kit after the
        // kit has cleared its input for its next command (a pinpad that
        // takes a few milliseconds).
        LateEot,
        // Nothing: a pinpad that never acknowledges a CAN.
        Silent,
    };

    static constexpr std::chrono::milliseconds TRICKLE_INTERVAL{3000};
    static constexpr std::chrono::milliseconds STUCK_INTERVAL{500};

    // The kit opens devicePath().
    static std::unique_ptr<PinpadSimulator> onPseudoTerminal();
    // The kit works on kitDescriptor(), which the simulator owns.
    static std::unique_ptr<PinpadSimulator> onSocketPair();

    ~PinpadSimulator();
    PinpadSimulator(const PinpadSimulator&) = delete;
    PinpadSimulator& operator=(const PinpadSimulator&) = delete;

    // The pseudo-terminal's path (empty on a socket pair).
    const std::string& devicePath() const { return devicePath_; }
    // The socket pair's other end (-1 on a pseudo-terminal).
    int kitDescriptor() const { return kitFd_; }

    // The answer to the commands with this three-letter code. Without an
    // entry a command gets its code followed by "000000".
    void answer(const std::string& code, std::string text);
    void answer(const std::string& code, Answer answer);
    void answer(const std::string& code, Script script);
    // Told of each command received with a good CRC (its text), on the
    // simulator's thread, before the pinpad answers it; an empty function:
    // nobody. The sandbox prints what the pinpad sees with it.
    using CommandObserver = std::function<void(const std::string& command)>;
    void setCommandObserver(CommandObserver observer);
    // ACKs sent ahead of each answer (1 by default).
    void setAcks(int count);
    // CanAnswer::Eot by default.
    void setCanAnswer(CanAnswer answer);
    void failNext(Fault fault);
    // The next command gets Fault::Stuck with `byte` (none: silence).
    void stickNext(std::optional<std::uint8_t> byte);
    // A Stuck command is under way (no CAN yet).
    bool stuck() const;
    // Every command until failAlways(Fault::None).
    void failAlways(Fault fault);
    // A command that an earlier host left running (its process died while
    // the pinpad ran it): the pinpad answers it late, with the frame of
    // `text` sent ahead of its reply to the next command frame it receives.
    // A CAN before that cancels the command, and its answer never goes.
    void leaveRunning(std::string text);

    // Sends raw bytes to the kit.
    void send(const Bytes& bytes);
    // Closes the pinpad's end: the kit's stream reaches its end.
    void hangUp();
    // The pinpad stops reading (on a socket pair: shuts down its reading
    // side), and keeps its end open.
    void shutDownReading();

    // A Trickle answer's bytes still to come, or a Stuck byte.
    bool trickling() const;
    // How far apart they come.
    std::chrono::milliseconds trickleInterval() const;
    // Sends the next of them; false when none is left.
    bool releaseTrickled();

    // What the pinpad received.
    struct Records {
        // The command texts of the frames received with a good CRC, in order.
        std::vector<std::string> commands;
        // Every byte received, in order.
        Bytes received;
        int cancels = 0;      // CAN bytes
        int naks = 0;         // the kit's NAKs (00 15)
        int badFrames = 0;    // frames with a wrong CRC
        int lateAnswers = 0;  // late answers of commands left running
    };
    Records records() const;
    void clearRecords();

    // Waits (real time: a guard for tests) until `condition` holds over the
    // records; true when it did.
    bool waitUntil(const std::function<bool(const Records&)>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Waits (real time) until the pinpad has nothing left to do: every byte
    // the kit wrote has been taken in and answered, and every answer byte
    // handed to the line. True when it did.
    bool waitUntilQuiet(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // A frame: SYN, body, ETB, CRC-16 high and low over body and ETB.
    static Bytes frame(const std::string& body);

  private:
    enum class Parse { Idle, Body, CrcHigh, CrcLow };

    PinpadSimulator(int fd, int keepAliveFd, int kitFd, std::string devicePath);
    void run();
    // Parsing runs on the simulator's thread alone.
    void receive(const std::uint8_t* data, std::size_t length);
    void onFrame(const Bytes& body, int crc);
    void onNak();
    void reply(const std::string& command);
    static Bytes answerFrame(const std::string& text, Fault fault);
    void queueLocked(const Bytes& bytes);
    // Sends the EOTs that LateEot held back.
    void sendLateEotsLocked();
    // Keeps the line full while zero bytes flow.
    void topUpZerosLocked();
    void flushLocked();
    void wake();
    bool quietLocked() const;

    int fd_;
    const int keepAliveFd_;
    const int kitFd_;
    const int wakeFd_;
    const std::string devicePath_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    bool processing_ = false;
    std::map<std::string, Script> table_;
    CommandObserver observer_;
    int acks_ = 1;
    CanAnswer canAnswer_ = CanAnswer::Eot;
    // EOTs of CanAnswer::LateEot still to send.
    int lateEots_ = 0;
    Fault nextFault_ = Fault::None;
    Fault alwaysFault_ = Fault::None;
    Bytes outgoing_;
    std::optional<std::string> lastAnswer_;
    bool zeroFlood_ = false;
    Bytes trickle_;
    bool stuck_ = false;
    std::optional<std::uint8_t> stuckByte_;
    std::optional<std::string> leftRunning_;

    Parse parse_ = Parse::Idle;
    Bytes body_;
    int crcHigh_ = 0;
    bool zeroSeen_ = false;

    Records records_;

    std::thread thread_;
};

}  // namespace morvane::tools
