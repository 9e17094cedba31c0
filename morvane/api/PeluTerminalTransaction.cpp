/*
 * Forwards the host's calls to one shared TransactionState, through which the listeners, the
 * session and the pinpad steps are reached; no member here locks or checks its arguments. A
 * subclass can supply a derived state, so that its own members and these act on the same object.
 * addSignature bypasses that state.
 */
#include "morvane/api/PeluTerminalTransaction.h"

#include <utility>

#include "morvane/api/SignatureUpload.h"
#include "morvane/api/TransactionState.h"

namespace morvane {

PeluTerminalTransaction::PeluTerminalTransaction()
    : PeluTerminalTransaction(std::make_shared<TransactionState>()) {}

// `state` must not be null: the destructor and the forwarding members dereference it unchecked.
// PeluTerminalVoidPayment passes its own State and keeps a second reference to it.
PeluTerminalTransaction::PeluTerminalTransaction(std::shared_ptr<TransactionState> state)
    : state_(std::move(state)) {}

PeluTerminalTransaction::~PeluTerminalTransaction() {
    // Told explicitly, since dropping state_ need not destroy the state: a void's queued set-up
    // captures its own reference and can outlive this object.
    state_->ownerGone();
}

void PeluTerminalTransaction::setExtraCardInformationListener(
    std::shared_ptr<ExtraCardInformationProtocol> listener) {
    state_->setCardListener(std::move(listener));
}

void PeluTerminalTransaction::setApplicationDisplayListener(
    std::shared_ptr<ApplicationDisplayProtocol> listener) {
    state_->setDisplayListener(std::move(listener));
}

void PeluTerminalTransaction::openTerminalConnection() {
    state_->openTerminalConnection();
}

void PeluTerminalTransaction::closeTerminalConnection() {
    state_->closeTerminalConnection();
}

void PeluTerminalTransaction::openTerminalProtocolChannel(
    const ProtocolChannelCallback& didOpenTerminalProtocol) {
    // The state's answer, whether the session opened, is dropped here; runVoidTransaction calls
    // the state directly because it needs that answer to report the failure.
    state_->openTerminalProtocolChannel(didOpenTerminalProtocol);
}

void PeluTerminalTransaction::cancelConnection() {}

void PeluTerminalTransaction::addCardLast4Digits(const std::string& sLast4Digits) {
    state_->addCardLast4Digits(sLast4Digits);
}

void PeluTerminalTransaction::addCardExpirationDate(const std::string& sCardExpirationDate) {
    state_->addCardExpirationDate(sCardExpirationDate);
}

void PeluTerminalTransaction::addCardCVC(const std::string& sCardCVC) {
    state_->addCardCVC(sCardCVC);
}

void PeluTerminalTransaction::addSignature(const std::string& signature,
                                           const std::string& receiptId, const std::string& token,
                                           const std::string& marketplaceId) {
    // All four arguments are strings, so a swapped pair would still compile.
    SignatureUpload::send(signature, receiptId, token, marketplaceId);
}

std::shared_ptr<ApplicationDisplayProtocol> PeluTerminalTransaction::applicationDisplayListener()
    const {
    // The returned reference keeps the listener alive even if another thread replaces it
    // meanwhile.
    return state_->displayListener();
}

std::shared_ptr<ExtraCardInformationProtocol>
PeluTerminalTransaction::extraCardInformationListener() const {
    return state_->cardListener();
}

std::shared_ptr<Connection> PeluTerminalTransaction::conn() const {
    return state_->conn();
}

}  // namespace morvane
