/*
 * Spawns a program with three pipes and serves them from a single poll loop until both outputs end
 * or the time is up, then reaps the process and turns its wait status into the result. Input and
 * output are handled in the same loop because a program may fill its output pipe before it has
 * read its input. The other functions give tests a shell command that hangs and a line splitter.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace orv::testing {
namespace {

std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        // Split at the first '=', so "A=b=c" gives A the value "b=c".
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
        if (v)
            vars[k] = *v;
        else
            vars.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

// The pointers lead into `strings`, which has to stay alive and unchanged while they are used; the
// closing null ends the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ProcessResult run_process(const std::string& program, const ProcessOptions& opts) {
    // A program that ends before it has read all of its input must not take the test down with SIGPIPE: the
    // write fails instead, and the result tells how the program ended.
    static const bool pipe_signal_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipe_signal_ignored;
    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from inheriting the parent's ends; holding in[1] itself, it
    // would not see its input end. The copies that dup2 makes on 0, 1 and 2 stay open.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
    auto env_s = build_env(opts.env);
    auto argv = pointers(argv_s);
    auto envp = pointers(env_s);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

    ProcessResult result;
    std::size_t written = 0;
    int in_fd = in[1];
    // Closing at once gives the program an immediate end of input.
    if (opts.input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write of a long input could stall here while the program waits for its output
        // to be read.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    int open_outputs = 2;
    while (open_outputs > 0) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // An interrupted poll goes round again with the time left worked out anew. A closed output
        // has descriptor -1, which poll skips.
        if (::poll(fds, in_fd >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            else {
                ::close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_outputs;
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(in_fd, opts.input.data() + written, opts.input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A partial write stays in the loop: if 65536 of 100000 bytes fit, the next writes
            // offer the other 34464. An error, such as the program having closed its input, ends
            // the writing without failing the run.
            if (n < 0 || written == opts.input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    if (out[0] >= 0) ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // After a timeout exit_code stays -1, even if the program exited just before the kill.
    if (WIFEXITED(status) && !result.timed_out) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.input_taken = written;
    return result;
}

std::string hang_while_test_runs() { return "exec tail -s 0.1 --pid=" + std::to_string(::getpid()) + " -f /dev/null"; }

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final line end adds no empty line, but one in the middle does: "a\n\nb\n" gives "a", ""
    // and "b", and an empty text gives no lines.
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace orv::testing
