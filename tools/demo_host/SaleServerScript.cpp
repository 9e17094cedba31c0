/*
 * Plays the server's side of one session with the kit, on a thread of its own. run() waits for a
 * connection, picks the scenario from the opening message, sends the messages of that operation
 * one by one and then waits for the kit's close. The play methods count the kit's messages in
 * seen_, a running total that each step raises before it waits. Other threads read the outcome
 * through accessors that lock mutex_. SoldTransactions remembers what was sold, so that a later
 * void or return can be checked against it, and ConfirmRevertNarrator tells of the confirmations
 * and reverts that arrive over HTTP.
 */
#include "demo_host/SaleServerScript.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "morvane/platform/text/Text.h"

namespace morvane::tools {

namespace {

using namespace std::chrono_literals;

// Long waits are cut into pieces of this length, so that stopping_ and a link that has ended are
// noticed soon. A longer slice makes the destructor's join slower.
constexpr auto kSlice = 20ms;
// How long a result the kit has reverted may still get its reply: the
// reply, where there is one, goes out before the revert is posted.
constexpr auto kRevertGrace = 1000ms;
// The result the kit replies with for a command its pinpad did not answer
// (the pinpad is gone).
constexpr std::uint8_t kPinpadGone = 40;
// What frames the pending completion ahead of a card sale's opening message.
constexpr char kSyn = 0x16;
constexpr char kEtb = 0x17;

// Pads with zeros to at least `width`: digits(7, 3) is "007". A wider value is not cut, so
// digits(1234, 3) is "1234" and moves the fields after it. Callers keep their values within the
// field.
std::string digits(std::uint64_t value, int width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*llu", width, static_cast<unsigned long long>(value));
    return buffer;
}

// The length that precedes a text, in characters as platform::Text counts them, not in bytes as
// size() does. command() counts bytes instead.
std::string characters(const std::string& text, int width) {
    return digits(platform::Text::characterCount(text), width);
}

// Integer arithmetic, so nothing is rounded: 1234 gives "12.34" and 5 gives "0.05".
std::string money(std::uint64_t cents) {
    return std::to_string(cents / 100) + "." + digits(cents % 100, 2);
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The fields of the kit's opening messages that the server reads, in
// characters: the code, the length (3 digits) and the format byte, then the
// fixed fields around the marketplace and seller ids, which go as they are.
constexpr std::size_t kHeader = 7;
// CHR: option, instalments and amount before the ids; pinpad name, time,
// blank, version, metadata "000000" and ")" after them.
constexpr std::size_t kChargeIdsAt = kHeader + 1 + 2 + 12;
// These add up to 107, and the ids start at 22. An opening message of 150 characters thus leaves
// 150 - 22 - 107 = 21 for the ids.
constexpr std::size_t kChargeAfterIds = 20 + 15 + 50 + 15 + 6 + 1;
// PIX: amount and pinpad name before; time, reference, version, metadata
// and ")" after.
constexpr std::size_t kPixIdsAt = kHeader + 12 + 20;
// 87 in all, with the ids starting at 39.
constexpr std::size_t kPixAfterIds = 15 + 50 + 15 + 6 + 1;
// VOI: the ids and the transaction id, then the pinpad name.
constexpr std::size_t kVoidAfterIds = 20;
// VIX: the pinpad name, the ids, a blank of 33; by id then the transaction
// id, the version and the log id.
constexpr std::size_t kReturnIdsAt = kHeader + 20;
constexpr std::size_t kReturnBlank = 33;
// Counted back from the end of the message, since the transaction id ahead of these fields has no
// length of its own.
constexpr std::size_t kReturnAfterId = 15 + 50;
constexpr char kReturnById = 0x01;

// The opening message without the pending completion that a card sale's
// may carry ahead of it (SYN ... ETB).
std::string withoutPendingCompletion(const std::string& text) {
    if (text.empty() || text.front() != kSyn) {
        return text;
    }
    const auto end = text.find(kEtb);
    // A SYN without its ETB leaves an empty text, in which merchantOfSale() and askedTransaction()
    // find no code.
    return end == std::string::npos ? std::string() : text.substr(end + 1);
}

// Characters [from, to) joined; empty when the range is not inside.
std::string joined(const std::vector<std::string>& characters, std::size_t from, std::size_t to) {
    std::string text;
    // A `to` beyond the last character is cut there, and a `from` at or after `to` gives an empty
    // text.
    for (std::size_t i = from; i < to && i < characters.size(); ++i) {
        text += characters[i];
    }
    return text;
}

// The merchant of a card sale's or PIX charge's opening message (without
// its pending completion): the marketplace and seller ids between its fixed
// fields. None for another message, or one with metadata, whose length the
// server cannot tell from its end.
std::optional<std::string> merchantOfSale(const std::string& opening) {
    const auto characters = platform::Text::characters(opening);
    const std::string code = opening.substr(0, 3);
    // Zero marks a code that is neither sale nor charge. The test below turns it away, so the
    // value of `after` does not matter for it.
    const std::size_t at = code == "CHR" ? kChargeIdsAt : code == "PIX" ? kPixIdsAt : 0;
    const std::size_t after = code == "CHR" ? kChargeAfterIds : kPixAfterIds;
    // The size is tested before the tail is read: with fewer than 7 characters, size() - 7 would
    // wrap round to a huge unsigned number. Passing it also keeps the subtraction in the return
    // from wrapping.
    if (at == 0 || characters.size() < at + after ||
        joined(characters, characters.size() - 7, characters.size()) != "000000)") {
        return std::nullopt;
    }
    // The ids vary in length, so they are found by counting from both ends. A message with nothing
    // between the fixed fields gives an empty merchant, not none.
    return joined(characters, at, characters.size() - after);
}

// A PIX return by transaction id (its format byte), not by document.
bool isReturnById(const std::string& opening) {
    // The code and the length ahead of this byte are plain ASCII, so its byte index equals its
    // character index, 6.
    return opening.size() > kHeader - 1 && opening[kHeader - 1] == kReturnById;
}

// Where a PIX return's blank starts: the first run of 33 spaces after its
// pinpad name, which ends the marketplace and seller ids.
std::optional<std::size_t> returnBlank(const std::vector<std::string>& characters) {
    // The bound adds instead of subtracting, so a message shorter than the pinpad name and the
    // blank skips the loop. In a run of more than 33 spaces the earliest start counts.
    for (std::size_t at = kReturnIdsAt; at + kReturnBlank <= characters.size(); ++at) {
        std::size_t spaces = 0;
        while (spaces < kReturnBlank && characters[at + spaces] == " ") {
            ++spaces;
        }
        if (spaces == kReturnBlank) {
            return at;
        }
    }
    return std::nullopt;
}

}  // namespace

// Appends without looking for duplicates. The order of the list is the order of the sales, which
// lastPixPayment() relies on.
void SoldTransactions::add(Kind kind, const std::string& merchant, const std::string& id) {
    std::lock_guard lock(mutex_);
    sales_.push_back({kind, merchant, id});
}

// Kind, merchant and id must all match: an id sold by another merchant, or a PIX payment asked for
// as a card sale, is not found.
bool SoldTransactions::contains(Kind kind, const std::string& merchant,
                                const std::string& id) const {
    std::lock_guard lock(mutex_);
    return std::any_of(sales_.begin(), sales_.end(), [&](const Sale& sale) {
        return sale.kind == kind && sale.merchant == merchant && sale.id == id;
    });
}

std::vector<std::string> SoldTransactions::merchants(Kind kind) const {
    std::vector<std::string> merchants;
    {
        // The lock covers the reading of sales_ alone; the sort below works on this call's own
        // copy.
        std::lock_guard lock(mutex_);
        for (const auto& sale : sales_) {
            if (sale.kind == kind &&
                std::find(merchants.begin(), merchants.end(), sale.merchant) == merchants.end()) {
                merchants.push_back(sale.merchant);
            }
        }
    }
    // Longest first, because askedTransaction() matches a merchant as a prefix. If "AB" and "ABC"
    // both sold, the text "ABCtx1" has to meet "ABC" first, or the id would come out as "Ctx1".
    std::stable_sort(
        merchants.begin(), merchants.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return merchants;
}

std::optional<std::string> SoldTransactions::lastPixPayment(const std::string& merchant) const {
    std::lock_guard lock(mutex_);
    // Walks from the newest sale back, so the first match is the merchant's latest payment.
    for (auto sale = sales_.rbegin(); sale != sales_.rend(); ++sale) {
        if (sale->kind == Kind::PixPayment && sale->merchant == merchant) {
            return sale->id;
        }
    }
    return std::nullopt;
}

// The text's length goes ahead of it and the code after it: display("ESTORNO", 0) is
// "DSA007ESTORNO000".
std::string SaleServerScript::display(const std::string& text, int code) {
    return "DSA" + characters(text, 3) + text + digits(static_cast<std::uint64_t>(code), 3);
}

// The length field has three digits, so `parameters` may hold at most 999 bytes.
std::string SaleServerScript::command(const std::string& code, const std::string& parameters) {
    return code + digits(parameters.size(), 3) + parameters;
}

std::string SaleServerScript::result(const std::string& completionInput,
                                     const nlohmann::json& json) {
    const std::string text = json.dump();
    // Two parts, each behind its own length: the completion input for the pinpad with three
    // digits, then the JSON with six. completionInput() is 38 characters long, so its prefix is
    // "038".
    return "FPS" + std::string(7, '0') + characters(completionInput, 3) + completionInput +
           characters(text, 6) + text;
}

// An empty code would give "QRC000", the message playPixCharge() sends while the code is not
// ready.
std::string SaleServerScript::paymentCode(const std::string& code) {
    return "QRC" + characters(code, 3) + code;
}

// The same text for every charge: neither the amount nor the transaction id goes into it.
std::string SaleServerScript::pixCode() {
    return "00020101021226820014br.gov.bcb.pix2560pix.morvane.test/qr/v2/cobv/"
           "9d36b84fc70b478fb95c12729b90ca255204000053039865802BR5917MORVANE DEMO LTDA"
           "6009SAO PAULO62070503***630412C6";
}

std::string SaleServerScript::withJson(const std::string& code, const nlohmann::json& json) {
    // dump() keeps accented letters as UTF-8 instead of escaping them, so for a text such as
    // "Código" the length in characters is smaller than the number of bytes sent.
    const std::string text = json.dump();
    return code + characters(text, 6) + text;
}

std::string SaleServerScript::codeOf(const TestServer::Message& message) {
    const std::string text = message.text();
    std::size_t at = 0;
    if (!text.empty() && text.front() == kSyn) {
        const auto end = text.find(kEtb);
        // Without an ETB, `at` becomes the end of the text, where substr() gives an empty code and
        // the result is "?".
        at = end == std::string::npos ? text.size() : end + 1;
    }
    const std::string code = text.substr(std::min(at, text.size()), 3);
    // Just three capital letters pass as a code. The result goes into narration and into the
    // reason of a close, so other bytes of the message must not get there.
    const bool letters = code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) {
                             return c >= 'A' && c <= 'Z';
                         });
    return letters ? code : "?";
}

// Carries TestPayer::END_TO_END, one of the markers, so a search of logs and files for it shows
// whether the kit let this answer through in clear.
nlohmann::json SaleServerScript::pixPaidJson(std::uint64_t cents, const std::string& id) {
    return nlohmann::json{
        {"id", id},
        {"status", "succeeded"},
        {"amount", money(cents)},
        {"currency", "BRL"},
        {"payment_type", "pix"},
        {"pix", {{"end_to_end_id", TestPayer::END_TO_END}, {"paid_at", "2026-01-01T12:00:31Z"}}},
    };
}

nlohmann::json SaleServerScript::pixExpiredJson(std::uint64_t cents, const std::string& id) {
    return nlohmann::json{
        {"id", id},
        {"status", "failed"},
        {"amount", money(cents)},
        {"currency", "BRL"},
        {"payment_type", "pix"},
        {"error", {{"type", "pix_expired"}, {"message", "Código PIX expirado sem pagamento"}}},
    };
}

nlohmann::json SaleServerScript::voidJson(const std::string& id) {
    return nlohmann::json{
        {"id", id},
        {"status", "canceled"},
        {"voided_at", "2026-01-01T12:05:00Z"},
        {"receipts",
         {{"void_receipt_cardholder",
           "       MORVANE DEMO LTDA\n         VIA DO CLIENTE\nESTORNO DE CREDITO\n"}}},
    };
}

nlohmann::json SaleServerScript::voidRefusedJson(const std::string& id) {
    return nlohmann::json{
        {"id", id},
        {"error",
         {{"type", "void_not_allowed"}, {"message", "Transação fora do prazo de estorno"}}},
    };
}

nlohmann::json SaleServerScript::pixReturnJson(const std::string& id) {
    return nlohmann::json{
        {"id", id},
        {"status", "refunded"},
        {"refund",
         {{"id", "rf_pix_0000000000000001"}, {"return_id", "D18236120202601011215r0Zy9Xw"}}},
    };
}

nlohmann::json SaleServerScript::pixReturnRefusedJson(const std::string& id) {
    return nlohmann::json{
        {"id", id},
        {"error",
         {{"type", "insufficient_balance"}, {"message", "Saldo insuficiente para a devolução"}}},
    };
}

// Without an id the "id" key is left out, not set to null. That is the case when the opening
// message did not let the server tell which transaction was meant.
nlohmann::json SaleServerScript::notFoundJson(const std::optional<std::string>& id) {
    nlohmann::json json = {
        {"error", {{"type", NOT_FOUND_TYPE}, {"message", "Transação não encontrada"}}}};
    if (id) {
        json["id"] = *id;
    }
    return json;
}

nlohmann::json SaleServerScript::declineJson(std::uint64_t cents, const std::string& id) {
    return nlohmann::json{
        {"id", id},
        {"status", "failed"},
        {"amount", money(cents)},
        {"currency", "BRL"},
        {"payment_type", "credit"},
        {"error", {{"type", "card_declined"}, {"message", "Transação negada pelo emissor"}}},
    };
}

// The parameters add up to 40 characters with a 12-digit amount, so the message starts with
// "GCR040".
std::string SaleServerScript::cardReadCommand(std::uint64_t cents) {
    // Acquirer 00, all applications, the amount, date and time, the tables'
    // timestamp, no contactless.
    return command("GCR",
                   "00"
                   "99" +
                       digits(cents, 12) +
                       "260101"
                       "120000"
                       "2601010001"
                       "00");
}

// "012" is the length of the tag list that follows, three tags of four hex digits each, and has to
// change along with the list. The parameters are 52 characters in all, which gives "GOC052".
std::string SaleServerScript::chipCommand(std::uint64_t cents) {
    // The amount, no cashback, online PIN allowed, the tags the server wants.
    return command("GOC", digits(cents, 12) + digits(0, 12) +
                              "0"
                              "1"
                              "1"
                              "00"
                              "000000"
                              "00"
                              "012" +
                              "9F269F279F36");
}

// Each tag is followed by its length in bytes, in hex: 8A02 has two bytes after it, and 910A has
// ten, written as twenty digits. Data of another size needs another length here, while result()
// works out the total by itself.
std::string SaleServerScript::completionInput() {
    // Online, the issuer's response code "00" and its authentication data.
    return "0"
           "00"
           "8A023030"
           "910A11223344556677883030"
           "000";
}

nlohmann::json SaleServerScript::resultJson(std::uint64_t cents, const std::string& id) {
    // One text for both the receipt and the "amount" key, so that the two cannot differ.
    const std::string amount = money(cents);
    const std::string receipt =
        "       MORVANE DEMO LTDA\n"
        "      CNPJ 00.000.000/0001-00\n"
        "         VIA DO CLIENTE\n"
        "CREDITO A VISTA\n"
        "VALOR APROVADO: R$ " +
        amount +
        "\n"
        "AUT: 123456  NSU: 000042\n"
        "ID: " +
        id +
        "\n"
        "     TRANSAÇÃO AUTORIZADA\n";
    return nlohmann::json{
        {"id", id},
        {"status", "succeeded"},
        {"amount", amount},
        {"currency", "BRL"},
        {"payment_type", "credit"},
        {"authorization_code", "123456"},
        {"receipts",
         {{"sales_receipt_cardholder", receipt},
          {"sales_receipt_estabelecimento",
           "       MORVANE DEMO LTDA\n    VIA DO ESTABELECIMENTO\nID: " + id + "\n"}}},
    };
}

std::optional<std::uint64_t> SaleServerScript::amountOf(const std::string& opening) {
    // The code, the length (3 digits) and the format byte; a card sale's
    // payload starts with the option (1 digit) and the instalments (2), a
    // PIX charge's with the amount.
    struct Layout {
        const char* code;
        std::size_t offset;
    };
    // The offsets count from the code: 3 + 3 + 1 = 7 for a PIX charge, and 1 + 2 more for a card
    // sale. The code is searched for, not expected at the front, because run() passes the message
    // with any pending completion still ahead of it.
    for (const auto& [code, offset] : {Layout{"CHR", 10}, Layout{"PIX", 7}}) {
        const auto at = opening.find(code);
        if (at == std::string::npos || at + offset + 12 > opening.size()) {
            continue;
        }
        const std::string field = opening.substr(at + offset, 12);
        // stoull() would throw on a field with no digits and stop early at a stray character, so
        // the field has to be digits throughout. Twelve of them always fit in 64 bits:
        // "000000001234" gives 1234 cents.
        if (field.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        return std::stoull(field);
    }
    return std::nullopt;
}

SaleServerScript::SaleServerScript(TestServer& server, Settings settings)
    : server_(server),
      settings_(std::move(settings)),
      cents_(settings_.cents),
      scenario_(settings_.scenario) {
    // Started in the body, once the members are initialised, because run() uses them at once. The
    // thread works with `server` until the destructor has joined it, so the server must outlive
    // the script.
    thread_ = std::thread([this] { run(); });
}

SaleServerScript::~SaleServerScript() {
    // Set before the join: the waiting loops look at it between slices and give up. A settings_
    // callback that is running is waited for until it returns.
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

// True means that the script is over, not that it went well: giveUp() sets done_ too. failure()
// tells the two apart.
bool SaleServerScript::waitUntilDone(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return done_; });
}

bool SaleServerScript::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

// Empty as long as the script has not given up.
std::string SaleServerScript::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// Null until the kit has connected. The caller gets its own shared_ptr, so it can use the
// connection after the lock is released.
std::shared_ptr<TestServer::Connection> SaleServerScript::connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

// Stays empty unless the kit's close was seen at the end of run(). A session that the script ended
// itself, by dropping or closing the link, leaves no code here.
std::optional<int> SaleServerScript::closeCode() const {
    std::lock_guard lock(mutex_);
    return closeCode_;
}

// Called with mutex_ free, so the narrate callback may use the accessors. It runs on the script's
// thread, and a slow one holds up the session.
void SaleServerScript::say(const std::string& line) const {
    if (settings_.narrate) {
        settings_.narrate(line);
    }
}

std::string SaleServerScript::transactionOr(const char* fixed) const {
    return settings_.transactionId.empty() ? std::string(fixed) : settings_.transactionId;
}

void SaleServerScript::fail(const std::string& what) {
    giveUp(what, what, CLOSE_NO_REPLY);
}

// Words the same facts twice. With CHR expected and PIX received, failure() gives "an opening
// message CHR (PIX came)" and the close reason is "expected an opening message CHR, PIX came".
void SaleServerScript::refuse(const std::string& expected, const std::string& came) {
    giveUp(expected + " (" + came + " came)", "expected " + expected + ", " + came + " came",
           CLOSE_UNEXPECTED);
}

void SaleServerScript::giveUp(const std::string& failure, const std::string& why, int code) {
    // A link still up is closed, so that the kit does not wait on a server
    // that has stopped playing; one that is over, or a script being
    // stopped, closes nothing.
    const auto connection = this->connection();
    const bool close =
        !stopping_ && connection && !connection->waitForEnd(std::chrono::milliseconds(0));
    // A script being stopped says nothing, but still records the failure and sets done_ below, so
    // that waiters wake up.
    if (!stopping_) {
        say("gave up: " + why +
            (close ? ": closes the session with " + std::to_string(code) : std::string()));
    }
    if (close) {
        // The reason names codes alone; a close frame holds 123 bytes of it.
        connection->closeWith(code, why.substr(0, 123));
    }
    {
        // Both are set under one lock, so whoever sees done_ also sees the failure. The close
        // above comes first: a thread woken by waitUntilDone() finds it already requested.
        std::lock_guard lock(mutex_);
        failure_ = failure;
        done_ = true;
    }
    changed_.notify_all();
    // Called after the lock is released, so that it may call done() or failure(). It runs on the
    // script's own thread and must not destroy the script, which would make the thread join
    // itself.
    if (settings_.onDone) {
        settings_.onDone();
    }
}

// The good ending, in the same order as giveUp(): done_ first, then the waiters, then onDone. Each
// path through run() ends in one of the two, once.
void SaleServerScript::finish() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    if (settings_.onDone) {
        settings_.onDone();
    }
}

// `count` is the total since the link opened, not the number still to come. A stop, the guard
// running out and a link that ended too early all give false, and the caller tells them apart if
// it needs to.
bool SaleServerScript::waitForMessages(std::size_t count, std::chrono::milliseconds guard) {
    const auto connection = this->connection();
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
        if (connection->waitForMessages(count, kSlice)) {
            return true;
        }
        // A link that has ended brings no more messages.
        if (connection->waitForEnd(std::chrono::milliseconds(0))) {
            // One last look: a message may have arrived between the wait that timed out and the
            // end of the link.
            return connection->waitForMessages(count, std::chrono::milliseconds(0));
        }
    }
    return false;
}

// Counts all requests the server has received, earlier sessions' included, so a caller notes the
// number beforehand and asks for one more.
bool SaleServerScript::waitForHttpRequests(std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + settings_.guard;
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
        if (server_.waitForHttpRequests(count, kSlice)) {
            return true;
        }
    }
    return false;
}

bool SaleServerScript::exchange(const std::string& step, const std::string& text,
                                std::size_t replies) {
    say("sends " + step);
    connection()->sendBinary(bytesOf(text));
    // Raised before the wait, so it is the total expected after this step. With the opening
    // message seen_ is 1; QRC000 with one reply waits for 2, and the payment code with none waits
    // for the same 2, which are there already.
    seen_ += replies;
    if (!waitForMessages(seen_, settings_.guard)) {
        // The failure is recorded here, so a caller that gets false just returns and sends nothing
        // more.
        fail("the kit's reply to " + step);
        return false;
    }
    return true;
}

// Compares the pinpad's count with cancels_, the number noted when the session opened. cancels_
// does not move afterwards, so a cancel seen once is seen by later calls too.
bool SaleServerScript::hostCancelled(std::chrono::milliseconds timeout) {
    if (!settings_.pinpadCancels) {
        return false;
    }
    const auto connection = this->connection();
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // Past the end `left` is negative and becomes 0. The pinpad is asked before the time is
        // checked, so a timeout of 0 still asks once.
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), kSlice);
        if (settings_.pinpadCancels(cancels_, slice) > cancels_) {
            return true;
        }
        if (stopping_ || std::chrono::steady_clock::now() >= end ||
            connection->waitForEnd(std::chrono::milliseconds(0))) {
            return false;
        }
    }
}

// Like exchange(), but a missing reply is not always a failure. Replied means that all the replies
// came, NotRun that the pinpad was gone, Unanswered that the kit went silent after a revert or the
// host's cancel. Over means that the script has given up and must send nothing more. NotRun and
// Unanswered still let the caller send END.
SaleServerScript::Step SaleServerScript::cardStep(const std::string& step, const std::string& text,
                                                  std::size_t replies, bool resultSent) {
    say("sends " + step);
    const auto connection = this->connection();
    const std::size_t before = seen_;
    // Noted before the message goes out, so that a revert posted right after it counts as new and
    // an earlier session's does not.
    const std::size_t requests = server_.httpRequests().size();
    connection->sendBinary(bytesOf(text));
    seen_ += replies;
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + settings_.guard;
    // Once the kit has reverted the result without a reply, or the host's
    // cancel has reached the pinpad, the reply gets a short while more.
    std::optional<Clock::time_point> revertedBy;
    std::optional<Clock::time_point> cancelledBy;
    while (!stopping_ && Clock::now() < end) {
        if (connection->waitForMessages(seen_, kSlice)) {
            return Step::Replied;
        }
        if (connection->waitForEnd(std::chrono::milliseconds(0))) {
            if (connection->waitForMessages(seen_, std::chrono::milliseconds(0))) {
                return Step::Replied;
            }
            break;
        }
        // A pinpad gone answers no more: of a step that takes several
        // replies (the result's), the rest will not come.
        const auto replies = connection->messages();
        for (std::size_t i = before; i < replies.size(); ++i) {
            if (!replies[i].bytes.empty() && replies[i].bytes.front() == kPinpadGone) {
                // Set back from the number hoped for to the number that came, so that the next
                // step waits for its own reply and not for the missing ones.
                seen_ = replies.size();
                say("gets " + std::to_string(kPinpadGone) + " in reply to " + step +
                    ": the pinpad did not run it, the sale cannot go on");
                return Step::NotRun;
            }
        }
        const auto now = Clock::now();
        // A revert is a sign of silence only while no reply to the result has come. When the card
        // refuses the completion the kit reverts too, but its reply goes out first, and the step
        // then ends as Replied.
        if (resultSent && !revertedBy && connection->messages().size() == before) {
            const auto all = server_.httpRequests();
            for (std::size_t i = requests; i < all.size(); ++i) {
                if (ConfirmRevertNarrator::actionOf(all[i].body) == "revert") {
                    // Replies keep being accepted until this moment: a revert noticed 300 ms into
                    // the step ends it at about 1300 ms, not at once.
                    revertedBy = now + kRevertGrace;
                }
            }
        }
        if (!cancelledBy && hostCancelled(std::chrono::milliseconds(0))) {
            cancelledBy = now + settings_.cancelGrace;
        }
        const bool reverted = revertedBy && now >= *revertedBy;
        if (reverted || (cancelledBy && now >= *cancelledBy)) {
            // As above, the total goes back to what really came, or the wait for END's reply would
            // ask for one message too many.
            seen_ = connection->messages().size();
            say(reverted ? "gets no reply to the result: the kit reverted the approved sale "
                           "without completing it (no FNC)"
                         : "gets no reply to " + step + " after the host's cancel");
            return Step::Unanswered;
        }
    }
    // Reached when the guard ran out, the script is being stopped or the link ended short of
    // replies.
    fail("the kit's reply to " + step +
         (connection->waitForEnd(std::chrono::milliseconds(0)) ? " (the link ended without it)"
                                                               : ""));
    return Step::Over;
}

bool SaleServerScript::completedSince(std::size_t from) const {
    const auto all = connection()->messages();
    for (std::size_t i = from; i < all.size(); ++i) {
        const auto& bytes = all[i].bytes;
        // Status 0, the completion's output and "||".
        if (bytes.size() > 3 && bytes.front() == 0 && bytes[bytes.size() - 1] == '|' &&
            bytes[bytes.size() - 2] == '|') {
            return true;
        }
    }
    return false;
}

// Judges the last message counted in seen_, so it has to be called right after a step that was
// answered and before the next one is sent. A first byte of 0 or an empty reply counts as run.
bool SaleServerScript::pinpadDidNotRun(const std::string& step) {
    const auto all = connection()->messages();
    // Keeps the index below in range: with seen_ at 0, seen_ - 1 would wrap round.
    if (all.size() < seen_ || seen_ == 0) {
        return false;
    }
    const auto& reply = all[seen_ - 1].bytes;
    if (reply.empty() || reply.front() == 0) {
        return false;
    }
    // After the host's cancel the pinpad runs nothing more (13): the sale
    // plays on as the cancel has it. A pinpad gone (40) is not the cancel's.
    if (reply.front() != kPinpadGone && hostCancelled(std::chrono::milliseconds(0))) {
        return false;
    }
    say("gets " + std::to_string(reply.front()) + " in reply to " + step +
        ": the pinpad did not run it, the sale cannot go on");
    return true;
}

// True lets run() go on to wait for the kit's close. False means that finish() has been called
// already, so the caller must not end the script a second time.
bool SaleServerScript::endWithoutWaiting() {
    // The END gets a short while, and without a reply the server closes
    // the link itself.
    say("sends the end of the session (END)");
    const auto connection = this->connection();
    connection->sendBinary(bytesOf("END"));
    seen_ += 1;
    // A kit that closes the link at the END, without a reply, has ended the
    // session too: its close is waited for as after a reply.
    if (waitForMessages(seen_, settings_.cancelGrace) ||
        connection->waitForEnd(std::chrono::milliseconds(0))) {
        return true;
    }
    say("gets no reply to the end of the session either: closes the link");
    // Ends by finish(), not fail(): a kit that stays silent after a cancel or a lost pinpad is an
    // expected outcome here.
    connection->closeWith(1000);
    finish();
    return false;
}

// Turns the outcome of the steps into an ending. After Replied the kit owes a reply to END within
// the full guard; after Unanswered or NotRun the shorter wait of endWithoutWaiting() applies.
// After Over nothing is sent.
bool SaleServerScript::playCardSale() {
    const Step played = playCardSteps();
    if (played == Step::Over) {
        return false;
    }
    if (played == Step::Replied) {
        return exchange("the end of the session (END)", "END", 1);
    }
    // The kit has stopped replying, or the sale cannot go on: the session
    // ends now.
    return endWithoutWaiting();
}

// Returns at the first step that cannot be followed by another, with that step's outcome. Sending
// END is left to playCardSale().
SaleServerScript::Step SaleServerScript::playCardSteps() {
    Step step = cardStep("a display text", display("PAGAMENTO DEMO", 0), 1);
    if (step != Step::Replied) {
        return step;
    }
    if (scenario_ == SaleScenario::CancelDuringCardRead) {
        return playCancel();
    }
    // A pinpad step the host's cancel left unanswered, when the sale plays
    // on after it.
    const auto playsOn = [this](Step played) {
        if (played == Step::Unanswered && settings_.playOnAfterTheCancel) {
            say("plays on to the result");
            return true;
        }
        return played == Step::Replied;
    };
    const std::string cardRead = "the card read (GCR)";
    step = cardStep(cardRead, cardReadCommand(cents_), 1);
    if (!playsOn(step)) {
        return step;
    }
    // An answered step may still carry an error status, which cardStep() does not look into for a
    // single reply. An unanswered one has no reply to judge, so it is not asked about.
    if (step == Step::Replied && pinpadDidNotRun(cardRead)) {
        return Step::NotRun;
    }
    if (scenario_ == SaleScenario::TypedCardData) {
        for (const auto& [what, code] :
             {std::pair{"the last 4 digits", "ECL"}, std::pair{"the expiry date", "ECE"},
              std::pair{"the CVC", "ECC"}}) {
            step = cardStep(std::string("a request for ") + what + " (" + code + ")", code, 1);
            if (step != Step::Replied) {
                return step;
            }
        }
    }
    const std::string chip = "the chip processing with the PIN (GOC)";
    step = cardStep(chip, chipCommand(cents_), 1);
    if (!playsOn(step)) {
        return step;
    }
    if (step == Step::Replied && pinpadDidNotRun(chip)) {
        return Step::NotRun;
    }
    if (scenario_ == SaleScenario::ServerDeclined) {
        // The kit answers the decline and relays the pinpad's answer to the
        // failure text it shows; it completes nothing with the pinpad.
        const std::string id = transactionOr(DECLINE_ID);
        return cardStep("the decline (FPF) of transaction " + id,
                        withJson("FPF", declineJson(cents_, id)), 2);
    }
    // An approved sale returns the completion and the pinpad's answer to
    // the approval text; a refused one the answer to the failure text.
    const bool declined = scenario_ == SaleScenario::Declined;
    // Taken before the result goes out: the kit's revert may arrive while cardStep() is still
    // waiting, and a count taken later would include it.
    const std::size_t requests = server_.httpRequests().size();
    const std::string id = transactionOr(SALE_ID);
    // cardStep() moves seen_, so the place where the result's replies begin is kept for
    // completedSince().
    const std::size_t before = seen_;
    step = cardStep("the result (FPS) of transaction " + id,
                    result(completionInput(), resultJson(cents_, id)), declined ? 1 : 2, true);
    // Unanswered and NotRun count as well, as long as a completion is among the replies: the
    // pinpad may be lost after the card has completed the sale.
    if (settings_.sold && step != Step::Over && completedSince(before)) {
        // The kit completed the approved sale (whatever came after its
        // completion): it is the run's to void.
        if (const auto merchant = merchantOfSale(opening_)) {
            settings_.sold->add(SoldTransactions::Kind::CardSale, *merchant, id);
        }
    }
    if (step != Step::Replied) {
        return step;
    }
    if (declined) {
        // The server approved; the card refused the completion, and the
        // kit reverts the approved sale at once.
        if (!waitForHttpRequests(requests + 1)) {
            fail("the kit's revert of the approved sale");
            return Step::Over;
        }
        say("approved the sale, but the card refused to complete it: the kit reverted the "
            "approved sale");
    }
    if (scenario_ == SaleScenario::LinkDropped) {
        say("drops the link before the end of the session: the kit posts the confirmation at "
            "the next tick of its 10 s timer, while the host keeps running");
        connection()->drop();
        // The script ends well here, and Over keeps playCardSale() from sending END on a link that
        // is gone.
        finish();
        return Step::Over;
    }
    return Step::Replied;
}

SaleServerScript::Step SaleServerScript::playCancel() {
    if (!settings_.pinpadCancels) {
        // No view of the pinpad: the host cancels on its side and the kit
        // tells the server nothing, so the card read's reply may or may not
        // come; the session ends after it.
        say("sends the card read (GCR)");
        connection()->sendBinary(bytesOf(cardReadCommand(cents_)));
        seen_ += 1;
        if (!waitForMessages(seen_, settings_.cancelGrace)) {
            // Takes the missing reply out of the total. After the opening message and the display
            // text seen_ is 2; it went to 3 for the card read and goes back to 2, so END waits for
            // the third message.
            seen_ = connection()->messages().size();
        }
        return Step::Replied;
    }
    // The kit tells the server nothing of a cancel: the server sees it on
    // the pinpad, whose session the kit closes.
    for (const auto& [step, text] :
         {std::pair{"the card read (GCR)", cardReadCommand(cents_)},
          std::pair{"the chip processing with the PIN (GOC)", chipCommand(cents_)}}) {
        // Asked before each command, so that nothing more is sent to a pinpad whose session is
        // already closed.
        if (hostCancelled(std::chrono::milliseconds(0))) {
            break;
        }
        const Step played = cardStep(step, text, 1);
        if (played == Step::Over) {
            return played;
        }
        // Without a reply the cancel has reached the pinpad, so the loop ends and the check after
        // it finds the cancel at once.
        if (played == Step::Unanswered) {
            break;
        }
        if (played == Step::NotRun || pinpadDidNotRun(step)) {
            return Step::NotRun;
        }
    }
    const auto waitMs = settings_.cancelWait.count();
    // Whole seconds are told as such: 5000 gives "5 s", 1500 gives "1500 ms".
    const std::string wait =
        waitMs % 1000 == 0 ? std::to_string(waitMs / 1000) + " s" : std::to_string(waitMs) + " ms";
    if (!hostCancelled(std::chrono::milliseconds(0))) {
        say("waits up to " + wait + " for the host to cancel");
        if (!hostCancelled(settings_.cancelWait)) {
            // hostCancelled() gives false for three reasons. A stop and a link that ended are
            // failures; time running out is not, and the session then ends with END as usual.
            if (stopping_) {
                fail("the host's cancel");
                return Step::Over;
            }
            if (connection()->waitForEnd(std::chrono::milliseconds(0))) {
                fail("the host's cancel (the link ended without it)");
                return Step::Over;
            }
            say("the host did not cancel within " + wait);
            return Step::Replied;
        }
    }
    say("sees the host's cancel on the pinpad (the kit closed the pinpad's session)");
    return Step::Replied;
}

// The first message takes one reply, the payment code none, and the payment or failure one. The
// steps are chained so that the first one to fail ends the charge.
bool SaleServerScript::playPixCharge() {
    if (!exchange("that the payment code is not ready yet (QRC000)", "QRC000", 1) ||
        !exchange("the payment code (QRC)", paymentCode(pixCode()), 0)) {
        return false;
    }
    // Optional: without the callback the payment follows the code at once. The call blocks this
    // thread, so the callback decides how long the payer may take.
    if (settings_.payerHasCode && !settings_.payerHasCode()) {
        fail("the payer to have the payment code");
        return false;
    }
    const bool paid = scenario_ == SaleScenario::Pix;
    if (paid) {
        say("the payer pays with the code");
        const std::string id = transactionOr(PIX_PAID_ID);
        if (!exchange("the payment (CPS) of transaction " + id,
                      withJson("CPS", pixPaidJson(cents_, id)), 1)) {
            return false;
        }
        // Recorded only after the kit has replied to the payment, so a return can name just those
        // payments that reached it.
        if (settings_.sold) {
            if (const auto merchant = merchantOfSale(opening_)) {
                settings_.sold->add(SoldTransactions::Kind::PixPayment, *merchant, id);
            }
        }
    } else {
        say("the code expires unpaid");
        const std::string id = transactionOr(PIX_EXPIRED_ID);
        if (!exchange("the failure (CPF) of transaction " + id,
                      withJson("CPF", pixExpiredJson(cents_, id)), 1)) {
            return false;
        }
    }
    return exchange("the end of the session (END)", "END", 1);
}

bool SaleServerScript::playCardVoid() {
    const std::string cardRead = "the card read (GCR)";
    if (!exchange("a display text", display("ESTORNO", 0), 1) ||
        !exchange(cardRead, cardReadCommand(cents_), 1)) {
        return false;
    }
    if (pinpadDidNotRun(cardRead)) {
        return endWithoutWaiting();
    }
    std::string result;
    // Without a record of sales the scenario alone decides between the void and the refusal,
    // whatever transaction the kit asked for.
    if (!settings_.sold) {
        const bool voided = scenario_ == SaleScenario::Void;
        result = voided ? "the void (VTS)" : "the refusal (VTF)";
        if (!exchange(result,
                      voided ? withJson("VTS", voidJson()) : withJson("VTF", voidRefusedJson()),
                      1)) {
            return false;
        }
        return exchange("the end of the session (END)", "END", 1);
    }
    const Asked asked = askedTransaction();
    std::string text;
    // A transaction that was not sold is refused even when the scenario is Void. In the branches
    // below `sold` is true, which askedTransaction() sets only together with an id, so *asked.id
    // is there.
    if (!asked.sold) {
        result = "the refusal (VTF): " +
                 (asked.id ? "transaction \"" + *asked.id + "\""
                           : std::string("the transaction, of ids that made no sale,")) +
                 " was not sold in this run";
        text = withJson("VTF", notFoundJson(asked.id));
    } else if (scenario_ == SaleScenario::Void) {
        result = "the void (VTS) of transaction " + *asked.id;
        text = withJson("VTS", voidJson(*asked.id));
    } else {
        result = "the refusal (VTF) of the void of transaction " + *asked.id;
        text = withJson("VTF", voidRefusedJson(*asked.id));
    }
    return exchange(result, text, 1) && exchange("the end of the session (END)", "END", 1);
}

bool SaleServerScript::playPixReturn() {
    if (!settings_.sold) {
        if (scenario_ == SaleScenario::PixReturnByDocument &&
            !exchange("what it found for the document", display("1 PIX ENCONTRADO", 0), 1)) {
            return false;
        }
        const bool returned = scenario_ != SaleScenario::PixReturnFailed;
        return exchange(returned ? "the return (VTS)" : "the refusal (VTF)",
                        returned ? withJson("VTS", pixReturnJson())
                                 : withJson("VTF", pixReturnRefusedJson()),
                        1) &&
               exchange("the end of the session (END)", "END", 1);
    }
    // Read from the message, not from the scenario: with a record of sales, the kind of return the
    // kit really asked for decides whether the search result is shown first.
    const bool byId = isReturnById(opening_);
    const Asked asked = askedTransaction();
    if (!byId &&
        !exchange("what it found for the document",
                  display(asked.sold ? "1 PIX ENCONTRADO" : "NENHUM PIX ENCONTRADO", 0), 1)) {
        return false;
    }
    std::string result;
    std::string text;
    if (!asked.sold) {
        result = "the refusal (VTF): " +
                 (asked.id ? "transaction \"" + *asked.id + "\" was not sold in this run"
                           : std::string("no PIX payment of these ids was sold in this run"));
        text = withJson("VTF", notFoundJson(asked.id));
    } else if (scenario_ != SaleScenario::PixReturnFailed) {
        // The scenario counts only once the payment was found: PixReturnFailed refuses it, and the
        // other return scenarios accept it.
        result = "the return (VTS) of transaction " + *asked.id;
        text = withJson("VTS", pixReturnJson(*asked.id));
    } else {
        result = "the refusal (VTF) of the return of transaction " + *asked.id;
        text = withJson("VTF", pixReturnRefusedJson(*asked.id));
    }
    return exchange(result, text, 1) && exchange("the end of the session (END)", "END", 1);
}

// With a record of sales, a script set to a void or a return also accepts the sale that has to
// come first. Set to Void, "CHR" plays Approved and "VOI" the void, while "PIX" is refused.
// Without the record only the scenario's own code passes.
std::optional<SaleScenario> SaleServerScript::scenarioFor(const std::string& came) const {
    if (came == openingCode(settings_.scenario)) {
        return settings_.scenario;
    }
    if (!settings_.sold) {
        return std::nullopt;
    }
    switch (hostOperationOf(settings_.scenario)) {
        case HostOperation::CardVoid:
            return came == "CHR" ? std::optional(SaleScenario::Approved) : std::nullopt;
        case HostOperation::PixReturnById:
        case HostOperation::PixReturnByDocument:
            return came == "PIX" ? std::optional(SaleScenario::Pix) : std::nullopt;
        case HostOperation::CardCharge:
        case HostOperation::PixCharge:
            break;
    }
    return std::nullopt;
}

// Needs settings_.sold, so callers check it first. An id that was read but not sold is still
// returned, for the refusal to name; an empty result means that no id could be told.
SaleServerScript::Asked SaleServerScript::askedTransaction() const {
    const auto characters = platform::Text::characters(opening_);
    const std::string code = opening_.substr(0, 3);
    if (code == "VOI") {
        // The ids and the transaction id are one text: the merchant is one
        // that made a sale in this run, or the server cannot tell where its
        // ids end.
        if (characters.size() < kHeader + kVoidAfterIds) {
            return {};
        }
        const std::string ids = joined(characters, kHeader, characters.size() - kVoidAfterIds);
        for (const auto& merchant : settings_.sold->merchants(SoldTransactions::Kind::CardSale)) {
            // The first merchant that fits ends the search, which is why merchants() lists the
            // longest first. With "M1S1" sold, "M1S1tx9" gives the id "tx9".
            if (ids.compare(0, merchant.size(), merchant) == 0) {
                const std::string id = ids.substr(merchant.size());
                return {id,
                        settings_.sold->contains(SoldTransactions::Kind::CardSale, merchant, id)};
            }
        }
        return {};
    }
    const auto blank = returnBlank(characters);
    if (code != "VIX" || !blank) {
        return {};
    }
    const std::string merchant = joined(characters, kReturnIdsAt, *blank);
    if (!isReturnById(opening_)) {
        // By the payer's document: the merchant's last PIX payment.
        const auto found = settings_.sold->lastPixPayment(merchant);
        // No payment for this merchant gives neither an id nor a sale.
        return {found, found.has_value()};
    }
    const std::size_t from = *blank + kReturnBlank;
    if (characters.size() < from + kReturnAfterId) {
        return {};
    }
    // What lies between the blank and the last 65 characters. With the blank at 40 the id starts
    // at 73, and in a message of 160 characters it ends before 95, which makes 22 characters.
    const std::string id = joined(characters, from, characters.size() - kReturnAfterId);
    return {id, settings_.sold->contains(SoldTransactions::Kind::PixPayment, merchant, id)};
}

void SaleServerScript::run() {
    std::shared_ptr<TestServer::Connection> connection;
    const auto end = std::chrono::steady_clock::now() + settings_.guard;
    // connectionWithoutLimit lifts the time limit but not the stop, so the destructor can still
    // end a script that no kit ever connects to.
    while (!connection && !stopping_ &&
           (settings_.connectionWithoutLimit || std::chrono::steady_clock::now() < end)) {
        connection = server_.nextConnection(kSlice);
    }
    if (!connection) {
        fail("a connection from the kit");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Published before the first step, because waitForMessages() and the play methods use
        // connection() without testing it for null. giveUp() does test, as it may run before this
        // point.
        connection_ = connection;
    }
    say("session opened: " + connection->path());

    // The opening message is the first in the count; each reply later adds to it.
    seen_ = 1;
    if (!waitForMessages(seen_, settings_.guard)) {
        fail("the kit's opening message");
        return;
    }
    const auto opening = connection->messages().front();
    const std::string code = openingCode(settings_.scenario);
    const std::string came = codeOf(opening);
    const auto scenario = scenarioFor(came);
    if (!scenario) {
        refuse("an opening message " + code, came == "?" ? "a message without a code" : came);
        return;
    }
    // May differ from settings_.scenario when a sale comes ahead of the void or return. The play
    // methods therefore read scenario_.
    scenario_ = *scenario;
    opening_ = withoutPendingCompletion(opening.text());
    if (settings_.pinpadCancels) {
        // The pinpad's closes and cancels so far are earlier sessions'.
        cancels_ = settings_.pinpadCancels(0, std::chrono::milliseconds(0));
    }
    std::string amount;
    if (settings_.amountFromOpening) {
        // An amount that cannot be read leaves cents_ as the settings gave it. Openings of voids
        // and returns have no layout in amountOf().
        if (const auto cents = amountOf(opening.text())) {
            cents_ = *cents;
            amount = ", amount " + money(cents_);
        }
    }
    say("received the opening message " + came + " (" + std::to_string(opening.bytes.size()) +
        " bytes" + amount +
        (!opening.bytes.empty() && opening.bytes.front() == 0x16 ? ", with a pending confirmation"
                                                                 : "") +
        ")");

    bool goOn = false;
    switch (hostOperationOf(scenario_)) {
        case HostOperation::CardCharge:
            goOn = playCardSale();
            break;
        case HostOperation::PixCharge:
            goOn = playPixCharge();
            break;
        case HostOperation::CardVoid:
            goOn = playCardVoid();
            break;
        case HostOperation::PixReturnById:
        case HostOperation::PixReturnByDocument:
            goOn = playPixReturn();
            break;
    }
    // The play method has already finished or given up, so the close is not waited for and done_
    // is not set again.
    if (!goOn) {
        return;
    }

    std::optional<int> closeCode;
    bool ended = false;
    const auto closeEnd = std::chrono::steady_clock::now() + settings_.guard;
    while (!closeCode && !ended && !stopping_ && std::chrono::steady_clock::now() < closeEnd) {
        closeCode = connection->waitForClose(kSlice);
        // A link that ended without the close brings none later.
        ended = !closeCode && connection->waitForEnd(std::chrono::milliseconds(0));
    }
    if (ended) {
        // The close may have come just between the two waits of the last round, so it is asked for
        // once more before the session counts as ended without one.
        closeCode = connection->waitForClose(std::chrono::milliseconds(0));
    }
    if (!closeCode) {
        fail(ended ? "the kit's close (the link ended without one)" : "the kit's close");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Stored before finish(), so that a thread woken by waitUntilDone() can read it.
        closeCode_ = closeCode;
    }
    say("session closed by the kit with " + std::to_string(*closeCode));
    finish();
}

struct ConfirmRevertNarrator::State {
    TestServer& server;
    const std::function<void(const std::string&)> narrate;
    const std::function<void()> then;
    std::mutex mutex;
    // How many requests have been told so far, counted from the start of the server's list.
    // Requests that were there before the narrator are told at its first call.
    std::size_t told = 0;

    void tell() {
        std::vector<std::string> lines;
        {
            // Guards `told`, so that two calls at once do not tell a request twice. The lines are
            // gathered under the lock and told after it, which keeps the callbacks from running
            // with the mutex held.
            std::lock_guard lock(mutex);
            const auto requests = server.httpRequests();
            for (; told < requests.size(); ++told) {
                const auto& request = requests[told];
                lines.push_back(request.method + " " + request.target + ": " +
                                actionOf(request.body));
            }
        }
        for (const auto& line : lines) {
            narrate(line);
        }
        // Runs at each call of the observer, even when another call has already told the new
        // requests.
        if (then) {
            then();
        }
    }
};

ConfirmRevertNarrator::ConfirmRevertNarrator(TestServer& server,
                                             std::function<void(const std::string&)> narrate,
                                             std::function<void()> then)
    : server_(server), state_(new State{server, std::move(narrate), std::move(then), {}, 0}) {
    // Captures the state and not `this`, so a call still running while the narrator is destroyed
    // does not touch the narrator itself.
    server_.setHttpObserver([state = state_] { state->tell(); });
}

ConfirmRevertNarrator::~ConfirmRevertNarrator() {
    // The server may live on after the narrator, so its observer is replaced by an empty one.
    server_.setHttpObserver({});
}

std::string ConfirmRevertNarrator::actionOf(const std::string& body) {
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
    // object and so gives "?". The test for a string keeps get() from throwing on an "action" of
    // another type.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_object() && json.contains("action") && json["action"].is_string()) {
        return json["action"].get<std::string>();
    }
    return "?";
}

}  // namespace morvane::tools
