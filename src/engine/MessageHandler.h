#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane {

class ApplicationDisplayProtocol;
class Connection;
class ExtraCardInformationProtocol;
class TerminalPaymentProtocol;
class TerminalProtocolChannel;
class TransactionAsyncGateway;
class VoidTransactionProtocol;

// Interprets every message of one server session: card-data requests,
// display texts, results, the PIX payment code and the end of the session
// it handles itself; every other message is a pinpad command, relayed to the
// pinpad with the answer returned to the server. Runs on the main thread.
//
// Holds its session weakly (the session owns the handler).
class MessageHandler : public std::enable_shared_from_this<MessageHandler> {
  public:
    // The kit's error values for server texts that cannot be read.
    static const nlohmann::json MESSAGE_PROCESSING_ERROR;  // {"error": "Message processing error"}
    static const nlohmann::json COMMAND_PROCESSING_ERROR;  // {"error": "Command processing error"}

    // A card session on the given pinpad link; a PIX session on the shared one.
    static std::shared_ptr<MessageHandler> create(TerminalProtocolChannel* tpc,
                                                  std::shared_ptr<Connection> conn);
    static std::shared_ptr<MessageHandler> create(std::shared_ptr<Connection> conn);
    ~MessageHandler();

    void setTerminalPaymentListener(std::shared_ptr<TerminalPaymentProtocol> tpp);
    void setApplicationDisplayListener(std::shared_ptr<ApplicationDisplayProtocol> apdp);
    void setExtraCardInformationListener(std::shared_ptr<ExtraCardInformationProtocol> eci);
    void setVoidTransactionListener(std::shared_ptr<VoidTransactionProtocol> vtp);

    // One server message (main thread).
    void handleServerMessage(const std::string& message);
    // Stops the polling of a long-running pinpad command.
    void stopWaitingTimer();

    std::optional<nlohmann::json> getLastTransactionDetails() const;
    void setLastTransactionDetails(std::optional<nlohmann::json> details);

    // "CHR" while a card charge runs, "VOI" while a card void runs.
    void setOperationInProgress(std::optional<std::string> operation);
    std::optional<std::string> getOperationInProgress() const;

    bool getIsComandAsync() const;
    void setPixVoidCpfOrCnpj(const std::string& value);
    void setPixVoidLast6CharsTyped(const std::string& value);
    void setPixTransaction(bool value);
    bool getPixTransaction() const;

    // The process-wide confirmation counter: reverts and holds since the last
    // END of a card charge. Atomic.
    static void addToCounterAsync();
    static std::int64_t getCounterAsync();
    static void resetCounterAsync();

  private:
    MessageHandler(TerminalProtocolChannel* tpc, std::shared_ptr<Connection> conn);

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace morvane
