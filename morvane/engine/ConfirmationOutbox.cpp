/*
 * Keeps the confirm or revert record of a sale until the provider or the server has it. keep()
 * writes a record to the store, send() posts it once and starts the timer, and each tick posts
 * again what pending() still lists; answered() and sessionEnded() take records out. The store has
 * one slot, from which a card charge may carry a confirm, and a list; reverts that could not be
 * written live in memory. Marks for open posts and carried records, guarded by the mutex, keep a
 * record from being posted and carried at once. The generation number silences callbacks from
 * before a reset().
 */
#include "morvane/engine/ConfirmationOutbox.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "morvane/engine/ApiGateway/ApiGatewayProtocol.h"
#include "morvane/engine/ConfirmationRecord.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/PLog.h"
#include "morvane/support/Url.h"
#include "morvane/support/UserDefaultsUtils.h"

namespace morvane {

namespace {

// An empty object counts as no record, like a missing value.
bool isRecord(const std::optional<nlohmann::json>& value) {
    return value && value->is_object() && !value->empty();
}

// The slot for the newest confirm. It may hold a revert too, which listStoredRevert() moves out.
std::optional<nlohmann::json> storedRecord() {
    return UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertKey);
}

// A stored value that is not an array reads as an empty list, so the callers can search and append
// without a type check.
nlohmann::json listedRecords() {
    auto list = UserDefaultsUtils::get(UserDefaultsUtils::transactionPendingConfirmRevertListKey);
    return list && list->is_array() ? std::move(*list) : nlohmann::json::array();
}

// An emptied list removes its key instead of leaving an empty array in the store.
bool storeListedRecords(const nlohmann::json& list) {
    if (list.empty()) {
        return UserDefaultsUtils::remove(UserDefaultsUtils::transactionPendingConfirmRevertListKey);
    }
    return UserDefaultsUtils::set(list, UserDefaultsUtils::transactionPendingConfirmRevertListKey);
}

// One sale's outcome: the entries ConfirmationRecord::sameTransaction
// compares.
std::string keyOf(const nlohmann::json& record) {
    // The empty text cannot match the key of an object, which has at least the four nulls:
    // [null,null,null,null].
    if (!record.is_object()) {
        return {};
    }
    nlohmann::json key = nlohmann::json::array();
    for (const char* name : {"tid", "action", "mid", "sellerId"}) {
        const auto it = record.find(name);
        // A missing entry is written as null so that the others keep their places: tid "7", action
        // "confirm", mid "m" and no sellerId give ["7","confirm","m",null]. As the action is part
        // of the key, a confirm and a revert of one sale are two different records.
        key.push_back(it == record.end() ? nlohmann::json() : *it);
    }
    // Never throws: a text that is not UTF-8 (which the calls refuse, but a
    // stored file may hold anything) is compared in its replaced form.
    return key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// For log lines only. A record that is not an object, or whose tid is missing or not a text, gives
// "(none)" instead of an exception.
std::string transactionOf(const nlohmann::json& record) {
    const auto it = record.is_object() ? record.find("tid") : record.end();
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string("(none)");
}

// The error line of a record that is not posted (`what`: "posted") or not
// kept ("kept"), and why.
void notKept(const nlohmann::json& record, const std::string& why, const char* what = "posted") {
    if (PLog::enabled()) {
        PLog::log(std::nullopt, PLog::LOG_TYPE_ERROR,
                  "Confirmation record of transaction " + transactionOf(record) + " not " + what +
                      ": " + why,
                  PLog::NO_NUMBER, std::nullopt);
    }
}

}  // namespace

// The request sender's delegate for one generation of the outbox.
class ConfirmationOutbox::Answers : public ApiGatewayProtocol {
  public:
    Answers(ConfirmationOutbox& outbox, std::uint64_t generation)
        : outbox_(outbox), generation_(generation) {}

    void confirmRevertTransactionSuccess(bool isConfirm, const nlohmann::json& posted) override {
        PLog::info([&] {
            return std::string("ConfirmRevertTransactionSuccess -> isConfirm: ") +
                   (isConfirm ? "true" : "false");
        });
        outbox_.answered(generation_, posted, true);
    }
    void confirmRevertTransactionError(bool isConfirm, const nlohmann::json& posted) override {
        PLog::info([&] {
            return std::string("ConfirmRevertTransactionError -> isConfirm: ") +
                   (isConfirm ? "true" : "false");
        });
        outbox_.answered(generation_, posted, false);
    }
    void setFirstExecution(const nlohmann::json& record) override {
        outbox_.held(generation_, record);
    }

  private:
    // A plain reference is enough: the outbox that shared() returns is never destroyed, so a post
    // that still holds this delegate after a reset() can call it.
    ConfirmationOutbox& outbox_;
    // Fixed when the delegate is made, while the outbox's own number grows with each reset().
    // answered() and held() compare the two and ignore a delegate of an earlier generation.
    const std::uint64_t generation_;
};

// The first call creates the outbox; the language makes that initialisation safe when several
// threads come at once.
ConfirmationOutbox& ConfirmationOutbox::shared() {
    // Never destroyed: answers and ticks may still come while the process
    // exits.
    static auto* const outbox = new std::shared_ptr<ConfirmationOutbox>(new ConfirmationOutbox());
    return **outbox;
}

ConfirmationOutbox::ConfirmationOutbox() {
    // The sender holds its delegate weakly, so this member is what keeps the delegate alive
    // between posts.
    answers_ = std::make_shared<Answers>(*this, generation_);
    sender_ = ApiGateway::create(answers_);
}

// Looks ahead at what the request sender will demand of the three ids, so that a record that could
// not be posted is not kept and retried. The result is the reason, worded to follow the colon of
// notKept()'s line: "... of transaction 7 not posted: its mid is empty". The action is not
// checked.
std::optional<std::string> ConfirmationOutbox::unpostable(const nlohmann::json& record) {
    if (!record.is_object()) {
        return "it is not a record";
    }
    for (const char* name : {"tid", "mid", "sellerId"}) {
        const auto it = record.find(name);
        if (it == record.end() || !it->is_string()) {
            return std::string("its ") + name + " is missing";
        }
        const auto value = it->get<std::string>();
        if (value.empty()) {
            return std::string("its ") + name + " is empty";
        }
        if (!platform::Text::isValidUtf8(value)) {
            return std::string("its ") + name + " is not UTF-8 text";
        }
        if (!Url::isPathSegment(value)) {
            return std::string("its ") + name + " cannot stand as one segment of the URL";
        }
    }
    return std::nullopt;
}

// Everything still to be posted, in the order slot, list, then the records that are only in
// memory.
nlohmann::json ConfirmationOutbox::pending() const {
    auto records = waitingRecords();
    std::map<std::string, nlohmann::json> memory;
    {
        const platform::MutexLock lock(mutex_);
        // Copied under the lock, so that the merge below works without it.
        memory = unkept_;
    }
    // A revert held in memory stands for its sale: in place of the same
    // sale's entry on disk (the reversal kept before its completion, say).
    for (auto& record : records) {
        if (const auto it = memory.find(keyOf(record)); it != memory.end()) {
            record = it->second;
            // Taken out of the copy, or the loop below would add the same record a second time.
            memory.erase(it);
        }
    }
    for (const auto& [key, record] : memory) {
        records.push_back(record);
    }
    return records;
}

// The records on disk only, without those in memory. Entries that are empty or not objects are
// passed over, so callers can rely on getting objects.
nlohmann::json ConfirmationOutbox::waitingRecords() {
    nlohmann::json records = nlohmann::json::array();
    if (const auto stored = storedRecord(); isRecord(stored)) {
        records.push_back(*stored);
    }
    for (const auto& entry : listedRecords()) {
        if (entry.is_object() && !entry.empty()) {
            records.push_back(entry);
        }
    }
    return records;
}

// Puts the record into the store and returns nothing on success or the reason of a failure. It has
// no batch of its own: keep() wraps it in one and discards the changes when a reason comes back.
// With confirm A in the slot and an empty list, staging confirm B leaves the list as [A] and B in
// the slot; staging a revert instead leaves A where it is and appends the revert to the list.
std::optional<std::string> ConfirmationOutbox::stage(const nlohmann::json& record) {
    const std::string refused = "the store did not take it";
    auto list = listedRecords();
    const auto key = keyOf(record);
    const auto listed = std::find_if(list.begin(), list.end(), [&key](const nlohmann::json& entry) {
        return keyOf(entry) == key;
    });
    const auto stored = storedRecord();
    // The same outcome handed in again overwrites its entry where it lies, here or in the list
    // below, so a repeat adds no second copy.
    if (isRecord(stored) && keyOf(*stored) == key) {
        return UserDefaultsUtils::set(record, UserDefaultsUtils::transactionPendingConfirmRevertKey)
                   ? std::nullopt
                   : std::optional(refused);
    }
    if (listed != list.end()) {
        *listed = record;
        return storeListedRecords(list) ? std::nullopt : std::optional(refused);
    }
    if (!ConfirmationRecord::isConfirm(record)) {
        // A revert is the kit's to post: never sent to the server as an
        // earlier sale's completion.
        PLog::info("SaveModel -> listed: the kit posts the revert itself");
        list.push_back(record);
        return storeListedRecords(list) ? std::nullopt : std::optional(refused);
    }
    // The newest confirm is the one a card charge sends ahead; the one it
    // replaces waits in the list. Only once it is there: a newer record
    // never pushes an older one out.
    if (isRecord(stored)) {
        PLog::info("SaveModel -> the stored record moves to the list");
        const auto storedKey = keyOf(*stored);
        // A record that the list already has is not appended again; the slot can then simply be
        // overwritten.
        if (std::none_of(list.begin(), list.end(), [&storedKey](const nlohmann::json& entry) {
                return keyOf(entry) == storedKey;
            })) {
            list.push_back(*stored);
            // Leaves before the slot is overwritten, while the older record is still in it.
            if (!storeListedRecords(list)) {
                return "the held record of transaction " + transactionOf(*stored) +
                       " could not be moved to the list";
            }
        }
    }
    return UserDefaultsUtils::set(record, UserDefaultsUtils::transactionPendingConfirmRevertKey)
               ? std::nullopt
               : std::optional(refused);
}

// Takes a record out of both places. The result says whether the store took the changes, and
// `found` whether there was anything to take out: a record that is in neither place gives true
// with found false. Like stage(), it leaves the batch to its caller.
bool ConfirmationOutbox::unstage(const nlohmann::json& record, bool& found) {
    const auto key = keyOf(record);
    bool staged = true;
    found = false;
    if (const auto stored = storedRecord(); isRecord(stored) && keyOf(*stored) == key) {
        staged = UserDefaultsUtils::remove(UserDefaultsUtils::transactionPendingConfirmRevertKey);
        found = true;
    }
    auto list = listedRecords();
    const auto before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&key](const nlohmann::json& entry) { return keyOf(entry) == key; }),
               list.end());
    if (list.size() != before) {
        // The list is stored first in this expression, so it is written even when the removal from
        // the slot has failed.
        staged = storeListedRecords(list) && staged;
        found = true;
    }
    return staged;
}

// Both removals belong to one batch. False means either that the store refused or that the record
// was not there.
bool ConfirmationOutbox::remove(const nlohmann::json& record) {
    UserDefaultsUtils::Batch batch;
    bool found = false;
    if (!unstage(record, found)) {
        batch.discard();
        return false;
    }
    // commit() stands first so that it runs whether or not something was found.
    return batch.commit() && found;
}

// Runs when the outbox is armed and at each tick. In the list a revert is still posted by the
// ticks, and the slot, the only place a card charge looks at, becomes free for a confirm.
void ConfirmationOutbox::listStoredRevert() {
    UserDefaultsUtils::Batch batch;
    const auto stored = storedRecord();
    if (!stored || !ConfirmationRecord::isRevert(*stored)) {
        return;
    }
    PLog::info("Stored revert moved to the list: the kit posts it itself");
    auto list = listedRecords();
    const auto key = keyOf(*stored);
    if (std::none_of(list.begin(), list.end(),
                     [&key](const nlohmann::json& entry) { return keyOf(entry) == key; })) {
        list.push_back(*stored);
        if (!storeListedRecords(list)) {
            // It waits where it is, and is posted from there.
            batch.discard();
            notKept(*stored, "the store did not take the list; it waits where it is",
                    "moved to the list");
            return;
        }
    }
    // Removed only after the list has the record, so that it is never in neither place. If the
    // list had it all along, only the copy in the slot goes.
    UserDefaultsUtils::remove(UserDefaultsUtils::transactionPendingConfirmRevertKey);
}

// Must come before send(), which stores nothing itself. The caller goes on with the record that is
// returned, not with its own: an unpostable record returns none, a written one returns itself with
// true, and a confirm that could not be written returns its revert with false.
KeptRecord ConfirmationOutbox::keep(const nlohmann::json& record,
                                    const std::optional<nlohmann::json>& replacing) {
    if (const auto why = unpostable(record)) {
        notKept(record, *why);
        return {};
    }
    PLog::info("SetCanTimer -> true");
    PLog::info([&] { return "SaveModel -> parameters: " + ConfirmationRecord::describe(record); });
    std::string why;
    bool written = false;
    try {
        // The flag, the record and the removal of what it replaces: one file
        // write, all of it or nothing.
        UserDefaultsUtils::Batch batch;
        std::optional<std::string> refused;
        try {
            bool found = false;
            // Evaluated from left to right: the flag, then the removal of the replaced record, and
            // only then the new one. A replaced record with the same key is not removed, as
            // stage() overwrites it in place.
            if (!UserDefaultsUtils::set(nlohmann::json(true),
                                        UserDefaultsUtils::timerCanExecuteKey) ||
                (replacing && keyOf(*replacing) != keyOf(record) && !unstage(*replacing, found))) {
                refused = "the store did not take it";
            } else {
                refused = stage(record);
            }
        } catch (...) {
            // Drops the half-made changes before the exception goes on to the outer handler, which
            // turns it into the reason for the log line.
            batch.discard();
            throw;
        }
        if (refused) {
            batch.discard();
            why = *refused;
        } else if (!(written = batch.commit())) {
            why = "its write failed";
        }
    } catch (const std::exception& error) {
        why = std::string("the store failed (") + error.what() + ")";
    }
    if (written) {
        const platform::MutexLock lock(mutex_);
        // An earlier attempt that failed may have left this record in memory. It is on disk now
        // and must not be listed from both.
        unkept_.erase(keyOf(record));
        return {record, true};
    }
    // Not on disk, so not kept: a confirm does not stand, and its sale is
    // reverted; a revert is posted from memory while the process lives.
    const bool confirm = ConfirmationRecord::isConfirm(record);
    notKept(record, why + (confirm ? "; the sale is reverted" : "; it is posted from memory"),
            "kept");
    auto revert = confirm ? ConfirmationRecord::revertOf(record) : record;
    {
        const platform::MutexLock lock(mutex_);
        // Stored under the key of the revert, not of the confirm that was handed in, since the
        // action is part of the key.
        unkept_[keyOf(revert)] = revert;
    }
    return {std::move(revert), false};
}

// One post at once, subject to the counter, with the ticks as the fallback. The result of post()
// is not needed: a record that is open already or carried by a session is looked at again by a
// tick.
void ConfirmationOutbox::send(const nlohmann::json& record) {
    try {
        post(record, ApiGateway::Hold::byCounter);
    } catch (const std::exception& error) {
        // Kept: the next tick posts it.
        notKept(record,
                std::string("its post failed (") + error.what() + "); it waits for the next tick");
    }
    // A record that is not answered yet, or refused, waits for a tick.
    startTimer();
}

// Sends what keep() returned, which may be the revert of the confirm passed in. When nothing could
// be kept, nothing is sent.
void ConfirmationOutbox::handOver(const nlohmann::json& record) {
    if (const auto kept = keep(record); kept.record) {
        send(*kept.record);
    }
}

// The caller holds the mutex. The check of both marks and the new open mark happen in one hold of
// it, so two threads cannot claim the same record.
ConfirmationOutbox::Claim ConfirmationOutbox::claimPostLocked(const std::string& key) {
    if (open_.count(key) != 0) {
        return Claim::open;
    }
    if (const auto it = carried_.find(key); it != carried_.end()) {
        const auto carrier = it->second.lock();
        // Its session ended without END: whether the server got it is not
        // known, so it is posted.
        if (carrier && !carrier->isOver()) {
            return Claim::carried;
        }
        carried_.erase(it);
    }
    open_.insert(key);
    return Claim::claimed;
}

// Claims the record, then gives it to the sender. Claim::claimed covers both a post and a hold;
// the open mark of a post stays until its answer comes. Claim::open and Claim::carried mean that
// nothing was done.
ConfirmationOutbox::Claim ConfirmationOutbox::post(const nlohmann::json& record,
                                                   ApiGateway::Hold hold,
                                                   const std::function<void()>& claimed) {
    const auto key = keyOf(record);
    std::shared_ptr<ApiGateway> sender;
    {
        const platform::MutexLock lock(mutex_);
        if (const auto claim = claimPostLocked(key); claim != Claim::claimed) {
            return claim;
        }
        // Copied under the lock, because reset() replaces the sender.
        sender = sender_;
    }
    if (claimed) {
        claimed();
    }
    // Called without the lock: a held record comes back through held() on this same thread, before
    // this call returns, and held() takes the mutex.
    if (sender->confirmOrRevert(record, hold)) {
        return Claim::claimed;
    }
    {
        // No answer will come to clear the mark, and with the mark left in place the following
        // ticks would take the record for one that is still being answered.
        const platform::MutexLock lock(mutex_);
        open_.erase(key);
    }
    notKept(record, "the confirm host gives no valid URL");
    return Claim::unsendable;
}

// Reached from inside post(), on the posting thread, when the counter held the record back.
void ConfirmationOutbox::held(std::uint64_t generation, const nlohmann::json& record) {
    {
        const platform::MutexLock lock(mutex_);
        if (generation != generation_) {
            return;
        }
        // Held, not posted: nothing is open for it.
        open_.erase(keyOf(record));
    }
    PLog::info("SetFirstExecution");
    // A counter at 0 becomes 1, and with that value the sender no longer holds records back.
    MessageHandler::addToCounterAsync(1);
    PLog::info("SetCanTimer -> true");
    UserDefaultsUtils::set(nlohmann::json(true), UserDefaultsUtils::timerCanExecuteKey);
}

// Handles the provider's answer on the main queue. The generation is checked twice, because the
// lock is let go for the store write and a reset() may come in between.
void ConfirmationOutbox::answered(std::uint64_t generation, const nlohmann::json& posted,
                                  bool accepted) {
    {
        const platform::MutexLock lock(mutex_);
        if (generation != generation_) {
            return;
        }
        // A refusal clears the mark and nothing else: the record, the flag and the timer stay, so
        // that a later tick can post it again.
        if (!accepted) {
            // It waits where it is (unless an END has taken it meanwhile).
            open_.erase(keyOf(posted));
            return;
        }
    }
    // Gone from the store before its post's mark goes, so that a card
    // charge that looks for a confirm to carry finds either the mark or no
    // record (see carryConfirm).
    bool removed = remove(posted);
    {
        const platform::MutexLock lock(mutex_);
        if (generation != generation_) {
            return;
        }
        // The erase has to stand before the ||, which would skip it when the store had already
        // removed the record.
        removed = unkept_.erase(keyOf(posted)) != 0 || removed;
        open_.erase(keyOf(posted));
        carried_.erase(keyOf(posted));
    }
    if (removed) {
        PLog::info("RemoveModel");
    }
    // The flag goes to false only when nothing waits on disk or in memory.
    if (pending().empty()) {
        PLog::info("SetCanTimer -> false");
        UserDefaultsUtils::set(nlohmann::json(false), UserDefaultsUtils::timerCanExecuteKey);
    } else {
        PLog::info("Stored record kept: it belongs to another transaction");
    }
    stopTimerIfIdle();
}

// Two kinds of record leave the store here: those marked as carried by this session, and the
// confirm of the session's own transaction. A revert of that transaction stays. The session
// pointer is only compared, never followed.
void ConfirmationOutbox::sessionEnded(const Connection* session, const std::string& transactionId) {
    std::vector<std::string> carriedKeys;
    {
        const platform::MutexLock lock(mutex_);
        for (auto it = carried_.begin(); it != carried_.end();) {
            const auto carrier = it->second.lock();
            // The test for a live carrier keeps an expired mark from matching a null session.
            if (carrier && carrier.get() == session) {
                carriedKeys.push_back(it->first);
                it = carried_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The server has what this session carried, and its own sale's result.
    const auto ended = [&](const nlohmann::json& record) {
        const auto key = keyOf(record);
        if (std::find(carriedKeys.begin(), carriedKeys.end(), key) != carriedKeys.end()) {
            return true;
        }
        // An empty transaction id matches no record. The tid is compared as a JSON value, so a
        // stored number does not equal a text with the same digits.
        return !transactionId.empty() && ConfirmationRecord::isConfirm(record) &&
               record.value("tid", nlohmann::json()) == transactionId;
    };
    // The loop runs over a copy of the records, so remove() may rewrite the store meanwhile.
    for (const auto& record : waitingRecords()) {
        if (ended(record)) {
            PLog::info([&] {
                return "RemoveModel -> the server has it: " + ConfirmationRecord::describe(record);
            });
            remove(record);
        }
    }
    if (!pending().empty()) {
        PLog::info("Listed records are kept: the kit posts them");
    }
    stopTimerIfIdle();
}

// Names no record: it raises the flag and makes sure that the timer runs, and the ticks then post
// whatever is pending.
void ConfirmationOutbox::confirmationError() {
    PLog::info("ConfirmationError");
    PLog::info("SetCanTimer -> true");
    UserDefaultsUtils::set(nlohmann::json(true), UserDefaultsUtils::timerCanExecuteKey);
    startTimer();
}

// Returns at once; the store is looked at later, on the main queue. The timer starts only if
// something waits and it is not running yet.
void ConfirmationOutbox::arm() {
    platform::DispatchQueue::main()->async([this] {
        listStoredRevert();
        if (!pending().empty() && !isTimerRunning()) {
            PLog::info("Confirmation records found: timer armed");
            startTimer();
        }
    });
}

// A look without a mark, and only at the slot: records in the list wait for the ticks. The answer
// may be out of date as soon as it is returned, so carryConfirm() checks again before it relies on
// it.
std::optional<nlohmann::json> ConfirmationOutbox::confirmToCarry() const {
    const auto stored = storedRecord();
    // Only a confirm rides ahead of a card charge: a revert sent there would
    // tell the server that sale was completed.
    if (!isRecord(stored) || !ConfirmationRecord::isConfirm(*stored)) {
        return std::nullopt;
    }
    const platform::MutexLock lock(mutex_);
    if (open_.count(keyOf(*stored)) != 0) {
        return std::nullopt;
    }
    return stored;
}

// Looks at the slot, marks the record as carried, then looks once more. If a post is accepted
// between the first look and the mark, answered() has removed the record and then its open mark,
// so the check under the lock finds nothing and only the second look shows that the record is
// gone.
std::optional<nlohmann::json> ConfirmationOutbox::carryConfirm(
    const std::shared_ptr<Connection>& session) {
    const auto stored = confirmToCarry();
    if (!stored) {
        return std::nullopt;
    }
    const auto key = keyOf(*stored);
    {
        const platform::MutexLock lock(mutex_);
        // A tick marks a record open and checks what is carried in one
        // step, as this does the other way round: a record is either posted
        // or carried, never both.
        if (open_.count(key) != 0) {
            return std::nullopt;
        }
        // Another session that still runs keeps its claim. The same session may ask again, and the
        // mark of one that is over or gone is replaced.
        if (const auto it = carried_.find(key); it != carried_.end()) {
            const auto carrier = it->second.lock();
            if (carrier && carrier != session && !carrier->isOver()) {
                return std::nullopt;
            }
        }
        carried_[key] = session;
    }
    // Posted and accepted between the look above and the mark: an accepted
    // record leaves the store before its post's mark goes, so it is found
    // gone here, and not carried.
    const auto now = storedRecord();
    if (!isRecord(now) || keyOf(*now) != key) {
        uncarry(session.get());
        return std::nullopt;
    }
    return stored;
}

// Drops the marks of this session and of sessions that no longer exist, so that the ticks may post
// those records again.
void ConfirmationOutbox::uncarry(const Connection* session) {
    const platform::MutexLock lock(mutex_);
    for (auto it = carried_.begin(); it != carried_.end();) {
        const auto carrier = it->second.lock();
        if (!carrier || carrier.get() == session) {
            it = carried_.erase(it);
        } else {
            ++it;
        }
    }
}

// Posts what waits, whatever the counter says (Hold::never). The generation is checked first,
// since a tick may still arrive from a timer that reset() has let go.
void ConfirmationOutbox::onTick(std::uint64_t generation) {
    {
        const platform::MutexLock lock(mutex_);
        if (generation != generation_) {
            return;
        }
    }
    PLog::info("Can Execute");
    listStoredRevert();
    const auto records = pending();
    for (const auto& record : records) {
        const auto key = keyOf(record);
        if (const auto why = unpostable(record)) {
            notKept(record, *why);
            // It would fail in the same way at each tick, so it is taken out of the store instead
            // of being tried again.
            remove(record);
            continue;
        }
        // The callback runs only once the record is claimed, so the log line appears for a record
        // that is handed to the sender, not for one that is skipped.
        const auto claim = post(record, ApiGateway::Hold::never, [&] {
            PLog::info([&] {
                return "ConfirmOrRevertAsyncTransaction from Timer -> parameters: " +
                       ConfirmationRecord::describe(record);
            });
        });
        // The other two results need no line here: the callback above has logged a claimed record,
        // and post() logs one that cannot be sent.
        if (claim == Claim::open) {
            PLog::info([&] {
                return "Confirmation record of transaction " + transactionOf(record) +
                       " waits for the answer to its post";
            });
        } else if (claim == Claim::carried) {
            PLog::info([&] {
                return "Confirmation record of transaction " + transactionOf(record) +
                       " rides ahead of a running card charge";
            });
        }
    }
    // Needed here as well, since this tick may have removed the last records as unpostable, and
    // then no answer would come to stop the timer.
    stopTimerIfIdle();
}

// Can be called any number of times: the timer is created under the lock if there is none, and
// resumed only when it is not running.
void ConfirmationOutbox::startTimer() {
    std::shared_ptr<TransactionAsyncGateway::TimerTaskTransaction> timer;
    bool created = false;
    {
        const platform::MutexLock lock(mutex_);
        if (!timer_) {
            const auto generation = generation_;
            // The tick carries the generation in which its timer was made, so after a reset() it
            // returns without posting.
            timer_ = std::make_shared<TransactionAsyncGateway::TimerTaskTransaction>(
                [this, generation] { onTick(generation); });
            created = true;
        }
        timer = timer_;
    }
    PLog::info("GetTimerTaskTransaction");
    if (created) {
        PLog::info("TimerTaskTransaction null");
    }
    if (!timer->isRunning()) {
        PLog::info("StartTimerTask, Timer resume");
        // Resumed with the lock released, as onTick() takes the same mutex.
        timer->resume();
    }
}

// Does nothing while a record waits on disk or in memory.
void ConfirmationOutbox::stopTimerIfIdle() {
    if (!pending().empty()) {
        return;
    }
    std::shared_ptr<TransactionAsyncGateway::TimerTaskTransaction> timer;
    {
        const platform::MutexLock lock(mutex_);
        // The move leaves the member null, so the next startTimer() creates a new timer. onTick()
        // comes here too, and the local pointer keeps the timer alive until suspend() has
        // returned.
        timer = std::move(timer_);
    }
    if (timer) {
        PLog::info("CancelTimerTask, Timer suspend");
        timer->suspend();
    }
}

bool ConfirmationOutbox::isTimerRunning() const {
    const platform::MutexLock lock(mutex_);
    return timer_ && timer_->isRunning();
}

// Counts the records claimed for a post and not yet answered; carried ones are not among them.
std::size_t ConfirmationOutbox::postsOpen() const {
    const platform::MutexLock lock(mutex_);
    return open_.size();
}

// Starts afresh in memory and leaves the store as it is, so records on disk are still pending
// afterwards, while those held only in memory are gone.
void ConfirmationOutbox::reset() {
    std::shared_ptr<TransactionAsyncGateway::TimerTaskTransaction> timer;
    {
        const platform::MutexLock lock(mutex_);
        // Raised before the new delegate is made, which takes its copy of the number. From here
        // on, answers, holds and ticks of the earlier generation return at their first check.
        ++generation_;
        timer = std::move(timer_);
        open_.clear();
        carried_.clear();
        unkept_.clear();
        answers_ = std::make_shared<Answers>(*this, generation_);
        sender_ = ApiGateway::create(answers_);
    }
    if (timer) {
        timer->suspend();
    }
}

}  // namespace morvane
