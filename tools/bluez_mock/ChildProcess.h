#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace morvane::tools {

// A program that a test runs beside it (a private D-Bus daemon, a mocked
// service). It dies with the test process, also when that one crashes, and
// is killed and reaped by the destructor at the latest.
class ChildProcess {
  public:
    struct Options {
        // NAME=value entries added to (or replacing in) this process's
        // environment.
        std::vector<std::string> environment;
        // Standard output and error are appended to this file ("": /dev/null).
        std::string logPath;
        // A descriptor of this process that the child gets as its
        // descriptor 3 (-1: none).
        int passDescriptor = -1;
    };

    // Starts `argv` (argv[0] is looked up in PATH). Throws
    // std::runtime_error when it cannot.
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Whether it still runs (it is reaped when it has ended).
    bool running();
    // Kills it and waits for it. Idempotent.
    void kill();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace morvane::tools
