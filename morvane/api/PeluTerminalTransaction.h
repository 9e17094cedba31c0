#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "morvane/Export.h"

namespace morvane {

class ApplicationDisplayProtocol;
class Connection;
class ExtraCardInformationProtocol;
class TerminalProtocolChannel;
class TransactionState;

// The base of the operation classes that the host creates itself
// (PeluTerminalPayment, and the void class). It holds the host's display and
// card-data listeners and the server session of the operation that started
// last, and gives the steps all operations share.
//
// Safe to use from any thread: the listeners and the session are read and
// replaced atomically, and no lock is held while a listener, the pinpad or
// the network is called. Releasing the object while an operation is being
// set up is safe; the set-up keeps what it needs.
class MORVANE_EXPORT PeluTerminalTransaction {
  public:
    // Close code of the server link for an aborted operation.
    static constexpr std::int64_t closeCancel = 1110;

    using ProtocolChannelCallback = std::function<void(TerminalProtocolChannel&)>;

    PeluTerminalTransaction();
    virtual ~PeluTerminalTransaction();
    PeluTerminalTransaction(const PeluTerminalTransaction&) = delete;
    PeluTerminalTransaction& operator=(const PeluTerminalTransaction&) = delete;

    // Each replaces the earlier listener. An operation hands the listeners to
    // its server session once, when it creates it.
    virtual void setExtraCardInformationListener(
        std::shared_ptr<ExtraCardInformationProtocol> pExtraCardInformationListener);
    virtual void setApplicationDisplayListener(std::shared_ptr<ApplicationDisplayProtocol> padl);

    // Logs and shows "Conectando ao terminal. Aguarde." (21); opens nothing.
    virtual void openTerminalConnection();
    // Logs and closes the selected pinpad device, if any.
    virtual void closeTerminalConnection();
    // Opens the pinpad session ("OPN"), shows "Conectando..." on the pinpad
    // and to the host (21), then calls the callback with the shared pinpad
    // link, on this thread and before returning. A pinpad link that never
    // completes its commands (no pinpad) never calls it.
    virtual void openTerminalProtocolChannel(
        const ProtocolChannelCallback& didOpenTerminalProtocol);
    // No effect.
    virtual void cancelConnection();

    // Answers to the server's requests for card data typed by the
    // cardholder, sent over the link of the last operation's session (nothing
    // without one). The values are sent as they are and never logged. A CVC
    // with a character beyond ASCII is not sent.
    virtual void addCardLast4Digits(const std::string& sLast4Digits);
    virtual void addCardExpirationDate(const std::string& sCardExpirationDate);
    virtual void addCardCVC(const std::string& sCardCVC);

    // Uploads a signature text (PeluSignatureView::getSignatureData) to the
    // receipt `receiptId` of the marketplace, with the host's bearer token:
    // one HTTPS PUT, form-encoded, on the shared HTTP client. Returns at once,
    // on any thread; the outcome reaches the host only as log lines, which
    // never carry the token or the text. Needs no pinpad, server session or
    // listener. Sends nothing for a text with a character outside ASCII, a
    // token with a control character, or a receipt or marketplace id that
    // Url::isPathSegment refuses. Never throws.
    virtual void addSignature(const std::string& signature, const std::string& receiptId,
                              const std::string& token, const std::string& marketplaceId);

    std::shared_ptr<ApplicationDisplayProtocol> applicationDisplayListener() const;
    std::shared_ptr<ExtraCardInformationProtocol> extraCardInformationListener() const;
    // The server session of the operation that started last; null before the
    // first.
    std::shared_ptr<Connection> conn() const;

  protected:
    // For subclasses whose operations need more shared state.
    explicit PeluTerminalTransaction(std::shared_ptr<TransactionState> state);

    const std::shared_ptr<TransactionState>& transactionState() const { return state_; }

  private:
    std::shared_ptr<TransactionState> state_;
};

}  // namespace morvane
