#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "morvane/Export.h"

namespace morvane {

// How a receipt is sent; sendReceiptText sends the same request for every
// value.
enum class ReceiptSendType : std::int64_t {
    email = 1,
    sms = 2,
    other = 3,  // passed by no operation of the kit
};

constexpr std::optional<ReceiptSendType> receiptSendTypeFromRawValue(std::int64_t raw) {
    if (raw < 1 || raw > 3) {
        return std::nullopt;
    }
    return static_cast<ReceiptSendType>(raw);
}

// The provider's receipt services with the host's bearer token: fetch the
// cardholder's receipt text, send a receipt by e-mail or SMS, and the
// form-encoded POST the two sends are built on.
//
// Every call returns at once and calls its callback exactly once:
// - getReceiptText on a background thread (the HTTPS client's completion
//   thread, or a global queue for a time-out or a refused argument), never
//   from inside the call, with the text of the answer's
//   original_receipt.sales_receipt_cardholder ("@" turned into line feeds)
//   when the answer's "original_receipt" is an object of texts that holds
//   it, whatever the HTTP status; with none otherwise (no such member, no
//   JSON object, a body that is not UTF-8, no answer within 60 s, a
//   connection or TLS failure);
// - the sends on the main run loop (posted, never run from inside the
//   call): true when the provider answered 200 or 201, false for any other
//   status, for no answer within 60 s, a connection or TLS failure or a URL
//   that cannot be requested.
// Ids are sent percent-encoded inside their path segments; an id that
// Url::isPathSegment refuses sends nothing, with an error line naming it
// (the fetch then gives none, the sends false). Form fields are
// form-encoded. The token reaches no log line.
//
// Threads: safe to call from any thread; the class keeps no state. A send's
// callback comes only while the main run loop runs. Ownership: the kit keeps
// each callback until it has called it (60 s at most), so whatever it
// captures lives that long; the instance lives for the whole process.
class MORVANE_EXPORT Receipt {
  public:
    using TextCompletion = std::function<void(const std::optional<std::string>& receiptText)>;
    using ResultCompletion = std::function<void(bool sent)>;

    static Receipt& sharedInstance();

    virtual ~Receipt() = default;
    Receipt(const Receipt&) = delete;
    Receipt& operator=(const Receipt&) = delete;

    // GET <REST base>v1/marketplaces/<marketplaceId>/receipts/<receiptId>
    virtual void getReceiptText(const std::string& receiptId, const std::string& marketplaceId,
                                const std::string& token, TextCompletion onComplete);
    // POST .../receipts/<receiptId>/emails with subscription_track=false,
    // bypass_list_management=true and to=<email>.
    virtual void sendEmailReceipt(const std::string& receiptId, const std::string& marketplaceId,
                                  const std::string& token, const std::string& email,
                                  ResultCompletion onComplete);
    // POST .../receipts/<receiptId>/texts with to=<phoneNumber>.
    virtual void sendSMSReceipt(const std::string& receiptId, const std::string& marketplaceId,
                                const std::string& token, const std::string& phoneNumber,
                                ResultCompletion onComplete);
    // POST to the whole URL `sUrl` (https only) with `parameters` as its
    // form-encoded body. `receiptType` is not read.
    virtual void sendReceiptText(const std::string& token, const std::string& sUrl,
                                 ReceiptSendType receiptType,
                                 const std::map<std::string, std::string>& parameters,
                                 ResultCompletion onComplete);

    // The message-selector forms.
    void getReceiptTextWithReceiptId(const std::string& receiptId, const std::string& marketplaceId,
                                     const std::string& token, TextCompletion onComplete) {
        getReceiptText(receiptId, marketplaceId, token, std::move(onComplete));
    }
    void sendEmailReceiptWithReceiptId(const std::string& receiptId,
                                       const std::string& marketplaceId, const std::string& token,
                                       const std::string& email, ResultCompletion onComplete) {
        sendEmailReceipt(receiptId, marketplaceId, token, email, std::move(onComplete));
    }
    void sendSMSReceiptWithReceiptId(const std::string& receiptId, const std::string& marketplaceId,
                                     const std::string& token, const std::string& phoneNumber,
                                     ResultCompletion onComplete) {
        sendSMSReceipt(receiptId, marketplaceId, token, phoneNumber, std::move(onComplete));
    }
    // `receiptType` is passed on unchecked.
    void sendReceiptTextWithToken(const std::string& token, const std::string& sUrl,
                                  std::int64_t receiptType,
                                  const std::map<std::string, std::string>& parameters,
                                  ResultCompletion onComplete) {
        sendReceiptText(token, sUrl, static_cast<ReceiptSendType>(receiptType), parameters,
                        std::move(onComplete));
    }

  private:
    // Writes "Init Receipt".
    Receipt();
};

}  // namespace morvane
