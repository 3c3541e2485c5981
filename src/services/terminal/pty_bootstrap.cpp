#include "services/terminal/pty_bootstrap.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "filelog/log.hpp"
#include "platform/sigpipe.hpp"

extern char** environ;

namespace orv::pty {
namespace {

using Clock = std::chrono::steady_clock;

// The script is read whole from standard input and never placed on a command line.
constexpr const char* kShell = "/bin/sh";
constexpr const char* kReadAndRun = "eval \"$(cat)\"";

struct Pipe {
    platform::UniqueFd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error());
    return Pipe{platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

struct Spawned {
    pid_t pid = -1;
    platform::UniqueFd in, out, err;
};

Result<Spawned> spawn_script_shell() {
    auto in = make_pipe();
    auto out = make_pipe();
    auto err = make_pipe();
    if (!in || !out || !err) return fail(!in ? in.error() : !out ? out.error() : err.error());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in->read.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err->write.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Its own process group, so that a time-out ends everything the script started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>(kShell), const_cast<char*>("-c"), const_cast<char*>(kReadAndRun), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, kShell, &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(os_error_text(rc));
    return Spawned{pid, std::move(in->write), std::move(out->read), std::move(err->read)};
}

// Writes the whole script; a reader that has gone away ends the writing without a signal.
void write_script(platform::UniqueFd fd, std::string_view script) {
    platform::write_all_until_reader_leaves(fd.get(), script);
}

// How long the script's last output may take to reach the terminal once the script has ended. A child the
// script left running may hold its pipes open for longer; its output then follows whenever it comes.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);

// Counts the pipes still being drained, so that the script's output is shown before what comes after it.
struct Drains {
    std::mutex m;
    std::condition_variable cv;
    int open = 0;

    void wait_a_little() {
        std::unique_lock l(m);
        cv.wait_for(l, kDrainGrace, [&] { return open == 0; });
    }
};

void start_drain(const std::shared_ptr<SessionOutput>& out, platform::UniqueFd fd, std::shared_ptr<MirrorBudget> budget,
                 const std::shared_ptr<Drains>& drains) {
    auto mirror = std::make_shared<OutputMirror>(std::move(budget));
    {
        std::lock_guard l(drains->m);
        ++drains->open;
    }
    std::thread([out, fd = std::move(fd), mirror = std::move(mirror), drains]() mutable {
        pty_bootstrap_drain(out, std::move(fd), std::move(mirror));
        std::lock_guard l(drains->m);
        --drains->open;
        drains->cv.notify_all();
    }).detach();
}

}  // namespace

void pty_tmux_bootstrap(const std::shared_ptr<SessionOutput>& out, const std::string& script,
                        BootstrapTimings timings) {
    const auto& id = out->session_id();
    log::info("[PTY] [{}] local bootstrap start bytes:{}", id, script.size());
    pty_notice(*out, kBootstrapStartNotice);
    auto child = spawn_script_shell();
    if (!child) {
        log::warn("[PTY] [{}] local bootstrap spawn failed error:{}", id, child.error());
        pty_notice(*out, kBootstrapFailedNotice);
        return;
    }
    // Both pipes together are held to the mirror's limit.
    auto budget = std::make_shared<MirrorBudget>();
    auto drains = std::make_shared<Drains>();
    start_drain(out, std::move(child->out), budget, drains);
    start_drain(out, std::move(child->err), budget, drains);
    write_script(std::move(child->in), script);

    const auto deadline = Clock::now() + timings.deadline;
    for (;;) {
        int st = 0;
        auto r = ::waitpid(child->pid, &st, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            log::warn("[PTY] [{}] local bootstrap wait error error:{}", id, last_os_error());
            break;
        }
        if (r > 0) {
            drains->wait_a_little();
            if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
                log::info("[PTY] [{}] local bootstrap ok", id);
            } else {
                log::warn("[PTY] [{}] local bootstrap failed status:{}", id, platform::wait_status_text(st));
                pty_notice(*out, kBootstrapFailedNotice);
            }
            break;
        }
        if (Clock::now() >= deadline) {
            ::kill(-child->pid, SIGKILL);
            while (::waitpid(child->pid, &st, 0) < 0 && errno == EINTR) {}
            drains->wait_a_little();
            log::warn("[PTY] [{}] local bootstrap timed out", id);
            pty_notice(*out, kBootstrapTimedOutNotice);
            break;
        }
        std::this_thread::sleep_for(timings.poll);
    }
}

void pty_bootstrap_thread(BootstrapThreadArgs a) {
    if (a.script.find(kOpencodeConfigMarker) != std::string::npos) pty_notice(*a.out, kRefreshingNotice);
    PreparedBootstrap prepared{a.script, std::nullopt};
    if (a.preparer) {
        try {
            prepared = rt::block_on(
                a.preparer(BootstrapRequest{a.script, a.out->session_id(), a.record_id, a.record_host_id, true}));
        } catch (const std::exception& e) {
            log::warn("[PTY] [{}] bootstrap preparation failed error:{}", a.out->session_id(), e.what());
        }
    }
    if (prepared.notice) pty_notice(*a.out, *prepared.notice);
    pty_tmux_bootstrap(a.out, prepared.script, a.timings);
    if (!a.startup) return;
    {
        std::lock_guard l(a.writer->m);
        if (a.writer->writer) {
            [[maybe_unused]] auto w = a.writer->writer->write_all(std::string_view(&kClearLineKey, 1));
            [[maybe_unused]] auto f = a.writer->writer->flush();
        }
    }
    send_startup_once(a.writer, *a.startup, a.out->session_id());
}

}  // namespace orv::pty
