/*
 * Runs a program by fork and exec and sees to it that it is ended and reaped. The constructor
 * prepares strings, pointer arrays and the log descriptor in the parent, so that the child only
 * rearranges descriptors and executes. running() and kill() share pid_ and reaped_: whichever
 * collects the exit status sets reaped_, and from then on the pid is neither signalled nor waited
 * for, as the system may give it to another process.
 */
#include "bluez_mock/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace morvane::tools {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) {
        throw std::runtime_error("ChildProcess: no program");
    }
    // Everything the child needs is made before fork: after it, in a
    // threaded process, only async-signal-safe calls are allowed.
    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        // The name keeps its '=' so that only whole names match: "PATH=" does not match "PATH2=x".
        const auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& extra : options.environment) {
            replaced = replaced || extra.compare(0, name.size(), name) == 0;
        }
        if (!replaced) {
            environment.push_back(entry);
        }
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    const std::string log = options.logPath.empty() ? "/dev/null" : options.logPath;
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) {
        throw std::runtime_error("ChildProcess: cannot open " + log + ": " + std::strerror(errno));
    }
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(logFd);
        throw std::runtime_error(std::string("ChildProcess: fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect can no longer trigger the death signal; the
        // changed parent pid shows this, and the child leaves by itself.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        // dup2 makes a copy without close-on-exec, but from 3 to 3 it changes nothing, so there
        // the flag is cleared by hand.
        if (options.passDescriptor == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else if (options.passDescriptor >= 0) {
            ::dup2(options.passDescriptor, 3);
        }
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(logFd);
}

ChildProcess::~ChildProcess() {
    kill();
}

bool ChildProcess::running() {
    if (reaped_) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

void ChildProcess::kill() {
    if (reaped_ || pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A signal handler can interrupt the wait; without the repeat the child could be left a
    // zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

}  // namespace morvane::tools
