// A child process the test talks to line by line: the stand-in service (its ready line) and the headless
// harness (JSON requests in, answers and events out).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"

// Starts a program with its standard input and output on pipes and lets the test exchange lines
// with it. Written lines go straight to the child, while its output gathers in a buffer from which
// whole lines are handed out. The destructor closes the input, then ends the child and reaps it if
// that has not happened yet. Nothing here locks, so one thread should use an object at a time.
extern char** environ;

namespace orv::testing {

class LiveProcess {
public:
    // The program must be given as a path, as execve does not search PATH. A failed exec is not
    // reported here: the child exits with 127, which wait_exit() returns.
    LiveProcess(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            // Inherited variables that env names are left out, so none is defined twice. {"HOME",
            // "/tmp/x"} replaces HOME, and a name without a value is simply gone from the child.
            if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
        }
        for (const auto& [k, v] : env)
            if (v) envs.push_back(k + "=" + *v);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            // execve wants non-const pointers but does not write through them; the strings they
            // point to live until the exec.
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : envs) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~LiveProcess() {
        close_input();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGTERM);
            // Five seconds to act on SIGTERM, after which SIGKILL and a blocking wait make sure no
            // zombie stays behind.
            wait_exit(std::chrono::seconds(5));
            if (!exited_) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (out_ >= 0) ::close(out_);
    }
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;

    void write_line(const std::string& line) {
        std::string data = line + "\n";
        std::size_t done = 0;
        while (done < data.size()) {
            // A pipe may take only part of the data, so the rest is sent in further rounds.
            auto n = ::write(in_, data.data() + done, data.size() - done);
            if (n <= 0) throw std::runtime_error("write to child failed");
            done += static_cast<std::size_t>(n);
        }
    }
    pid_t pid() const { return pid_; }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        // The -1 makes a second call harmless, and the destructor makes one.
        in_ = -1;
    }

    // The next output line, or none at the time limit or end of output.
    std::optional<std::string> read_line(std::chrono::milliseconds limit) {
        // One deadline for the whole call, so output that trickles in without a newline cannot
        // extend it.
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is searched before the clock is checked, so a line that has already
            // arrived is returned even with a limit of zero. After a read of "a\nb\nc", two calls
            // give "a" and "b", and "c" waits for its newline.
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                auto line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // On a timeout or an interrupted poll the loop goes round and works out the time left
            // again.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(out_);
                // Marks the end of output: later calls still hand out buffered lines, and the
                // destructor does not close the descriptor twice.
                out_ = -1;
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Waits for the child's exit; its status, or none at the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Tells the destructor that the pid is reaped and must not be signalled, since the
                // system may give it to another process.
                exited_ = true;
                // A child ended by a signal has no exit status and gives -1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string buffer_;
};

}  // namespace orv::testing
