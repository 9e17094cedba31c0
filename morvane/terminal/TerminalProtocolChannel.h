#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "morvane/Export.h"
#include "morvane/platform/core/Bytes.h"

namespace morvane {

class Device;

// The framed link to the pinpad. Every command goes out as one frame
// (SYN, the command's UTF-8 bytes, ETB, CRC-16 high and low byte over body
// and ETB); every answer comes back as one control byte or as a frame of the
// same form.
//
// Each operation runs on the caller's thread against the device that
// DevicesManager reports as selected at the moment of each step. One
// exchange at a time: a recursive lock is held from the clearing of stale
// input through the write, the reads and any NAK rounds (abort() takes it
// too). Completions are called once the exchange is over, before the call
// returns, with the lock released, so a completion may call the link again.
// Without a device selected a read never completes, and neither does the
// operation: the call returns without calling its completion.
//
// Threads: any thread may call it. The kit itself uses the link from the
// main run loop (the relay of the server's pinpad commands), from an
// operation's background queue, from the WebSocket worker (the reconnect
// text) and from the thread that calls requestCancel; a host's own command
// waits for an exchange in progress, and holds the link while it runs. A
// call blocks its thread for the pinpad's answer (each device read may
// wait a bounded time). The device is called with the lock held, and so is
// the log interceptor (the link's log lines).
//
// Results are pairs (data, code): data absent is distinct from data empty;
// the code is a PP raw value.
class MORVANE_EXPORT TerminalProtocolChannel {
  public:
    static constexpr std::uint8_t ACK = 0x06;
    static constexpr std::uint8_t NAK = 0x15;
    static constexpr std::uint8_t SYN = 0x16;
    static constexpr std::uint8_t ETB = 0x17;
    static constexpr std::uint8_t CAN = 0x18;

    // Answer frames longer than this, zero bytes included, count as a wrong
    // CRC...
    static constexpr std::size_t MAX_FRAME_BYTES = 64 * 1024;
    // ...and so does one that has not ended this long after its SYN.
    static constexpr std::chrono::seconds MAX_FRAME_TIME{10};
    // Wrong-CRC rounds (our NAK, read again) within one read.
    static constexpr int MAX_NAK_ROUNDS = 3;
    // ACKs taken within one synchronous read.
    static constexpr int MAX_ACKS = 10;

    using ReadCompletion = std::function<void(const std::optional<Bytes>& data, std::uint8_t code)>;
    using CommandCompletion = std::function<void(const Bytes& output, std::uint8_t code)>;
    using CodeCompletion = std::function<void(int code)>;

    // The one link object, created on first use and kept for the life of
    // the process; it keeps no device (see DevicesManager).
    static TerminalProtocolChannel& shared();

    TerminalProtocolChannel(const TerminalProtocolChannel&) = delete;
    TerminalProtocolChannel& operator=(const TerminalProtocolChannel&) = delete;

    // Command layer. The built commands complete with sendACommand's code
    // alone.
    // "OPN", synchronous.
    void terminalOpen(const CodeCompletion& didTerminalOpen);
    // The given command text, synchronous. For the host: no flow of the kit
    // uses it.
    void sendSyncCommandToTermina(const std::string& command, const CodeCompletion& didSendCommand);
    // "CLO", the length of the idle text (cut to 32 characters) as three
    // digits, the text; asynchronous.
    void terminalClose(const std::string& psIdleMsg, const CodeCompletion& didTerminalClose);
    // "RMC032   " and the text (cut to 32 characters); synchronous. For the
    // host: no flow of the kit uses it.
    void terminalRemoveCard(const std::string& psIdleMsg,
                            const CodeCompletion& didTerminalRemoveCard);
    // "DSP", the length of the text (cut to 32 characters) as three digits,
    // the text; synchronous.
    void terminalDisplay(const std::string& psMsg, const CodeCompletion& didTerminalDisplay);

    // Clears stale input, sends the command and maps the answer: the output
    // without its 9-character header (a text of 9 characters or fewer goes
    // whole) and the code 0, 2 (answer beginning "NTM"), 42 (answer exactly
    // "GDU042") or 40 (nothing came back).
    void sendACommand(const std::string& sInputCommand, bool isAsync,
                      const CommandCompletion& didSendACommand);
    // Sends the command and hands over the data as read, with 0, or 34 after
    // a NAK (a synchronous command is then cancelled with CAN).
    void sendToTerminal(const std::string& sInputCommandBuffer, bool isAsync,
                        const ReadCompletion& didSendToTerminal);
    // Writes CAN.
    void abort();
    // Discards stale input on the selected device.
    void cleanInputBuffer();
    // The empty text.
    std::string checkKeyMpos();

    // Frame layer. Writes the command's frame (nothing for an empty command)
    // and reads the answer.
    void trySend(const std::string& sInputCommandBuffer, bool isAsync,
                 const ReadCompletion& didTrySend);
    // Reads one answer: (body, 0) for a good frame; (empty, 1) for an
    // asynchronous read that found nothing waiting or an ACK; (absent, 0x15)
    // for a NAK or an unexpected byte; after a wrong CRC the outcome of the
    // read that follows the kit's NAK (00 15), with the code 0. `count` and
    // `inLength` change nothing.
    void tryRead(bool isAsync, std::int64_t count, std::int64_t inLength,
                 const ReadCompletion& didRead);

    // The frame of a command text.
    static Bytes buildFrame(const std::string& command);

  private:
    TerminalProtocolChannel();

    struct MORVANE_NO_EXPORT Result {
        std::optional<Bytes> data;
        std::uint8_t code = 0;
        // Ended at a bound (NAK rounds, ACKs): kept as (absent, NAK) through
        // the NAK rounds around it.
        bool bounded = false;
    };

    // The steps of an exchange, run with the lock held. None when the
    // exchange ended without a result (no device, or a read that did not
    // complete).
    std::optional<Result> sendACommandLocked(const std::string& command, bool isAsync);
    std::optional<Result> sendToTerminalLocked(const std::string& command, bool isAsync);
    std::optional<Result> trySendLocked(const std::string& command, bool isAsync);
    std::optional<Result> tryReadLocked(bool isAsync, int nakRounds);
    std::optional<std::uint8_t> waitForFirstByte();
    std::optional<Result> readInput(bool isAsync, int nakRounds);
    std::optional<Result> sendNAK(bool isAsync, int nakRounds);
    void writeData(const Bytes& data);
    void abortLocked();
    void cleanInputBufferLocked();
    // sendACommand for the built commands: the code alone.
    std::optional<int> codeCommand(const std::string& command, bool isAsync);

    std::recursive_mutex exchange_;
};

}  // namespace morvane
