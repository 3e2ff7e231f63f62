// A Python simulator (sim/modbus_hand.py, sim/protobuf_hand.py) as a subprocess on a pty,
// driven through its line commands.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::testing {

// Owns the child process and the pipe ends leading to its stdin and stdout. Construction finishes
// only after the child has announced its port, so port() is set on every finished object. Each
// command is then paired with one answer line and nothing is locked, so calls from several threads
// would mix up answers.
class SimProcess {
public:
    // The Modbus RTU simulator serving `slaves`.
    explicit SimProcess(std::vector<int> slaves = {1}) : SimProcess("sim.modbus_hand", slave_args(slaves)) {}

    // The simulator module `module` (such as "sim.protobuf_hand") with `options`.
    SimProcess(const std::string& module, const std::vector<std::string>& options) {
        int to_child[2], from_child[2];
        // Close-on-exec matters for shutdown: a child that kept the write end of its own stdin
        // would never see end of file. The copies made by dup2 do not carry the flag and survive
        // the exec.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> args{QV_PYTHON, "-m", module};
        args.insert(args.end(), options.begin(), options.end());
        // The pointers refer into `args`, which must not change from here on. Both are built
        // before the fork because allocating in the child would not be async-signal-safe.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            // _exit skips the exit handlers and buffered output inherited from the parent. The
            // parent notices the failure as end of file in read_line.
            if (::chdir(QV_SOURCE_DIR) != 0) ::_exit(127);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
        const std::string first = read_line();
        const auto start = first.find("\"port\": \"");
        if (start == std::string::npos) throw std::runtime_error("simulator did not start: " + first);
        // 9 is the length of the search text. In {"port": "/dev/pts/3"} the match is at 1, the
        // name starts at 10 and the closing quote is at 20.
        const auto begin = start + 9;
        port_ = first.substr(begin, first.find('"', begin) - begin);
    }

    // A copy would close the same descriptors and wait for the same child a second time.
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    ~SimProcess() {
        // Closing stdin ends the simulator; it is killed if it does not go in time.
        ::close(in_);
        // 200 rounds of 10 ms give the child about two seconds; WNOHANG returns 0 while it is
        // still running.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                ::close(out_);
                return;
            }
            ::usleep(10000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }

    const std::string& port() const { return port_; }

    // Sends one command and gives its answer line.
    std::string command(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("simulator command write failed");
        std::string answer = read_line();
        if (answer.rfind("error", 0) == 0) throw std::runtime_error("simulator: " + answer);
        return answer;
    }

    // The request log as summaries "slave:function:address:count[:values]" (or "crc:<hex>").
    std::vector<std::string> requests() {
        // The first word of the answer is dropped, so an answer of one word gives an empty list.
        std::istringstream in(command("requests"));
        std::vector<std::string> out;
        std::string word;
        in >> word;
        while (in >> word) out.push_back(word);
        return out;
    }

private:
    static std::vector<std::string> slave_args(const std::vector<int>& slaves) {
        std::vector<std::string> out;
        for (int s : slaves) {
            out.push_back("--slave");
            out.push_back(std::to_string(s));
        }
        return out;
    }

    std::string read_line() {
        std::string line;
        // One limit of ten seconds for the whole line, not for each byte.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("simulator did not answer");
            pollfd p{out_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the remaining time decides
            // whether to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char c;
            // Reading single bytes never takes anything beyond the newline, so no leftover has to
            // be kept for the next call.
            const ssize_t n = ::read(out_, &c, 1);
            if (n <= 0) throw std::runtime_error("simulator exited");
            if (c == '\n') return line;
            line.push_back(c);
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string port_;
};

}  // namespace qv::testing
