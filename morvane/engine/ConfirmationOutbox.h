#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "morvane/engine/ApiGateway/ApiGateway.h"
#include "morvane/engine/ConfirmationRecord.h"
#include "morvane/engine/TransactionAsyncGateway.h"
#include "morvane/platform/core/Mutex.h"

namespace morvane {

class Connection;

// The process's one outbox for the records that confirm or revert finished
// card sales with the provider, whichever session handed them over, and the
// one place where a record's life is decided.
//
// What waits is kept in the key store, so that it outlives the process:
// the newest confirm under "transaction_pending_confirm_revert" (the one the
// next card charge sends ahead of its opening message), every other record
// (reverts, and confirms that a newer one moved aside) in the list under
// "transaction_pending_confirm_revert_list". A revert that an earlier
// version of the kit left under the first key is moved to the list.
//
// The rules:
// - Kept means on disk: keep reports the store's durable write (the file
//   written, synced and moved into place), never a value that only memory
//   holds. The record, the flag and the removal of what it replaces go in
//   one write, all or nothing.
// - A sale's record is kept before anyone hears of the sale, and a stored
//   reversal covers the pinpad's completion: before the pinpad is asked to
//   complete a sale the server approved ("FNC"), the revert of it is kept
//   (status 13, PP_CANCEL, and "d" "000000000", as for a completion that
//   never came). Once the pinpad has answered, the sale's confirm or revert
//   replaces that reversal in one write: never both, never neither. So a
//   process killed at any moment of a sale leaves a confirm or a revert of
//   it on disk once the server has approved it, which the next process
//   posts (a revert) or carries or posts (a confirm).
// - No record, no sale: a confirm that cannot be kept (the write fails, the
//   store refuses it, the held confirm cannot be moved aside) does not
//   stand. keep answers with the sale's revert instead, held in memory (the
//   stored reversal, when there is one, stays on disk), and the session
//   ends the sale as one the kit cannot stand behind (see
//   OperationErrors::SALE_NOT_RECORDED_ERROR). A revert that cannot be kept
//   is held in memory the same way. A revert held in memory is posted like
//   any other, and retried while the process lives; a newer record of the
//   same sale on disk takes its place.
// - A newer record never pushes an older one out: the held confirm (or a
//   revert an earlier version left under its key) moves to the list before
//   a newer confirm takes its key, and when the store refuses that move the
//   older record stays where it is and the newer sale is the one that does
//   not stand.
// - Once the host has been told, a record is sent (send): posted, or held
//   while the counter (MessageHandler::getCounterAsync) is 0 or less, since
//   a session's END usually follows and makes the post needless.
// - One 10 s timer for the process runs while anything waits. At each tick
//   each waiting record is posted once, unless a post of it is still open
//   or a card-charge session that sent it ahead of its opening message is
//   still running: at most one post of a record (its transaction id and
//   action) is open at a time.
// - A record leaves only on an accepted answer (200 or 201), or when the
//   END of the session that carried it, or whose own sale it confirms,
//   says the server has it. A refused or unanswered post leaves it for the
//   next tick; an answer never brings back a record that has left.
// - A session that ends without END (cancelled, no pinpad, link lost)
//   leaves the outbox as it found it: what it carried is posted at the next
//   tick.
// - A record that can never be posted (an id missing, empty, not UTF-8,
//   or refused by Url::isPathSegment) gets an error line naming its
//   transaction and why, and is not kept; neither is one that the store
//   does not take or could not write (its line says so). Nothing the store
//   or the JSON library throws leaves the outbox.
// - While a card charge that carries the held confirm ahead of its opening
//   message runs, no tick posts that confirm: a tick marks a post open and
//   a charge takes the confirm it carries (carryConfirm) each in one step
//   against the other. A confirm is carried or posted, not both, as long as
//   the carrying session ends with its END. When it ends without one (its
//   link lost or closed, or the session released, before the END), the kit
//   cannot know whether the server took the confirm, so the next tick posts
//   it as well, and the provider may then see that sale's confirm twice:
//   once in the carrying session's message, once posted.
//
// Threads: keep, send, handOver, sessionEnded, confirmationError and the
// answers run on the main thread, as do the ticks (the timer hands them
// there); arm and reset hand their work to the main queue; confirmToCarry,
// carryConfirm, uncarry and the queries may be called from any thread. The
// in-memory state is guarded by a mutex that is never held while logging,
// posting or touching the store.
//
// Lifetime: created on first use and never destroyed; nothing is kept per
// session or per gateway.
class ConfirmationOutbox : public std::enable_shared_from_this<ConfirmationOutbox> {
  public:
    static ConfirmationOutbox& shared();

    ConfirmationOutbox(const ConfirmationOutbox&) = delete;
    ConfirmationOutbox& operator=(const ConfirmationOutbox&) = delete;

    // Main thread: keeps `record` in the store, on disk when it returns, in
    // place of the same sale's entry and of `replacing` (the sale's stored
    // reversal), in one write. The answer's record is `record` on disk when
    // it is kept. When it is not (the error line names its transaction and
    // why): a revert is held in memory, and a confirm gives way to the
    // sale's revert, held in memory, which the answer then holds; its sale
    // does not stand. No record when it can never be posted.
    KeptRecord keep(const nlohmann::json& record,
                    const std::optional<nlohmann::json>& replacing = std::nullopt)
        MORVANE_EXCLUDES(mutex_);
    // Main thread: posts or holds a record that keep() answered with (see
    // above).
    void send(const nlohmann::json& record);
    // Main thread: keep, then send.
    void handOver(const nlohmann::json& record);
    // Main thread: the END of a card-charge session. What `session` carried
    // and the confirms of `transactionId` leave; the rest waits on.
    void sessionEnded(const Connection* session, const std::string& transactionId);
    // Main thread: the server reported a confirmation error: the timer runs
    // so that what an earlier sale left is posted.
    void confirmationError();
    // Any thread: on the main queue, picks up what an earlier process left
    // and starts the timer when anything waits. Every operation's start
    // calls it.
    void arm();

    // Any thread: the held confirm that a card charge could send ahead of
    // its opening message now (none while a post of it is open). A query:
    // a charge takes it with carryConfirm.
    std::optional<nlohmann::json> confirmToCarry() const MORVANE_EXCLUDES(mutex_);
    // Any thread: the held confirm that `session`, a card charge about to
    // send its opening message, carries ahead of it, marked carried in the
    // same step: none when there is none, when a post of it is open or
    // has been accepted, or when another running session carries it. No
    // tick posts it while the session runs; its END lets it go.
    std::optional<nlohmann::json> carryConfirm(const std::shared_ptr<Connection>& session)
        MORVANE_EXCLUDES(mutex_);
    // Any thread: `session` ended before its opening message left: what it
    // took to carry is posted by the next tick.
    void uncarry(const Connection* session) MORVANE_EXCLUDES(mutex_);

    bool isTimerRunning() const MORVANE_EXCLUDES(mutex_);
    std::size_t postsOpen() const MORVANE_EXCLUDES(mutex_);
    // What the store holds for the timer: the held confirm, then the list.
    static nlohmann::json waitingRecords();
    // What the timer posts: waitingRecords, with the reverts held in memory
    // in place of the same sale's entries, and after them.
    nlohmann::json pending() const MORVANE_EXCLUDES(mutex_);

    // What a new process starts with: no timer, no open post, nothing
    // carried (answers to earlier posts are then ignored). The store is
    // left as it is. Any thread; the tests' fixtures call it.
    void reset() MORVANE_EXCLUDES(mutex_);

    // Why `record` can never be posted, or none when it can.
    static std::optional<std::string> unpostable(const nlohmann::json& record);

  private:
    ConfirmationOutbox();

    // The request sender's answers, for one generation of the outbox: an
    // answer that comes after reset() is dropped.
    class Answers;
    friend class Answers;

    void answered(std::uint64_t generation, const nlohmann::json& posted, bool accepted);
    void held(std::uint64_t generation, const nlohmann::json& record);
    void onTick(std::uint64_t generation);
    // How a post of a record went.
    enum class Claim {
        // Marked open and sent (or held by the counter).
        claimed,
        // A post of it is open: not sent again.
        open,
        // A running card charge carries it ahead of its opening message.
        carried,
        // No valid URL: not sent (with its error line).
        unsendable,
    };
    // Marks `key` open for a post, unless a post of it is open or a running
    // card charge carries it: one step, so that a record is never both
    // posted and carried.
    Claim claimPostLocked(const std::string& key) MORVANE_REQUIRES(mutex_);
    // Posts `record` once it is claimed (`claimed` runs then, before the
    // post, with no lock held).
    Claim post(const nlohmann::json& record, ApiGateway::Hold hold,
               const std::function<void()>& claimed = {}) MORVANE_EXCLUDES(mutex_);
    // Stages `record` in the thread's open batch of the store, in place of
    // the same sale's entry (a newer confirm moves the held one to the
    // list). Why not, when the store refuses a step.
    static std::optional<std::string> stage(const nlohmann::json& record);
    // Stages the removal of the same sale's entry, wherever it is kept;
    // `found` says whether there was one. False when the store refuses it.
    static bool unstage(const nlohmann::json& record, bool& found);
    // Removes the same sale's entry, wherever it is kept. True when found
    // and gone from the disk.
    static bool remove(const nlohmann::json& record);
    static void listStoredRevert();
    void startTimer() MORVANE_EXCLUDES(mutex_);
    void stopTimerIfIdle() MORVANE_EXCLUDES(mutex_);

    mutable platform::Mutex mutex_;
    std::uint64_t generation_ MORVANE_GUARDED_BY(mutex_) = 0;
    std::shared_ptr<Answers> answers_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<ApiGateway> sender_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<TransactionAsyncGateway::TimerTaskTransaction> timer_
        MORVANE_GUARDED_BY(mutex_);
    // The records with a post open, by key.
    std::set<std::string> open_ MORVANE_GUARDED_BY(mutex_);
    // The records sent ahead of a card charge's opening message, by key,
    // and the session that sent them.
    std::map<std::string, std::weak_ptr<Connection>> carried_ MORVANE_GUARDED_BY(mutex_);
    // The reverts the store could not keep, by key: posted from memory.
    std::map<std::string, nlohmann::json> unkept_ MORVANE_GUARDED_BY(mutex_);
};

}  // namespace morvane
