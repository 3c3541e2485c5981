#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ottun {
namespace {

struct Pipes {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    ~Pipes() {
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
};

void drain(int& fd, std::string& into) {
    if (fd < 0) return;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            ::close(fd);
            fd = -1;
        }
        return;
    }
}

void kill_and_reap(pid_t pid, ChildOutcome& outcome) {
    outcome.kill_result = ::kill(pid, SIGKILL) == 0 ? "Ok(())" : "Err(" + errno_text(errno) + ")";
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    outcome.wait_result = r == pid ? "Ok(())" : "Err(" + errno_text(errno) + ")";
    outcome.reap_failed = outcome.kill_result != "Ok(())" || outcome.wait_result != "Ok(())";
}

}  // namespace

Result<ChildOutcome> run_child(const std::string& program, const std::vector<std::string>& args,
                               const ChildLimits& limits) {
    Pipes pipes;
    if (::pipe2(pipes.out, O_CLOEXEC) != 0 || ::pipe2(pipes.err, O_CLOEXEC) != 0) return fail(errno_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes.out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes.err[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(errno_text(rc));
    ::close(pipes.out[1]);
    ::close(pipes.err[1]);
    pipes.out[1] = pipes.err[1] = -1;
    for (int fd : {pipes.out[0], pipes.err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    ChildOutcome outcome;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        drain(pipes.out[0], outcome.out);
        drain(pipes.err[0], outcome.err);
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno != EINTR) {
            outcome.kind = ChildOutcome::Kind::QueryFailed;
            outcome.failure = errno_text(errno);
            kill_and_reap(pid, outcome);
            return outcome;
        }
        if (r == pid) {
            // Whatever the child still had in its pipes (a grandchild may hold them open: stop at once then).
            drain(pipes.out[0], outcome.out);
            drain(pipes.err[0], outcome.err);
            outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return outcome;
        }
        if (limits.give_up && limits.give_up()) {
            outcome.kind = ChildOutcome::Kind::GivenUp;
            kill_and_reap(pid, outcome);
            return outcome;
        }
        if (std::chrono::steady_clock::now() - start >= limits.limit) {
            outcome.kind = ChildOutcome::Kind::TimedOut;
            kill_and_reap(pid, outcome);
            return outcome;
        }
        pollfd fds[2] = {{pipes.out[0], POLLIN, 0}, {pipes.err[0], POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(limits.poll.count()));
    }
}

}  // namespace ottun
