#pragma once

// The store_writer tool (built beside the test programs), which the crash
// tests of the key-value store and of the confirmation outbox start and
// kill.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace morvane::testing {

// Where the tool is: beside this test program.
inline std::string storeWriterProgram() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "store_writer")
        .string();
}

// Starts `program` with `arguments` in a child process whose standard
// output is a new pipe: `pid` is the child's, `output` the pipe's end to
// read, which the caller closes.
inline void startWithOutputPipe(const std::string& program,
                                const std::vector<std::string>& arguments, pid_t& pid,
                                int& output) {
    // The child only execs: its argument list is made before the fork.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    pid = ::fork();
    if (pid == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    output = ends[0];
    ASSERT_GT(pid, 0);
}

}  // namespace morvane::testing
