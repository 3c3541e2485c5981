/*
 * Ends tmux sessions here or on a remote host, and runs the local tmux program with its output
 * captured. tmux_kill_remote_session checks the name before anything else, because the remote
 * command line takes it unescaped, then follows one road; a road that fails is not followed by the
 * next. The local road runs the blocking kill off the coroutine's thread. The two remote roads
 * send the same command line, and the dialling one drops its connection afterwards.
 */
#include "services/sessions/ssh_tmux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "filelog/log.hpp"
#include "services/sessions/session_manager.hpp"
#include "services/terminal/pty_service.hpp"

extern char** environ;

namespace orv {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::commands::ssh";

// The error_code overloads keep an unreadable path from throwing; exists then gives false and the
// path is passed over.
bool is_program_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) && !std::filesystem::is_directory(p, ec);
}

std::string dial_session_id() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return fmt::format("tmuxkill-{}", ns.count() > 0 ? ns.count() : 0);
}

rt::Task<Result<std::uint32_t>> kill_locally(std::string name) {
    auto tmux = find_local_tmux();
    if (!tmux) {
        log::at(log::Level::Info, kTarget, "[SSH] tmux_kill local skipped name:{} no_tmux", name);
        co_return fail("tmux not found locally");
    }
    // The job blocks in poll and waitpid, so it goes to spawn_blocking, and it holds its own
    // copies of path and name because it runs on another thread.
    auto job = [path = *tmux, name] { return kill_local_tmux(path, name); };
    Result<std::int32_t> code = fail("");
    try {
        code = co_await rt::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return fail(fmt::format("spawn_blocking join error: {}", e.what()));
    }
    // An error means tmux could not be run at all; a non-zero exit, as for a session that does not
    // exist, goes on as a result.
    if (!code) co_return fail(code.error());
    log::at(log::Level::Info, kTarget, "[SSH] tmux_kill local name:{} exit:{}", name, *code);
    // The code is 0 to 255 here, an exit status or the 0 given for a signal, so the cast keeps its
    // value.
    co_return static_cast<std::uint32_t>(*code);
}

rt::Task<Result<std::uint32_t>> kill_by_dial(std::shared_ptr<SshService> ssh, TmuxKillRequest req, std::string line,
                                             TmuxKillTimings timings) {
    if (!req.can_dial()) co_return fail("no live session and no host params");
    auto id = dial_session_id();
    auto params = req.connect_params();
    log::at(log::Level::Info, kTarget, "[SSH] tmux_kill dial host:{}:{} name:{} via:{}", params.host, params.port,
            req.tmux_name, req.socks5_proxy.value_or("direct"));
    auto run = exec_oneshot_staging(ssh, id, std::move(params), std::move(line), timings.exec);
    // Bounds the dial and the command together, on top of the limits in timings.exec. An empty
    // `timed` means the limit passed; otherwise it holds the command's own result or error.
    auto timed = co_await rt::with_timeout(timings.dial_limit, std::move(run));
    Result<std::uint32_t> outcome = timed ? std::move(*timed) : fail("tmux kill dial timed out");
    // An abandoned dial may have left its connection staged.
    co_await ssh_client_disconnect(ssh, id);
    if (!outcome) {
        log::at(log::Level::Info, kTarget, "[SSH] tmux_kill dial name:{} error:{}", req.tmux_name, outcome.error());
        co_return outcome;
    }
    log::at(log::Level::Info, kTarget, "[SSH] tmux_kill dial name:{} exit:{}", req.tmux_name, *outcome);
    co_return outcome;
}

}  // namespace

// Compares explicit ranges, so the locale plays no part and each byte of a non-ASCII letter fails.
// "build_2" passes; "a b" and "a:1" do not.
bool is_safe_tmux_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The name must have passed is_safe_tmux_name, since a quote in it would end the quoting. The
// single quotes leave $PATH and $HOME to the inner sh, whatever the login shell is. The extra
// directories come last, so a tmux already on the PATH wins.
std::string tmux_kill_command_line(std::string_view name) {
    return fmt::format(
        "sh -c 'PATH=\"$PATH:/usr/local/bin:/opt/homebrew/bin:/opt/local/bin:/usr/sbin:/sbin:$HOME/.local/bin\"; "
        "export PATH; tmux kill-session -t \"{}\"'",
        name);
}

std::optional<std::filesystem::path> find_local_tmux() {
    if (auto found = pty_service::find_in_path("tmux")) return found;
    std::vector<std::filesystem::path> candidates{"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux",
                                                  "/opt/local/bin/tmux"};
    // Without HOME the per-user candidate is left out; the list is searched in order and the first
    // hit wins.
    if (const char* home = std::getenv("HOME")) candidates.push_back(std::filesystem::path(home) / ".local/bin/tmux");
    for (const auto& c : candidates)
        if (is_program_file(c)) return c;
    return std::nullopt;
}

Result<std::int32_t> kill_local_tmux(const std::filesystem::path& tmux, const std::string& name) {
    auto run = run_local_tmux(tmux, {"kill-session", "-t", name});
    if (!run) return fail(std::move(run.error()));
    // Ended by a signal: no exit code to report.
    return run->signalled ? 0 : run->exit_code;
}

// Beyond the characters of a session name this admits those of socket paths and targets, such as
// "/tmp/tmux-1000/default", "main:2.1" or "@3".
bool is_safe_tmux_value(std::string_view value) {
    if (value.empty() || value.size() > 512) return false;
    for (char c : value) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '/' || c == ':' || c == '@' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string tmux_select_window_command_line(std::string_view socket, std::string_view target) {
    return fmt::format("tmux -S '{}' select-window -t '{}'", socket, target);
}

namespace {

// Reads both pipes until each has closed.
void drain_outputs(int out_fd, int err_fd, TmuxRun& run) {
    // Both pipes are watched together: reading one to its end first could leave tmux blocked on
    // the other once that is full.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    char buf[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN, because a hang-up may come alone; read then
            // returns 0 and the pipe is closed.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            auto n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so -1 marks this pipe as finished and lets the
                // outer loop end.
                fds[i].fd = -1;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
}

}  // namespace

Result<TmuxRun> run_local_tmux(const std::filesystem::path& tmux, const std::vector<std::string>& args) {
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps children started by other threads from inheriting the write ends, which
    // would hold back the end of output. The dup2 copies made for tmux do not carry the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(fmt::format("failed to spawn tmux: {}", last_os_error()));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        // Taken before the closes, which may overwrite errno.
        auto text = last_os_error();
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return fail(fmt::format("failed to spawn tmux: {}", text));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::string program = tmux.string();
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv only points into `all`, so `all` must be complete before this loop and outlive the
    // spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    // The parent's write ends are closed right after this; while they were open, drain_outputs
    // would never see the end of either pipe.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return fail(fmt::format("failed to spawn tmux: {}", os_error_text(rc)));
    }
    TmuxRun run;
    // Must come before waitpid: a tmux blocked on a full pipe would never exit.
    drain_outputs(out_pipe[0], err_pipe[0], run);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(fmt::format("failed to spawn tmux: {}", last_os_error()));
    }
    run.signalled = !WIFEXITED(status);
    // waitpid without options reports only ended children, so one that did not exit was ended by a
    // signal: signal 9 gives 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

rt::Task<Result<std::uint32_t>> tmux_kill_remote_session(std::shared_ptr<SshService> ssh, TmuxKillRequest req,
                                                         TmuxKillTimings timings) {
    if (!is_safe_tmux_name(req.tmux_name)) {
        log::at(log::Level::Warn, kTarget, "[SSH] tmux_kill rejected unsafe name:{}", req.tmux_name);
        co_return fail("invalid tmux session name");
    }
    // Only an explicit true selects the local road; false and unset go on to the remote ones.
    if (req.local_kill.value_or(false)) {
        auto local = co_await kill_locally(req.tmux_name);
        co_return local;
    }
    auto line = tmux_kill_command_line(req.tmux_name);
    if (req.live_session_id) {
        auto code = co_await exec_oneshot(ssh, *req.live_session_id, std::move(line), timings.exec);
        if (!code) co_return code;
        log::at(log::Level::Info, kTarget, "[SSH] tmux_kill live session:{} name:{} exit:{}",
                short_session_id(*req.live_session_id), req.tmux_name, *code);
        co_return code;
    }
    auto dialled = co_await kill_by_dial(ssh, std::move(req), std::move(line), timings);
    co_return dialled;
}

}  // namespace orv
