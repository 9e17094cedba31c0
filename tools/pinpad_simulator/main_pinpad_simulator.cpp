// A simulated pinpad on a pseudo-terminal, for trying the kit by hand or
// from a demo host: it prints the terminal's path, answers every command
// ("OPN", "DSP", "CLO", ... get their code and "000000"; add answers with
// CODE=TEXT arguments) and runs until interrupted.
//
//     pinpad_simulator GIN="GIN000011ACME PINPAD"

#include <signal.h>

#include <cstdio>
#include <string>

#include "pinpad_simulator/PinpadSimulator.h"

int main(int argc, char** argv) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the simulator's thread starts, so that only sigwait
    // below receives them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto pinpad = morvane::tools::PinpadSimulator::onPseudoTerminal();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        if (eq != 3) {
            std::fprintf(stderr, "usage: %s [CODE=ANSWER]...\n", argv[0]);
            return 2;
        }
        pinpad->answer(arg.substr(0, 3), arg.substr(eq + 1));
    }
    std::printf("pinpad on %s\n", pinpad->devicePath().c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    const auto records = pinpad->records();
    std::printf("%zu commands, %d CAN, %d NAK\n", records.commands.size(), records.cancels,
                records.naks);
    return 0;
}
