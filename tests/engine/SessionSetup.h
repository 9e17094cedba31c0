#pragma once

// A server session set up as the payment classes set one up for an
// operation: shared by the engine tests and the dispatcher's fuzz target.

#include <memory>

#include "morvane/engine/ApplicationDisplayProtocol.h"
#include "morvane/engine/Connection.h"
#include "morvane/engine/ExtraCardInformationProtocol.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/engine/TerminalPaymentProtocol.h"
#include "morvane/engine/VoidTransactionProtocol.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace morvane::testing {

enum class Operation { CardCharge, CardVoid, PixCharge, PixReturn };

struct SessionListeners {
    std::shared_ptr<TerminalPaymentProtocol> payment;
    std::shared_ptr<ExtraCardInformationProtocol> cardInformation;
    std::shared_ptr<VoidTransactionProtocol> voids;
    std::shared_ptr<ApplicationDisplayProtocol> display;
};

// The session's connection (a card session on the shared pinpad link), with
// its message handler, the listeners and the operation's flags; not yet
// connected. Null when no handler was made.
inline std::shared_ptr<Connection> setUpSession(Operation operation,
                                                const SessionListeners& listeners) {
    const bool pix = operation == Operation::PixCharge || operation == Operation::PixReturn;
    auto conn =
        pix ? Connection::createPix(false) : Connection::create(&TerminalProtocolChannel::shared());
    if (pix) {
        conn->createMessageHandlerPix();
    } else {
        conn->createMessageHandler();
    }
    const auto handler = conn->getMessageHandler();
    if (!handler) {
        return nullptr;
    }
    // Each operation class hands its session one of the two outcome
    // listeners.
    const bool voids = operation == Operation::CardVoid || operation == Operation::PixReturn;
    if (voids) {
        handler->setVoidTransactionListener(listeners.voids);
    } else {
        handler->setTerminalPaymentListener(listeners.payment);
    }
    handler->setExtraCardInformationListener(listeners.cardInformation);
    // A charge's session carries the ids of its call, as the engine tests'
    // store holds them.
    if (operation == Operation::CardCharge || operation == Operation::PixCharge) {
        handler->setSaleIds("m1", "s1");
    }
    if (operation == Operation::CardCharge) {
        handler->setOperationInProgress("CHR");
    } else if (operation == Operation::CardVoid) {
        handler->setOperationInProgress("VOI");
        handler->setPixTransaction(false);
    } else if (operation == Operation::PixReturn) {
        handler->setPixTransaction(true);
    }
    conn->setApplicationDisplayListener(listeners.display);
    return conn;
}

}  // namespace morvane::testing
