#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "morvane/Export.h"
#include "morvane/api/PeluTerminalTransaction.h"
#include "morvane/platform/core/Error.h"

namespace morvane {

class VoidTransactionProtocol;

// The host's class for undoing a payment: voids a card transaction on the
// selected pinpad, or returns a PIX payment by its transaction id or by the
// payer's CPF/CNPJ. One object may run one operation after another; each new
// one replaces the session of the one before (see PeluTerminalTransaction for
// ownership, destruction during an operation, and listeners that hold the
// object).
//
// Threads: every member may be called from any thread. Each operation logs,
// checks its ids on the caller's thread (see each operation: a refused one
// throws and starts nothing) and returns at once; its set-up runs on a queue
// of its own, on the kit's thread pool (a card void also opens the selected
// pinpad device on the caller's thread: call it from the thread that runs the
// main loop as a rule). The outcome reaches the void listener, once per
// operation (see VoidTransactionProtocol for its threads), the texts the
// display listener (see ApplicationDisplayProtocol), a card void's card-data
// requests the card-data listener, on the main run loop. An operation that
// cannot reach the server (no pinpad, a pinpad session that cannot be opened,
// no server link) sends nothing and reports voidTransactionFailed with
// PeluTerminalPayment::NO_PINPAD_ERROR, on its queue; one whose opening
// message would not fit its 3-digit length field when its queue composes it
// (a payload above MAX_PAYLOAD bytes, which the call's id checks leave only
// to another pinpad, whose name takes more bytes, or another host version
// since the call, and to a return's typed characters too long even with empty
// ids) sends nothing and reports OperationErrors::MESSAGE_PROCESSING_ERROR,
// on its queue. Each failure of the set-up is followed by the end text
// "Erro de conexão", on the main run loop, as every outcome is (see
// PeluTerminalTransaction). A PIX return whose input fails its checks shows
// the reason with code 34, on its queue, and opens nothing (no void
// listener call, no end text). A
// session given up before its result reports voidTransactionFailed once with
// OperationErrors::CONNECTION_ERROR, on the main run loop (see
// OperationErrors for what the host then knows). The host cannot cancel a
// void or a return, so its wait is bounded: a server that sends nothing for
// 60 s after the kit's last message, while the kit waits for nothing else,
// ends it in that failure (its link closed) and "Erro de conexão".
//
// An operation started while an earlier one on this object runs releases
// the earlier session once its set-up creates its own, as destroying the
// object would (see PeluTerminalTransaction): no further listener call
// comes from it, an outcome it had not yet delivered included. Start the
// next operation after the previous one's outcome. A card void's pinpad
// opening begins a new pinpad session (see TerminalProtocolChannel), which
// holds the pinpad from then on: an earlier session's END or close-down,
// of this object or another, no longer closes the pinpad, and its pinpad
// commands are not sent (answered PP_NOTOPEN, 15). Of two operations at
// once on one pinpad the newer opening holds it; an older void that it
// overtakes before it opened fails with NO_PINPAD_ERROR. A PIX return opens
// no pinpad session: its session belongs to the one that holds the pinpad
// when it starts (its END closes that one's pinpad session, while it is
// the newest).
//
// The pinpad is DevicesManager::getSelectedDevice(), asked anew at each
// step: the selected one, else the first listed.
//
// The publishable key is used for nothing and goes nowhere; the CPF/CNPJ,
// the end-to-end id and the typed characters reach the log only masked (one
// "*" per character, cut as a long id is, see
// PeluTerminalPayment::INVALID_ID_DOMAIN), and no error at all.
class MORVANE_EXPORT PeluTerminalVoidPayment : public PeluTerminalTransaction {
  public:
    // The largest payload of a "VOI" or "VIX" message: its length field,
    // the payload's bytes plus 6, has three digits.
    static constexpr std::size_t MAX_PAYLOAD = 993;

    // The texts of a PIX return whose input is refused (code 34).
    static constexpr const char* INVALID_TYPED_CHARS_TEXT = "6 últimos caracteres do id inválidos";
    static constexpr const char* TYPED_CHARS_MISMATCH_TEXT = "6 últimos caracteres não conferem";
    static constexpr const char* INVALID_DOCUMENT_TEXT = "CPF/CNPJ inválido";

    PeluTerminalVoidPayment();
    ~PeluTerminalVoidPayment() override;

    // Replaces the earlier listener (nullptr: none); the object holds it
    // strongly, and every void and PIX return hands it to its session when
    // the session is created. Any thread.
    virtual void setTerminalPaymentListener(std::shared_ptr<VoidTransactionProtocol> listener);
    void setTerminalPaymentListenerWithPtpl(std::shared_ptr<VoidTransactionProtocol> listener) {
        setTerminalPaymentListener(std::move(listener));
    }

    // Voids the card transaction `transactionId` of the marketplace and
    // seller on the selected pinpad (the pinpad reads the card; the card-data
    // listener may be asked too). Before anything starts (no outbox, no
    // device, no queue task, no log line but the call's, which shows a
    // refused id escaped and a long one cut, and the error line) it refuses,
    // with a platform::ErrorException of PeluTerminalPayment::INVALID_ID_DOMAIN
    // and an error line, as a card charge refuses them: a marketplace or seller
    // id that is empty or cannot stand as one path segment; any of the three
    // ids that is not valid UTF-8 or holds a control character; and ids too
    // long for the "VOI" frame, where the three go as they are: its length
    // field holds the payload plus 6 in three digits, so MAX_PAYLOAD bytes of
    // payload, 20 of them for the pinpad's name (the one selected at the
    // call) when it is ASCII, so 973 bytes for the three ids (the first id
    // with which the frame would no longer fit is named). It throws nothing
    // else.
    virtual void voidTransaction(const std::string& transactionId, const std::string& marketplaceId,
                                 const std::string& sellerId, const std::string& publishableKey);
    // The same for message-dispatch callers: false with `error` set for a
    // refused id, else true and `error` untouched.
    bool voidTransactionWithTransactionId(const std::string& transactionId,
                                          const std::string& marketplaceId,
                                          const std::string& sellerId,
                                          const std::string& publishableKey,
                                          std::optional<platform::Error>& error);

    // Returns the PIX payment `transactionId`. With `validateDigits` the
    // typed characters must be the last six of `endToEnd` (letter case
    // counts); the end-to-end id is never sent. `logId` goes into the
    // message, padded to 50 characters. The pinpad is not used, but one must
    // be selected or listed: the session is named after it. Before anything
    // starts (as for voidTransaction) it refuses, with a
    // platform::ErrorException of PeluTerminalPayment::INVALID_ID_DOMAIN and
    // an error line: a marketplace, seller, transaction or log id that is not
    // valid UTF-8 or holds a control character, a log id of more than 50
    // characters, and ids too long for the "VIX" frame, where the
    // marketplace, seller and transaction ids go as they are (MAX_PAYLOAD
    // bytes of payload, 118 of them for the other fields with an ASCII pinpad
    // name and version and a log id of at most 50 bytes, so 875 bytes for the
    // three; the first id with which it would no longer fit is named). Empty
    // ids are accepted. It throws nothing else.
    virtual void voidPixByTransactionId(const std::string& transactionId,
                                        const std::string& endToEnd,
                                        const std::string& typedLastEndToEnd6Chars,
                                        const std::string& marketplaceId,
                                        const std::string& sellerId, bool validateDigits,
                                        const std::string& logId);
    // The same for message-dispatch callers: false with `error` set for a
    // refused id, else true and `error` untouched.
    bool voidPixByTransactionIdWithTransactionId(const std::string& transactionId,
                                                 const std::string& endToEnd,
                                                 const std::string& typedLastEndToEnd6Chars,
                                                 const std::string& marketplaceId,
                                                 const std::string& sellerId, bool validateDigits,
                                                 const std::string& logId,
                                                 std::optional<platform::Error>& error);

    // Returns a PIX payment by the payer's CPF (11 characters) or CNPJ (14)
    // and the typed characters, which are sent whole. A pinpad must be
    // selected or listed, as for voidPixByTransactionId. Before anything
    // starts it refuses, as voidPixByTransactionId does, a CPF/CNPJ, typed
    // characters, marketplace or seller id that is not valid UTF-8 or holds
    // a control character (the CPF/CNPJ and the typed characters named
    // "cpfcnpj" and "typedLastEndToEnd6Chars", and never shown: their error
    // has no "value", and the error line names the argument and the reason
    // only), and ids too long for the frame, where both go as they are, with
    // the room that the pinpad's name, the version, the document and the
    // typed characters given leave them (899 bytes with ASCII values, an
    // 11-digit CPF and 6 typed characters). Empty ids are accepted. The
    // document's and the typed characters' lengths are the return's own
    // checks, on its queue (see isValidCpfCnpj). It throws nothing else.
    virtual void voidPixByCpf(const std::string& cpfcnpj,
                              const std::string& typedLastEndToEnd6Chars,
                              const std::string& marketplaceId, const std::string& sellerId);
    // The same for message-dispatch callers: false with `error` set for a
    // refused id, else true and `error` untouched.
    bool voidPixByCpfWithCpfcnpj(const std::string& cpfcnpj,
                                 const std::string& typedLastEndToEnd6Chars,
                                 const std::string& marketplaceId, const std::string& sellerId,
                                 std::optional<platform::Error>& error);

    // The checks of a PIX return, open for the tests: a document of 11 or 14
    // characters (nothing else is examined), typed characters not empty.
    virtual bool isValidCpfCnpj(const std::string& text);
    virtual bool isValidTypedChars(const std::string& text);

    // The listener set now (a running session may hold an earlier one).
    std::shared_ptr<VoidTransactionProtocol> terminalVoidPaymentListener() const;
    // True once a card void has asked its session to connect; false again
    // after a PIX return.
    bool connectBluetooth() const;

  private:
    struct MORVANE_NO_EXPORT State;
    MORVANE_NO_EXPORT explicit PeluTerminalVoidPayment(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace morvane
