// The far side of the relay benchmark, in a process of its own so that the
// benchmark's CPU time and system calls are the kit's: the pinpad simulator
// on a pseudo-terminal (answering RelayExchange::command) and the local TLS
// test server.
//
// It prints three lines:
//   pty <pseudo-terminal path>
//   host <127.0.0.1:port>
//   ca <CA file>
// and then takes one cue per line on its standard input until it ends:
//   kit    sends the command to the kit's session (the connection whose path
//          is not RelayExchange::echoPath) and waits for the kit's reply;
//   echo   sends the same message to the plain client on the echo path and
//          waits for it to come back.
// Both cues take the same steps on this side, so that the benchmark can set
// one against the other. Each is answered with the cue once the reply is in,
// or with "failed <what>".
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "pinpad_simulator/PinpadSimulator.h"
#include "relay_peer/RelayExchange.h"
#include "test_server/TestServer.h"

int main() {
    using namespace morvane;
    using namespace morvane::tools;
    using namespace std::chrono_literals;

    auto pinpad = PinpadSimulator::onPseudoTerminal();
    pinpad->answer(std::string(RelayExchange::command).substr(0, 3), RelayExchange::answer);
    TestServer server;
    std::cout << "pty " << pinpad->devicePath() << "\nhost " << server.hostAndPort() << "\nca "
              << server.caFile() << std::endl;

    struct Role {
        std::shared_ptr<TestServer::Connection> connection;
        std::size_t replies = 0;
    };
    Role kit;
    Role echo;
    // The connection of a role, taking the server's connections in order
    // until one of that role has come.
    auto connectionOf = [&](Role& role) {
        while (!role.connection) {
            auto next = server.nextConnection(10s);
            if (!next) {
                break;
            }
            (next->path() == RelayExchange::echoPath ? echo : kit).connection = std::move(next);
        }
        return role.connection;
    };

    const Bytes message = toBytes(RelayExchange::command);
    std::string cue;
    while (std::getline(std::cin, cue)) {
        if (cue != RelayExchange::kitCue && cue != RelayExchange::echoCue) {
            std::cout << "failed unknown cue " << cue << std::endl;
            continue;
        }
        Role& role = cue == RelayExchange::kitCue ? kit : echo;
        const auto connection = connectionOf(role);
        if (!connection) {
            std::cout << "failed no " << cue << " connection" << std::endl;
            continue;
        }
        connection->sendBinary(message);
        if (!connection->waitForMessages(++role.replies, 10s)) {
            std::cout << "failed no reply from " << cue << std::endl;
            continue;
        }
        std::cout << cue << std::endl;
    }
    return EXIT_SUCCESS;
}
