#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "morvane/Export.h"
#include "morvane/api/PaymentType.h"
#include "morvane/api/PeluTerminalTransaction.h"
#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/core/Error.h"

namespace morvane {

class TerminalPaymentProtocol;

// The host's payment class: charges a card on the selected pinpad, takes a
// PIX payment, cancels a running charge and reads the last result. One
// object may run one operation after another; each new one replaces the
// session of the one before (see PeluTerminalTransaction for ownership,
// destruction during an operation, and listeners that hold the object).
//
// Threads: every member may be called from any thread. A charge checks its
// arguments on the caller's thread, opens the selected pinpad device there
// (an accessory pinpad attaches its streams to that thread's run loop: call
// it from the thread that runs the main loop as a rule), and returns; the
// pinpad session, the server session and the opening message are set up on
// a background queue of the kit's thread pool, and everything after that
// reaches the host through its listeners, on the threads their headers
// list: the set-up's texts and failures on that queue, what the server
// session causes (its give-up included) on the main run loop, the reconnect
// texts on the link's worker thread, requestCancel's paymentAborted on the
// thread that called it (see TerminalPaymentProtocol,
// ApplicationDisplayProtocol, ExtraCardInformationProtocol). Every charge
// has one outcome (see TerminalPaymentProtocol).
//
// A charge started while an earlier one on this object runs is the target
// of requestCancel from the moment charge() or chargepix() returns. The
// earlier session runs on until the new charge's set-up creates its own
// server session (a card charge's pinpad opening first cancels, with CAN, a
// pinpad command still in progress), which releases the earlier one as
// destroying the object would (see PeluTerminalTransaction): no further
// listener call comes from it, an outcome it had not yet delivered
// included. A card charge's pinpad opening begins a new pinpad session
// (see TerminalProtocolChannel), which holds the pinpad from then on: the
// earlier session's close of the pinpad (at its END or close-down, or by a
// late cancel) is skipped, so that it cannot cut the opening, and a
// pinpad command its server still asks for is not sent (answered
// PP_NOTOPEN, 15). The same holds for two charges at once on two objects
// and one pinpad: the newer opening holds the pinpad; an older one it
// overtakes before it opened fails with NO_PINPAD_ERROR, and an older
// session that had opened sends the pinpad nothing more (a sale its server
// approves is then reverted without FNC). Start the next charge after the
// previous one's outcome (from inside the give-up's failure call, if need
// be); a session that runs on after its outcome, up to its end signal
// ("CONEXÃO LIBERADA", 35, or "Erro de conexão", 15), is then released as
// above.
//
// The pinpad is DevicesManager::getSelectedDevice(), asked anew at each
// step: the selected one, else the first listed.
//
// The publishable key is kept in memory only: it is never logged,
// persisted, shown or sent.
class MORVANE_EXPORT PeluTerminalPayment : public PeluTerminalTransaction {
  public:
    // The largest amount in cents that a charge accepts.
    static constexpr std::int64_t MAX_VALUE = 2147483647;
    // The widest number of instalments and payment option that the
    // fixed-position card-charge message holds (2 digits and 1 digit).
    static constexpr std::int64_t MAX_INSTALLMENTS = 99;
    static constexpr std::int64_t MAX_PAYMENT_OPTION = 9;

    static constexpr std::int64_t RESULT_OK_EMAIL_SENT = 0;
    static constexpr std::int64_t RESULT_OK_SMS_SENT = 0;
    static constexpr std::int64_t RESULT_FAILED_SMS_ERROR = 1;
    static constexpr std::int64_t RESULT_FAILED_INVALID_PHONE_NUMBER = 2;

    // The bytes around the confirmation of an earlier sale that goes ahead of
    // a card-charge message.
    static constexpr std::int8_t SYN = 0x16;
    static constexpr std::int8_t ETB = 0x17;

    // The errors a charge reports to its caller (thrown as
    // platform::ErrorException by the native form). Each carries
    // {"value": what was refused, "max value": the limit} and a localized
    // description (platform::Error::kLocalizedDescriptionKey, which
    // description() and what() show) that names the argument, the reason
    // and the limit, as the charge's error line does:
    //   "valueToCharge is above its maximum: 2147483648 cents, at most
    //   2147483647 cents"
    //   "valueToCharge is negative: -1 cents, from 0 to 2147483647 cents"
    //   "valueToCharge is not a finite number: nan, from 0 to 2147483647
    //   cents"
    //   "iNumberOfInstallments is out of range: 100, from 0 to 99"
    //   "paymentOption is out of range: 12, from 0 to 9"
    static constexpr const char* MAX_VALUE_DOMAIN = "Max value exceeded";
    static constexpr long long MAX_VALUE_CODE = 99;
    static constexpr const char* INVALID_VALUE_DOMAIN = "Invalid value";
    static constexpr long long INVALID_VALUE_CODE = 98;
    static constexpr const char* INVALID_INSTALLMENTS_DOMAIN = "Invalid number of installments";
    static constexpr long long INVALID_INSTALLMENTS_CODE = 97;
    static constexpr const char* INVALID_PAYMENT_OPTION_DOMAIN = "Invalid payment option";
    static constexpr long long INVALID_PAYMENT_OPTION_CODE = 96;
    // An id that an operation cannot send, refused at the call by the card
    // charge, the PIX charge, the card void and the PIX returns, each for the
    // ids it sends: {"name": the argument ("marketplaceId", "sellerId",
    // "transactionId", "referenceId", "logId", or a PIX return's "cpfcnpj"
    // or "typedLastEndToEnd6Chars"), "value": the id, and a localized
    // description (platform::Error::kLocalizedDescriptionKey, which
    // description() and what() show) naming the argument and the reason}.
    // Refused are an id that is not valid UTF-8 or holds a control character
    // (U+0000-U+001F, U+007F-U+009F: "sellerId is not valid UTF-8",
    // "sellerId holds a control character"), an id too long for its field
    // (see charge: "sellerId is too long for its field: 900 characters, at
    // most 861", the most of its characters that the message still holds
    // with the call's other values, or a padded id's width), and a card
    // charge's or card void's marketplace or seller id that is empty or
    // cannot stand as one path segment ("sellerId is empty", "sellerId is
    // not one path segment"). The operation's error line says the same:
    // "Id invalid: " and the description, then the error. The value shows an
    // id refused for its bytes escaped, never raw: "\xNN" for each byte of
    // invalid UTF-8, "\u00NN" for each control character and "\\" for a
    // backslash; an id of more than 64 characters cut to its first 64, with
    // its length: "<first 64>…" (900 characters), the quotes included; any
    // other id as it is. The operation's first log line shows every id the
    // same way. A refused CPF/CNPJ or typed characters have no "value": the
    // error and the log name the argument and the reason only.
    static constexpr const char* INVALID_ID_DOMAIN = "Invalid id";
    static constexpr long long INVALID_ID_CODE = 95;

    // The pinpad's idle text after a cancel: "OPERACAO" and "CANCELADA" on
    // its two lines of 16 characters.
    static constexpr const char* CANCEL_IDLE_TEXT = "    OPERACAO        CANCELADA";

    // What paymentFailed receives when no pinpad can be found, or its
    // session cannot be opened (see charge):
    // {"error": {"i18n_checkout_message_explanation": "Nenhum terminal
    // configurado", "message": "Configure sua maquininha e tente novamente"}}.
    static const nlohmann::json NO_PINPAD_ERROR;

    PeluTerminalPayment();
    ~PeluTerminalPayment() override;

    // Replaces the earlier listener (nullptr: none); the object holds it
    // strongly, and every charge hands it to its session when the session is
    // created. Any thread.
    virtual void setTerminalPaymentListener(std::shared_ptr<TerminalPaymentProtocol> listener);
    void setTerminalPaymentListenerWithPtpl(std::shared_ptr<TerminalPaymentProtocol> listener) {
        setTerminalPaymentListener(std::move(listener));
    }

    // Charges `valueToCharge` (currency units) with the payment option and
    // the number of instalments. The option is one of PaymentType's five (raw
    // values 0 to 4); its raw value goes into the card-charge message, except
    // that option 2 with 0 instalments goes as 0. Before anything else
    // happens the arguments are checked: an amount that is not finite, that
    // is negative or above MAX_VALUE once converted to cents (x100, halves
    // away from zero), a number of instalments outside 0 to 99 or an option
    // whose raw value is outside 0 to MAX_PAYMENT_OPTION (9), which only a
    // PaymentType cast from another integer can have, is refused with a
    // platform::ErrorException and an error line. An amount of 0.00, or one
    // that rounds to 0 cents (below 0.005), is not refused: it goes to the
    // server as 0 cents, as it is, and the server decides. So are
    // (INVALID_ID_DOMAIN)
    // a marketplace or seller id that is empty, cannot stand as one path
    // segment (the sale's confirmation is posted to a path of them), is not
    // valid UTF-8 or holds a control character, and ids too long for the
    // card-charge message: the two go in it as they are, and its 3-digit
    // length field holds a payload of 999 bytes, 121 of them for the other
    // fields when the pinpad's name (the one selected at the call, none
    // counting as 20 spaces) and the host's version are ASCII, so 878 bytes
    // for both ids (fewer when the name's or version's last characters take
    // more bytes). The error names the first id with which the message would
    // no longer fit (the seller id when the marketplace id alone still fits).
    // A refused charge writes no key, arms nothing and opens nothing.
    // Otherwise it persists the ids, arms the confirmation outbox (an earlier
    // sale's held confirm rides ahead of this charge's message, or is posted
    // at the next tick), opens the selected pinpad device and returns once
    // the set-up has been handed to the background queue. `publishableKey` is
    // kept in memory only. The one outcome reaches the payment listener
    // (TerminalPaymentProtocol); NO_PINPAD_ERROR through paymentFailed, on
    // the background queue, when no pinpad can be found or its session cannot
    // be opened (an accessory whose stream cannot be opened or whose protocol
    // strings the host does not declare, a pinpad that does not answer the
    // session's opening): then no server session is created, and an error
    // line says why. A message that no longer fits when the set-up composes
    // it (another pinpad, whose name takes more bytes, or another host
    // version since the call) is not sent: paymentFailed with
    // OperationErrors::MESSAGE_PROCESSING_ERROR, on the background queue,
    // and the session's link is closed; the retry buffer keeps what it
    // held. Each set-up failure is followed by the end text "Erro de
    // conexão", on the main run loop (see PeluTerminalTransaction).
    virtual void charge(double valueToCharge, PaymentType paymentOption,
                        std::int64_t iNumberOfInstallments, const std::string& marketplaceId,
                        const std::string& sellerId, const std::string& publishableKey);
    // The same for message-dispatch callers: the option as a plain integer,
    // accepted from 0 to MAX_PAYMENT_OPTION (9), the widest the message's
    // one digit holds, so that 5 to 9, which no PaymentType names, are sent
    // as they are; false with `error` set when the charge is refused.
    bool chargeWithValueToCharge(double valueToCharge, std::int64_t paymentOption,
                                 std::int64_t iNumberOfInstallments,
                                 const std::string& marketplaceId, const std::string& sellerId,
                                 const std::string& publishableKey,
                                 std::optional<platform::Error>& error);

    // Takes a PIX payment of `valueToCharge` (currency units), with the
    // host's optional reference id. The amount is checked as for charge and
    // refused with the same errors, and the ids with INVALID_ID_DOMAIN: the
    // marketplace and seller ids and a reference id that are not valid UTF-8
    // or hold a control character, a reference id of more than 50 characters
    // (the field it is padded to), and marketplace and seller ids too long
    // for the message's 3-digit length field (999 bytes of payload, 118 of
    // them for the other fields with an ASCII pinpad name (the one selected
    // at the call) and version and a reference of at most 50 bytes, so 881
    // bytes for both ids; the first id with which it would no longer fit is
    // named). Empty ids are accepted. A refused charge writes no error line,
    // records nothing, arms nothing and opens nothing. Otherwise it appends
    // the marketplace and seller ids to the kit's internal metadata text
    // (which nothing reads back) and returns once the set-up has been handed
    // to the background queue; no pinpad device is opened. The payment code
    // reaches the display listener (code 28; never after the host's cancel,
    // see requestCancel), the result pixPaymentSuccessful or
    // pixPaymentFailed, on the main run loop (the charge's one outcome: see
    // TerminalPaymentProtocol). A charge that can open no server link (no
    // pinpad selected or listed, no vendor identifier) sends nothing and
    // reports NO_PINPAD_ERROR through pixPaymentFailed, on the background
    // queue; one whose message no longer fits when the set-up composes it
    // (another host version since the call, say) sends nothing and reports
    // OperationErrors::MESSAGE_PROCESSING_ERROR through pixPaymentFailed, on
    // the background queue, and its link is closed. Each is followed by the
    // end text "Erro de conexão", on the main run loop (see
    // PeluTerminalTransaction).
    virtual void chargepix(double valueToCharge, const std::string& marketplaceId,
                           const std::string& sellerId, const std::string& publishableKey,
                           const std::optional<std::string>& referenceId);
    // The same for message-dispatch callers: false with `error` set when the
    // charge is refused.
    bool chargepixWithValueToCharge(double valueToCharge, const std::string& marketplaceId,
                                    const std::string& sellerId, const std::string& publishableKey,
                                    const std::optional<std::string>& referenceId,
                                    std::optional<platform::Error>& error);

    // Steps of a charge, open for the tests.
    //
    // The confirmation still persisted from an earlier sale followed by
    // `command`; empty when no usable record is pending, or when its status
    // or its completion does not fit the prefix's 3-digit fields (the charge
    // then goes alone, and the confirm waits for the outbox's timer). Shows
    // "Sincronizando..." (19) when it finds one that fits.
    virtual std::string prefixPendingFnc(const std::string& command);
    // The card-charge message, or empty when there is no pinpad device or
    // when the message would not fit its length field (see charge; the
    // metadata field holds at most 99999 characters). Marks the session's
    // operation in progress as "CHR" when it composes one. The publishable
    // key goes into no message.
    virtual std::string buildChargeCommand(std::uint64_t amount, std::int64_t paymentOption,
                                           std::int64_t instalments,
                                           const std::string& marketplaceId,
                                           const std::string& sellerId,
                                           const std::string& publishableKey,
                                           const std::optional<std::string>& metadata);

    // The PIX-charge message, with the terminal name of the current session
    // (20 spaces without one); empty only when it would not fit its length
    // field (see chargepix).
    virtual std::string buildPixCommand(std::uint64_t amount, const std::string& marketplaceId,
                                        const std::string& sellerId,
                                        const std::optional<std::string>& referenceId,
                                        const std::optional<std::string>& metadata);

    // Cancels the charge started last on this object, never an earlier one;
    // any thread, blocking while the pinpad answers. Closes the charge's own
    // pinpad session (the one its opening began; a PIX charge's, the one its
    // session started in; a charge cancelled before either, the newest)
    // with CANCEL_IDLE_TEXT and, once the pinpad has answered, sends CAN;
    // once a newer pinpad session has begun (the next charge's opening, on
    // this object or another) the close and the CAN are skipped with a log
    // line, and the newer opening runs undisturbed. Then, unless that
    // charge already had its outcome, calls
    // paymentAborted on this thread before returning, as the charge's one
    // outcome. A charge still being set up ends in paymentAborted whatever
    // step it was at: it stops at its next step, shows nothing more but
    // its end text ("CONEXÃO LIBERADA", on the main run loop once
    // paymentAborted has returned; a cancel that comes as the opening
    // message leaves lets it go, and the session's end text comes when its
    // server ends the session), sends
    // the pinpad nothing after the cancel's close (a pinpad command it had
    // started is cut short with CAN, or waited for when it had yet to reach
    // the pinpad, before the close; its failure is the cancel, not the
    // pinpad's) and opens no server link (it closes one it has just opened,
    // which then shows nothing). A running session reconnects no more, and
    // a card sale its server still approves is reverted, never confirmed.
    // From the cancel on, nothing that server still sends reaches the host
    // (its texts, a PIX payment code, card-data requests and the other
    // listener calls are held back; its messages are answered as before),
    // except a PIX payment (below); the end text still comes.
    // An END that comes while the cancel closes the pinpad shows its end
    // text ("CONEXÃO LIBERADA") on the main run loop after paymentAborted
    // has returned. After the charge's outcome the cancel only puts the
    // pinpad back to idle (CLO and CAN, unless a newer opening holds the
    // pinpad, as above) and calls nothing. Sends the server
    // no message of its own (a pinpad command being polled for it, which
    // the CAN ends, is answered as cancelled, 13): a PIX charge may still
    // be paid, and is then reported
    // (TerminalPaymentProtocol::pixPaymentSuccessful). With no pinpad
    // selected or listed (one unplugged mid-sale, say) there is nothing to
    // close: paymentAborted comes at once all the same, whatever the server
    // waits for, and the session ends when its server ends it. On an object
    // that started no charge: a log line only.
    virtual void requestCancel();
    // The last result the server sent in the last operation's session (a
    // card sale's or PIX charge's result), or none. Any thread.
    virtual std::optional<nlohmann::json> getLastTransactionDetails();

    // The class-wide retry buffer: the bytes of the opening message that the
    // last card charge, PIX charge or card void of the process sent (none
    // before the first). Read and written atomically from any thread.
    //
    // The host's getter; writes the log line "Get Command Retry".
    static std::optional<Bytes> getCommandRetry();
    // The same without the log line, for the kit's own readers.
    static std::optional<Bytes> commandRetry();
    static void setCommandRetry(std::optional<Bytes> bytes);

    // Amount in cents: x100 in double precision, rounded half away from
    // zero. Throws platform::ErrorException for an amount it refuses.
    static std::uint64_t centsToCharge(double valueToCharge);
    // The amount as the charge's log line shows it: the shortest text that
    // reads back as the same number, with ".0" for a whole one.
    static std::string amountText(double valueToCharge);

    // The listener set now (a running session may hold an earlier one).
    std::shared_ptr<TerminalPaymentProtocol> terminalPaymentListener() const;
    // The ids of the charge that reached its server set-up last.
    std::optional<std::string> sMarketplaceId() const;
    std::optional<std::string> sSellerId() const;
    // True once a card charge has created its server session (a PIX charge
    // leaves it as it is).
    bool connectBluetooth() const;

  private:
    // The kit's internal forms of the charges.
    friend class ChargeOperations;

    struct MORVANE_NO_EXPORT State;
    MORVANE_NO_EXPORT explicit PeluTerminalPayment(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace morvane
