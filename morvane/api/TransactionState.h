#pragma once

#include <functional>
#include <memory>
#include <string>

#include "morvane/engine/TerminalMessageType.h"
#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/core/Mutex.h"

namespace morvane {

class ApplicationDisplayProtocol;
class Connection;
class ExtraCardInformationProtocol;
class TerminalProtocolChannel;

// What an operation object shares with the work it starts: the host's
// display and card-data listeners and the server session of the operation
// that started last, with the steps every operation has in common.
//
// The public operation classes hold it through a shared pointer, and the
// background set-up of an operation keeps it alive, so the host may release
// its object while an operation is being set up.
//
// Fields are read and replaced under a mutex that is never held while a
// listener, the pinpad or the network is called.
class TransactionState {
  public:
    using ProtocolChannelCallback = std::function<void(TerminalProtocolChannel&)>;

    TransactionState() = default;
    virtual ~TransactionState();
    TransactionState(const TransactionState&) = delete;
    TransactionState& operator=(const TransactionState&) = delete;

    std::shared_ptr<ApplicationDisplayProtocol> displayListener() const MORVANE_EXCLUDES(mutex_);
    void setDisplayListener(std::shared_ptr<ApplicationDisplayProtocol> listener)
        MORVANE_EXCLUDES(mutex_);
    std::shared_ptr<ExtraCardInformationProtocol> cardListener() const MORVANE_EXCLUDES(mutex_);
    void setCardListener(std::shared_ptr<ExtraCardInformationProtocol> listener)
        MORVANE_EXCLUDES(mutex_);

    std::shared_ptr<Connection> conn() const MORVANE_EXCLUDES(mutex_);
    // Replaces the session; the previous one is released (Connection::release)
    // outside the lock, as the last one is when this state goes.
    void setConn(std::shared_ptr<Connection> connection) MORVANE_EXCLUDES(mutex_);

    // The text to the display listener, when one is set.
    void showMessage(const std::string& text, TerminalMessageType code) const
        MORVANE_EXCLUDES(mutex_);

    // Records `message` as the session's opening message (a reconnect of
    // the session sends it again), logs `line` with its code and length, and
    // sends it over the session's link.
    void sendOpeningMessage(Connection& connection, const Bytes& message,
                            const std::string& line) const MORVANE_EXCLUDES(mutex_);

    void openTerminalConnection() const MORVANE_EXCLUDES(mutex_);
    void closeTerminalConnection() const MORVANE_EXCLUDES(mutex_);
    // Opens the pinpad session (OPN, then "Conectando..." on the pinpad) and
    // runs the callback; false when the callback did not run: the opening
    // got no answer (code 40, with an error line) or never completed.
    bool openTerminalProtocolChannel(const ProtocolChannelCallback& didOpenTerminalProtocol) const
        MORVANE_EXCLUDES(mutex_);

    // Card data typed by the cardholder, sent over the current session's
    // link. The values never reach a log line.
    void addCardLast4Digits(const std::string& value) const MORVANE_EXCLUDES(mutex_);
    void addCardExpirationDate(const std::string& value) const MORVANE_EXCLUDES(mutex_);
    void addCardCVC(const std::string& value) const MORVANE_EXCLUDES(mutex_);

  private:
    mutable platform::Mutex mutex_;
    std::shared_ptr<ApplicationDisplayProtocol> displayListener_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<ExtraCardInformationProtocol> cardListener_ MORVANE_GUARDED_BY(mutex_);
    std::shared_ptr<Connection> conn_ MORVANE_GUARDED_BY(mutex_);
};

}  // namespace morvane
