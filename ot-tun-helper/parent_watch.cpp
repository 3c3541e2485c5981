#include "parent_watch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "log.hpp"
#include "result.hpp"

namespace ottun {

namespace asio = boost::asio;

bool stop_file_present(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool process_alive(std::uint32_t pid) {
    if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
        if (pid != 0 && errno == EPERM) return true;
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

namespace {

asio::awaitable<void> shutdown_watchdog(StopToken token, WatchTimings timings) {
    co_await wait_stopped(token);
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, timings.graceful_limit);
    co_await timer.async_wait(asio::use_awaitable);
    OTTUN_LOG(Error, log::kMain, "[ot-tun-helper] graceful shutdown incomplete after {}s — hard exit",
              timings.graceful_limit.count() / 1000);
    timer.expires_after(timings.last_words);
    co_await timer.async_wait(asio::use_awaitable);
    std::_Exit(kForcedExitCode);
}

asio::awaitable<void> ctrl_c_watcher(StopToken token) {
    auto executor = co_await asio::this_coro::executor;
    asio::signal_set signals(executor, SIGINT, SIGTERM, SIGHUP);
    boost::system::error_code ec;
    co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    OTTUN_LOG(Info, log::kMain, "[ot-tun-helper] signal received — shutting down");
    token.cancel();
}

asio::awaitable<void> stop_file_watcher(StopToken token, std::string path, WatchTimings timings) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    while (stop_file_present(path)) {
        timer.expires_after(timings.stop_file_poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
    OTTUN_LOG(Info, log::kMain, "[ot-tun-helper] stop-file removed — shutting down");
    token.cancel();
}

void spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    asio::co_spawn(executor, std::move(task), asio::detached);
}

}  // namespace

void parent_watch_poll(std::uint32_t pid, const StopToken& token, std::chrono::milliseconds poll_period) {
    std::thread([pid, token, poll_period] {
        do {
            std::this_thread::sleep_for(poll_period);
        } while (process_alive(pid));
        OTTUN_LOG(Info, log::kParentWatch, "[ot-tun-helper] parent {} gone (poll) — shutting down", pid);
        token.cancel();
    }).detach();
}

bool parent_watch_wait(std::uint32_t pid, const StopToken& token, std::chrono::milliseconds poll_period) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return false;
    std::thread([fd, pid, token, poll_period] {
        pollfd p{fd, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, -1);
        } while (rc < 0 && errno == EINTR);
        int err = errno;
        ::close(fd);
        if (rc == 1 && (p.revents & POLLIN)) {
            OTTUN_LOG(Info, log::kParentWatch, "[ot-tun-helper] parent {} exited (handle wait) — shutting down", pid);
            token.cancel();
            return;
        }
        OTTUN_LOG(Error, log::kParentWatch, "[ot-tun-helper] handle parent watch failed err:{} — degrading to polling",
                  errno_text(err));
        parent_watch_poll(pid, token, poll_period);
    }).detach();
    return true;
}

void spawn_watchers(const asio::any_io_executor& executor, const StopToken& token, std::uint32_t parent_pid,
                    std::optional<std::string> stop_file, const WatchTimings& timings) {
    spawn_task(executor, shutdown_watchdog(token, timings));
    spawn_task(executor, ctrl_c_watcher(token));
    if (stop_file) spawn_task(executor, stop_file_watcher(token, *stop_file, timings));
    if (parent_pid != 0 && !parent_watch_wait(parent_pid, token, timings.parent_poll)) {
        OTTUN_LOG(Warn, log::kMain,
                  "[ot-tun-helper] event-driven parent watch unavailable pid:{} — falling back to polling", parent_pid);
        parent_watch_poll(parent_pid, token, timings.parent_poll);
    }
}

}  // namespace ottun
