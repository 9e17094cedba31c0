#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "morvane/Export.h"
#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/core/Mutex.h"

namespace morvane {

class Device;
class ExchangeLimit;

// The framed link to the pinpad. Every command goes out as one frame
// (SYN, the command's UTF-8 bytes, ETB, CRC-16 high and low byte over body
// and ETB); every answer comes back as one control byte or as a frame of the
// same form.
//
// An answer names its command by its first three bytes, the command code.
// A pinpad that was still running a command when its host went away (a
// process that died, say) answers it later; a command's read takes only
// its own code's answer or a notification ("NTM"), and drops a frame of
// another code (see trySend). The session's opening also starts from a
// clean line (cleanLine), so that the command cannot answer at all.
//
// A pinpad answers every CAN with EOT once it has dropped what it was
// doing: a few milliseconds later, at once, or (some models) never. The
// link writes CAN without waiting for it (a pinpad that stays silent would
// cost every CAN that wait, and an EOT later than the wait would still
// come): wherever the first byte of an answer is read, an EOT is the
// acknowledgement it is and is passed over, within the exchange's time, so
// that it arrives before or after the input is cleared for the next
// command alike. An asynchronous read that finds only an EOT waiting has
// found nothing yet.
//
// The relay polls a long-running command's answer with tryRead while other
// commands run between its ticks, each clearing stale input and reading
// only its own answer. It tells the link which command it polls
// (pollStarted, pollEnded): meanwhile that command's answer frame is not
// dropped by another command's read but held for the poll, and what waits
// on the line is read before the input is cleared, so that the answer is
// not cleared unseen; the poll's next tryRead hands the held frame over.
//
// Each operation runs on the caller's thread against the device that
// DevicesManager reports as selected at the moment of each step. One
// exchange at a time: an operation holds the link from the clearing of stale
// input through the write, the reads and any NAK rounds, and all writes to
// the pinpad are made by the holder, so bytes of two frames never mix. A
// cancel (abort(), terminalClose()) does not queue behind another thread's
// exchange: it interrupts it (the exchange ends at once with its failure
// result), writes CAN, and goes ahead of the exchanges still waiting;
// a cancel of a superseded pinpad session (below) interrupts nothing. An
// exchange holds the link at most MAX_EXCHANGE_TIME and writes its command,
// at most MAX_NAK_ROUNDS NAKs in all and at most one CAN. Completions are
// called once the exchange is over, before the call returns, with the link
// released, so a completion may call the link again. Without a device
// selected a read never completes, and neither does the operation.
//
// Threads: any thread may call it. The kit itself uses the link from the
// main run loop (the relay of the server's pinpad commands), from an
// operation's background queue, from the WebSocket worker (the reconnect
// text) and from the thread that calls requestCancel; a host's own command
// waits for an exchange in progress (unless it is a cancel), and holds the
// link while it runs. A call blocks its thread for the pinpad's answer (each
// device read may wait a bounded time). No lock of the link is held while
// the device or the log interceptor (the link's log lines) is called, but
// the link is: an interceptor must not wait for another thread's use of it.
//
// Pinpad sessions: the link numbers them. Each opening of a pinpad
// session (TransactionState's: a card charge's, a card void's and the
// host's openTerminalProtocolChannel) begins a new one (beginPinpadSession)
// before its clean line takes the link, and the newest is the pinpad's. The
// pinpad calls that the kit makes on behalf of a session (its opening, the
// relayed commands and the poll, FNC, the display texts, the END's and the
// close-down's CLO, the cancel's CLO and CAN) are bound to that session's
// number (SessionScope) and run only while it is the newest; a call of an
// earlier session is skipped with a log line: nothing is written and its
// completion is not called. The check is made under the link's state lock
// as the exchange takes the link (and again before a waiting one takes
// it), so that a newer opening that has begun is never interrupted by an
// older session's cancel. So one session's end (an END, a close-down, a
// late cancel) never closes or cuts another session's pinpad, and of two
// operations run at once on one pinpad the newer opening supersedes the
// older, whose further pinpad calls are skipped. A call bound to no session
// (the host's own, outside the kit's callbacks) runs as it comes.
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
    // From the pinpad: its acknowledgement of a CAN (see above).
    static constexpr std::uint8_t EOT = 0x04;

    // Answer frames longer than this, zero bytes included, count as a wrong
    // CRC...
    static constexpr std::size_t MAX_FRAME_BYTES = 64 * 1024;
    // ...and so does one that has not ended this long after its SYN.
    static constexpr std::chrono::seconds MAX_FRAME_TIME{10};
    // Wrong-CRC rounds (our NAK, read again) within one exchange, whichever
    // of its reads they come in.
    static constexpr int MAX_NAK_ROUNDS = 3;
    // ACKs taken within one synchronous read.
    static constexpr int MAX_ACKS = 10;
    // Answer frames of another command's code dropped within one read of a
    // command's answer (see trySend): the one that makes this many ends the
    // read as after a NAK.
    static constexpr int MAX_DROPPED_ANSWERS = 3;
    // The most one exchange holds the link, its NAK rounds included; at
    // that time it ends as after a NAK.
    static constexpr std::chrono::seconds MAX_EXCHANGE_TIME{12};
    // First bytes read, at most, from what waits on the line before stale
    // input is cleared while a command is polled (see pollStarted).
    static constexpr int MAX_WAITING_READS = 10;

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
    void terminalOpen(const CodeCompletion& didTerminalOpen) MORVANE_EXCLUDES(stateMutex_);
    // The given command text, synchronous. For the host: no flow of the kit
    // uses it.
    void sendSyncCommandToTermina(const std::string& command, const CodeCompletion& didSendCommand)
        MORVANE_EXCLUDES(stateMutex_);
    // "CLO", the length of the idle text (cut to 32 characters) as three
    // digits, the text; asynchronous. An exchange that another thread runs
    // is interrupted and CAN written first.
    void terminalClose(const std::string& psIdleMsg, const CodeCompletion& didTerminalClose)
        MORVANE_EXCLUDES(stateMutex_);
    // "RMC032   " and the text (cut to 32 characters); synchronous. For the
    // host: no flow of the kit uses it.
    void terminalRemoveCard(const std::string& psIdleMsg,
                            const CodeCompletion& didTerminalRemoveCard)
        MORVANE_EXCLUDES(stateMutex_);
    // "DSP", the length of the text (cut to 32 characters) as three digits,
    // the text; synchronous.
    void terminalDisplay(const std::string& psMsg, const CodeCompletion& didTerminalDisplay)
        MORVANE_EXCLUDES(stateMutex_);

    // Clears stale input (see pollStarted), sends the command and maps its
    // answer (another command's answer is dropped, see trySend): the output
    // without its 9-character header (a text of 9 characters or fewer goes
    // whole) and the code 0, 2 (answer beginning "NTM"), 42 (answer exactly
    // "GDU042") or 40 (nothing came back, or MAX_DROPPED_ANSWERS frames of
    // other codes).
    void sendACommand(const std::string& sInputCommand, bool isAsync,
                      const CommandCompletion& didSendACommand) MORVANE_EXCLUDES(stateMutex_);
    // Sends the command and hands over the data as read, with 0, or 34 after
    // a NAK (a synchronous command is then cancelled with CAN).
    void sendToTerminal(const std::string& sInputCommandBuffer, bool isAsync,
                        const ReadCompletion& didSendToTerminal) MORVANE_EXCLUDES(stateMutex_);
    // Writes CAN; first interrupts an exchange that another thread runs.
    void abort() MORVANE_EXCLUDES(stateMutex_);
    // Discards stale input on the selected device (see pollStarted).
    void cleanInputBuffer() MORVANE_EXCLUDES(stateMutex_);
    // A clean line for a new pinpad session: writes CAN, which cancels a
    // command the pinpad may still run (one an earlier process left, say),
    // then discards stale input, in one exchange. Unlike abort() it is no
    // cancel: it waits for an exchange that another thread runs (another
    // operation's opening, say) and interrupts none.
    void cleanLine() MORVANE_EXCLUDES(stateMutex_);
    // The empty text.
    std::string checkKeyMpos();

    // Frame layer. Writes the command's frame (nothing for an empty command)
    // and reads its answer as tryRead does, with one rule more: a frame
    // whose first three bytes are neither the command's code nor "NTM" is
    // an earlier command's late answer. It is dropped, with the log line
    // "Pinpad answer dropped: <its code> is not the answer to <the
    // command's code>" (never its data), and the read goes on within
    // MAX_EXCHANGE_TIME; the MAX_DROPPED_ANSWERS-th such frame ends the read
    // as after a NAK (absent, 0x15). A frame of the polled command's code
    // (see pollStarted) is not dropped but held for the poll, the first of
    // them; the read goes on. A frame shorter than three bytes, and any frame
    // after a command shorter than three (an empty one), is taken as it
    // comes.
    void trySend(const std::string& sInputCommandBuffer, bool isAsync,
                 const ReadCompletion& didTrySend) MORVANE_EXCLUDES(stateMutex_);
    // Reads one answer: (body, 0) for a good frame; (empty, 1) for an
    // asynchronous read that found nothing waiting, an ACK, or an EOT with
    // nothing after it; (absent, 0x15) for a NAK or an unexpected byte; after
    // a wrong CRC the outcome of the read that follows the kit's NAK (00 15),
    // with the code 0. An EOT is passed over. `count` and `inLength` change
    // nothing. It knows no command: any frame is handed over, whatever its
    // code (the relay's poll tells its own command's answer from another).
    // A frame held for the poll (see pollStarted) is handed over first, as
    // (body, 0), without reading.
    void tryRead(bool isAsync, std::int64_t count, std::int64_t inLength,
                 const ReadCompletion& didRead) MORVANE_EXCLUDES(stateMutex_);

    // The relay's poll of the long-running command `command` (its code, the
    // first three bytes, is what counts) starts: until pollEnded, or the
    // next pollStarted, another command's read holds that code's answer
    // frame instead of dropping it (see trySend), and a clear of stale input
    // first reads what waits (no more than MAX_WAITING_READS first bytes,
    // without waiting for more: a transport of the host's own may wait its
    // own bounded time in isAvailable) and holds such a frame found there.
    // One frame is held at most; the next tryRead hands it over. A frame
    // held for an earlier poll is let go.
    void pollStarted(const std::string& command) MORVANE_EXCLUDES(stateMutex_);
    // The poll of `command` has ended or was stopped: a frame held for it
    // is let go. Nothing when another command's poll has started since.
    void pollEnded(const std::string& command) MORVANE_EXCLUDES(stateMutex_);

    // The frame of a command text.
    static Bytes buildFrame(const std::string& command);

    // Pinpad sessions (see above). Begins a new pinpad session and returns
    // its number (1, 2, ...), with the log line "Pinpad session <n> begins":
    // from now on the calls of every earlier session are skipped, also one
    // that already waits for the link.
    std::uint64_t beginPinpadSession() MORVANE_EXCLUDES(stateMutex_);
    // The newest pinpad session's number (0 before the first opening).
    std::uint64_t newestPinpadSession() const;
    // The pinpad session that a session object created now belongs to: the
    // one the calling thread is bound to (inside an opening, whose callback
    // creates a card charge's or card void's server session), else the
    // newest (a PIX session, which opens no pinpad session of its own but
    // whose END still closes the pinpad's).
    std::uint64_t callerPinpadSession() const;

    // Binds the pinpad calls that the constructing thread makes, until the
    // scope ends, to one pinpad session: each exchange they start runs only
    // while that session is the newest. Scopes nest (the innermost binds);
    // a scope must end on the thread that made it, in reverse order.
    class MORVANE_EXPORT SessionScope {
      public:
        explicit SessionScope(std::uint64_t session);
        ~SessionScope();
        SessionScope(const SessionScope&) = delete;
        SessionScope& operator=(const SessionScope&) = delete;

        std::uint64_t session() const { return session_; }
        // True once an exchange bound to this scope (not to one nested in
        // it) was skipped: its session was no longer the newest.
        bool refused() const { return refused_; }

      private:
        friend class TerminalProtocolChannel;
        const std::uint64_t session_;
        bool refused_ = false;
        SessionScope* const outer_;
    };

  private:
    TerminalProtocolChannel();

    struct MORVANE_NO_EXPORT Result {
        std::optional<Bytes> data;
        std::uint8_t code = 0;
        // Ended at a bound (NAK rounds, ACKs): kept as (absent, NAK) through
        // the NAK rounds around it.
        bool bounded = false;
    };

    // Holds the link for one exchange, as described above.
    class Exchange;

    // The steps of an exchange, run while holding the link. None when the
    // exchange ended without a result (no device, or a read that did not
    // complete).
    std::optional<Result> sendACommandLocked(const std::string& command, bool isAsync);
    std::optional<Result> sendToTerminalLocked(const std::string& command, bool isAsync);
    std::optional<Result> trySendLocked(const std::string& command, bool isAsync)
        MORVANE_EXCLUDES(stateMutex_);
    std::optional<Result> tryReadLocked(bool isAsync);
    std::optional<std::uint8_t> waitForFirstByte();
    // Whether input waits now: isAvailable without the transport's wait.
    bool waitingNow();
    std::optional<Result> readInput(bool isAsync);
    std::optional<Result> sendNAK(bool isAsync);
    // Holds `answer` for the poll when it carries the polled code and none
    // is held yet.
    bool holdForPoll(const Bytes& answer) MORVANE_EXCLUDES(stateMutex_);
    std::optional<Bytes> takeHeldAnswer() MORVANE_EXCLUDES(stateMutex_);
    // Before a clear while a command is polled: reads what waits, holding
    // the polled command's answer.
    void keepPolledAnswerLocked() MORVANE_EXCLUDES(stateMutex_);
    void writeData(const Bytes& data);
    void abortLocked();
    void cleanInputBufferLocked() MORVANE_EXCLUDES(stateMutex_);
    // sendACommand for the built commands: the code alone.
    std::optional<int> codeCommand(const std::string& command, bool isAsync)
        MORVANE_EXCLUDES(stateMutex_);
    // The running exchange was interrupted or has used up its time.
    bool exchangeOver() const;

    // Guards the members below; held only for moments, never while the
    // pinpad is called.
    platform::Mutex stateMutex_;
    std::condition_variable released_;
    // The thread that holds the link (none: free), how often it took it,
    // and whether it holds it for a cancel.
    std::thread::id owner_ MORVANE_GUARDED_BY(stateMutex_);
    int depth_ MORVANE_GUARDED_BY(stateMutex_) = 0;
    bool ownerCancels_ MORVANE_GUARDED_BY(stateMutex_) = false;
    // Cancels waiting for the link: they go first.
    int cancelsWaiting_ MORVANE_GUARDED_BY(stateMutex_) = 0;
    // The polled command's code (empty: no poll) and the frame held for it.
    std::string polledCode_ MORVANE_GUARDED_BY(stateMutex_);
    std::optional<Bytes> heldAnswer_ MORVANE_GUARDED_BY(stateMutex_);
    // The running exchange's bounds: started by the holder, interrupted by
    // a cancel (both under stateMutex_); read by the holder's waits.
    const std::unique_ptr<ExchangeLimit> limit_;
    // The newest pinpad session: raised under stateMutex_ (beginPinpadSession),
    // where an exchange compares its session with it; read alone elsewhere.
    std::atomic<std::uint64_t> newestSession_{0};
    // The innermost scope of the calling thread (none: its calls are bound
    // to no session).
    static SessionScope* boundScope();
    // The running exchange's NAK rounds: reset when it takes the link, then
    // the holder's alone.
    int nakRounds_ = 0;
};

}  // namespace morvane
