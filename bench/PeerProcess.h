#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

namespace morvane::bench {

// A program of tools/ (built next to the benchmark) run as the far side of a
// benchmark, in a process of its own, so that the CPU time and the system
// calls the benchmark measures are the kit's. The benchmark talks to it in
// lines: it writes cues to the program's standard input and reads the
// program's standard output.
//
// Under strace, `-f -b execve` follows the benchmark's threads but leaves
// the peer untraced.
class PeerProcess {
  public:
    explicit PeerProcess(const std::string& name) {
        // A peer that died must not kill the benchmark with its pipe.
        ::signal(SIGPIPE, SIG_IGN);
        int toPeer[2];
        int fromPeer[2];
        if (::pipe2(toPeer, O_CLOEXEC) != 0) {
            return;
        }
        if (::pipe2(fromPeer, O_CLOEXEC) != 0) {
            ::close(toPeer[0]);
            ::close(toPeer[1]);
            return;
        }
        const std::string program =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toPeer[0], STDIN_FILENO);
            ::dup2(fromPeer[1], STDOUT_FILENO);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toPeer[0]);
        ::close(fromPeer[1]);
        input_ = toPeer[1];
        output_ = fromPeer[0];
    }

    ~PeerProcess() {
        if (input_ >= 0) {
            ::close(input_);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return pid_ > 0 && input_ >= 0 && output_ >= 0; }

    // The value of the next line when it reads "<name> <value>"; empty when
    // it reads otherwise or the output has ended.
    std::string field(const std::string& name) {
        const std::string text = line();
        const std::string prefix = name + " ";
        return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : std::string();
    }

    // The next line of the peer's output, without its line end; empty once
    // the output has ended.
    std::string line() {
        for (;;) {
            if (auto complete = takeLine()) {
                return *complete;
            }
            if (!fill(true)) {
                return {};
            }
        }
    }

    // A line, if one is complete after reading what waits now; never blocks.
    std::optional<std::string> pollLine() {
        if (auto complete = takeLine()) {
            return complete;
        }
        fill(false);
        return takeLine();
    }

    // Writes `text` and a line feed to the peer's standard input.
    bool send(const std::string& text) {
        const std::string data = text + "\n";
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(input_, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Readable when the peer has written something.
    int outputDescriptor() const { return output_; }

  private:
    std::optional<std::string> takeLine() {
        const auto end = buffer_.find('\n');
        if (end == std::string::npos) {
            return std::nullopt;
        }
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        return text;
    }

    // Appends what the peer has written; waits for it when `block`. False at
    // the end of the output (or on an error).
    bool fill(bool block) {
        if (output_ < 0) {
            return false;
        }
        if (!block) {
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) {
                return true;
            }
        }
        char chunk[512];
        for (;;) {
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

}  // namespace morvane::bench
