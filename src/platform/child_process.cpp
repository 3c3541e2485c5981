#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <optional>
#include <thread>

extern char** environ;

namespace orv::platform {

namespace {

// A started child: its pid, a pidfd that becomes readable when it ends, and the read ends of its outputs.
struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    int out = -1;
    int err = -1;
    std::string out_text;
    std::string err_text;
    std::optional<int> exit_code;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

void reap(Child& c) {
    int status = 0;
    while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {}
    c.exit_code = exit_code_of(status);
    close_fd(c.pidfd);
}

bool done(const Child& c) { return c.exit_code && c.out < 0 && c.err < 0; }

// Reads what is there on one output; end of file or an error closes it.
void drain(int& fd, std::string& into) {
    char buf[16384];
    auto n = ::read(fd, buf, sizeof buf);
    if (n > 0)
        into.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        close_fd(fd);
}

// Waits for output and for the end of the child, at most `timeout_ms` (-1: without limit). False when the
// limit passed first.
bool step(Child& c, int timeout_ms) {
    pollfd fds[3] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}, {c.exit_code ? -1 : c.pidfd, POLLIN, 0}};
    int r = ::poll(fds, 3, timeout_ms);
    if (r == 0) return false;
    if (r < 0) return errno == EINTR;
    if (fds[0].revents) drain(c.out, c.out_text);
    if (fds[1].revents) drain(c.err, c.err_text);
    if (fds[2].revents) reap(c);
    return true;
}

// The environment of this process with `extra` set on top (a name given there replaces the inherited one).
std::vector<std::string> merged_environment(const EnvOverrides& extra) {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : extra) replaced = replaced || k == name;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
    return out;
}

Result<Child> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const EnvOverrides* env = nullptr) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return fail(os_error_text(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    std::vector<std::string> argv_store{program.string()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    // With an environment of its own, the child also gets a process group of its own, so that its whole
    // tree can be ended at once.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    if (env != nullptr) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        env_store = merged_environment(*env);
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    int rc = ::posix_spawn(&c.pid, program.c_str(), &fa, &attr, argv.data(), env ? envp.data() : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    c.out = out[0];
    c.err = err[0];
    if (rc != 0) {
        close_fd(c.out);
        close_fd(c.err);
        return fail(os_error_text(rc));
    }
    c.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0));
    if (c.pidfd < 0) {
        // Without a pidfd the end of the outputs stands for the end of the program.
        while (c.out >= 0 || c.err >= 0) step(c, -1);
        reap(c);
    }
    return c;
}

// Reads the child's outputs until it has ended (true) or `limit` from now has passed (false).
bool ends_within(Child& c, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(c)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !step(c, static_cast<int>(left.count()))) return false;
    }
    return true;
}

}  // namespace

Result<ChildOutcome> run_with_limit(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
    auto started = start(program, args);
    if (!started) return fail(std::move(started.error()));
    Child c = std::move(*started);
    if (!ends_within(c, limit)) {
        // Left running: a thread of its own keeps reading its outputs (so it never blocks on a full pipe) and
        // reaps it when it ends.
        std::thread([c = std::move(c)]() mutable {
            while (!done(c)) step(c, -1);
        }).detach();
        return ChildOutcome{ChildStillRunning{}};
    }
    return ChildOutcome{ChildFinished{*c.exit_code, std::move(c.out_text), std::move(c.err_text)}};
}

Result<KilledOutcome> run_group_killed_at_limit(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, const EnvOverrides& env,
                                                std::chrono::milliseconds limit) {
    auto started = start(program, args, &env);
    if (!started) return fail(std::move(started.error()));
    Child c = std::move(*started);
    if (!ends_within(c, limit)) {
        ::kill(-c.pid, SIGKILL);
        if (!c.exit_code) reap(c);
        close_fd(c.out);
        close_fd(c.err);
        return KilledOutcome{ChildKilled{}};
    }
    // Whatever the program left behind in its group ends with it.
    ::kill(-c.pid, SIGKILL);
    return KilledOutcome{ChildFinished{*c.exit_code, std::move(c.out_text), std::move(c.err_text)}};
}

}  // namespace orv::platform
