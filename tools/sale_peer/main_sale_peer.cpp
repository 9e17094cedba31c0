// The far side of simulated card sales, in a process of its own so that a
// benchmark can measure the kit's CPU time apart from the pinpad's and the
// server's: the pinpad simulator on a pseudo-terminal and the local TLS test
// server playing the Tavo server and the confirm/revert service.
//
// It prints three lines and then plays one approved sale after another
// until its standard input is closed:
//   pty <pseudo-terminal path>
//   host <127.0.0.1:port>
//   ca <CA file>
// After each sale it prints "done" or "failed <what it waited for>". Its
// caller may also end it with SIGTERM.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "demo_host/SalePinpadScript.h"
#include "demo_host/SaleServerScript.h"
#include "pinpad_simulator/PinpadSimulator.h"
#include "test_server/TestServer.h"

namespace {

// True once standard input has reached its end (the caller is gone).
bool inputClosed() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    char c;
    return ::read(STDIN_FILENO, &c, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace morvane::tools;
    using namespace std::chrono_literals;

    std::uint64_t cents = 1000;
    if (argc > 1) {
        cents = std::strtoull(argv[1], nullptr, 10);
    }
    auto pinpad = PinpadSimulator::onPseudoTerminal();
    SalePinpadScript::install(*pinpad, SaleScenario::Approved);
    TestServer server;
    std::cout << "pty " << pinpad->devicePath() << "\nhost " << server.hostAndPort() << "\nca "
              << server.caFile() << std::endl;

    while (!inputClosed()) {
        SaleServerScript::Settings settings;
        settings.scenario = SaleScenario::Approved;
        settings.cents = cents;
        SaleServerScript script(server, settings);
        script.waitUntilDone(60s);
        if (script.failure().empty()) {
            std::cout << "done" << std::endl;
        } else if (script.failure() != "a connection from the kit") {
            std::cout << "failed " << script.failure() << std::endl;
        }
    }
    return EXIT_SUCCESS;
}
