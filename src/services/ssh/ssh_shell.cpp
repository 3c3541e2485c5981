/*
 * Takes a staged connection out of the registry, opens a session channel on it and requests a PTY,
 * the environment and the shell, in that order. The PTY size comes from the front end if it
 * reports one in time, otherwise from the caller's arguments. Once the shell has started, the
 * connection moves into a new slot shared by the live table and a detached session actor, which
 * takes over the channel. Failures before that point return as error text, and no live entry is
 * made.
 */
#include "services/ssh/ssh_shell.hpp"

#include <fmt/format.h>

#include "filelog/log.hpp"

namespace orv {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::ssh_service_v2";

// Sent in this order after the PTY request; the terminal type travels in the PTY request itself.
const std::pair<const char*, const char*> kShellEnv[] = {
    {"COLORTERM", "truecolor"},
    {"TERM_PROGRAM", "OrvTerminal"},
    {"TERM_PROGRAM_VERSION", ORV_VERSION},
};

// The connection out of the staged slot; the slot is left empty.
rt::Task<Result<std::shared_ptr<SshConnection>>> take_connection(ConnectionHandle handle, std::string session_id) {
    auto guard = co_await handle->mutex.lock();
    // Copies of a staged entry share one slot, so the exchange happens under its mutex: the first
    // taker gets the connection and a later one finds null and fails.
    auto connection = std::exchange(handle->connection, nullptr);
    if (!connection) co_return fail(fmt::format("libssh handle already consumed for session: {}", session_id));
    co_return connection;
}

// The PTY, the environment and the shell on a new channel.
rt::Task<Status> start_shell(std::shared_ptr<SshChannel> channel, ChosenSize size) {
    // Named arguments: g++ 12 may destroy a converted temporary of an awaited call twice.
    std::string term = "xterm-256color";
    // The PTY and the variables are requested before the shell because an SSH server applies them
    // to the process it is about to start.
    auto pty = co_await channel->request_pty(std::move(term), size.cols, size.rows);
    if (!pty) co_return fail(fmt::format("PTY request failed: {}", pty.error()));
    for (const auto& [name, value] : kShellEnv) {
        std::string n = name;
        std::string v = value;
        auto set = co_await channel->request_env(std::move(n), std::move(v));
        (void)set;  // a server that refuses a variable still gets the shell
    }
    auto shell = co_await channel->request_shell();
    if (!shell) co_return fail(fmt::format("Shell request failed: {}", shell.error()));
    co_return Status{};
}

}  // namespace

rt::Task<ChosenSize> choose_terminal_size(std::shared_ptr<SshService> ssh, std::string session_id, std::uint16_t cols,
                                          std::uint16_t rows, std::chrono::milliseconds wait) {
    // This is a copy of the entry, made when missing, so there is a notifier to wait on even if
    // nothing has been reported yet. A size that is already known skips the wait.
    auto entry = ssh->initial_size_entry(session_id);
    if (entry.size) co_return ChosenSize{entry.size->first, entry.size->second, "renderer"};
    auto notify = entry.notify;
    auto woken = co_await rt::with_timeout(wait, notify->wait());
    // The outer value says whether the wait finished in time, the inner one what the wait
    // returned. The size is then read again, because the copy above predates the wake-up; a
    // wake-up without a size still ends in the fallback.
    if (woken && *woken) {
        auto size = ssh->initial_size(session_id);
        if (size) co_return ChosenSize{size->first, size->second, "renderer"};
    }
    co_return ChosenSize{cols, rows, "fallback"};
}

rt::Task<Status> ssh_v2_open_shell(std::shared_ptr<SshService> ssh, std::string session_id, std::uint16_t cols,
                                   std::uint16_t rows, pty::TerminalContext terminal,
                                   std::shared_ptr<ShellEndChannel> end_sender, std::function<void()> ready_callback,
                                   ShellOpenTimings timings) {
    log::at(log::Level::Info, kTarget, "[SSH] [{}] open_shell cols:{} rows:{}", session_id, cols, rows);
    // Taking removes the staged entry, so a second call for the same id fails here, and a failure
    // further down needs a newly staged connection before a retry.
    auto staged = ssh->take_staged(session_id);
    if (!staged) co_return fail(fmt::format("Session not found (not connected or already has shell): {}", session_id));
    auto connection = co_await take_connection(staged->handle, session_id);
    if (!connection) co_return fail(connection.error());
    auto opened = co_await (*connection)->open_session();
    if (!opened) co_return fail(fmt::format("Failed to open channel: {}", opened.error()));
    auto channel = *opened;
    // The size must be settled before the PTY request that carries it; with the default timings
    // this holds the opening up for at most about 300 ms.
    auto size = co_await choose_terminal_size(ssh, session_id, cols, rows, timings.initial_size_wait);
    log::at(log::Level::Info, kTarget, "[SSH] [{}] request_pty cols:{} rows:{} source:{}", session_id, size.cols,
            size.rows, size.source);
    auto started = co_await start_shell(channel, size);
    if (!started) co_return started;
    log::at(log::Level::Debug, kTarget, "[SSH] [{}] PTY shell opened", session_id);

    // Each opening makes its own slot, which gives the live entry a distinct identity:
    // `remove_live_if` compares handles, so an old actor cannot match a newer session with the
    // same id.
    auto handle = std::make_shared<ConnectionSlot>();
    handle->connection = std::move(*connection);
    auto ex = co_await rt::asio::this_coro::executor;
    auto [receiver, sender] = make_session_commands(ex);
    // The token and the doorbell are taken while `sender` is still whole; it is moved into the
    // live entry below.
    auto interrupt = sender.interrupt_token();
    auto doorbell = sender.doorbell();
    // From here on nothing suspends: a live entry always has its actor.
    ssh->insert_live(session_id, LiveSession{std::move(staged->params), std::move(sender), handle});
    // This has to read `terminal.flow` before `terminal` is moved into the parts.
    auto gate = flow_register(terminal.flow, session_id);
    SessionActorParts parts{session_id,          std::move(terminal),   std::move(gate),           std::move(receiver),
                            std::move(doorbell), std::move(interrupt),  std::move(channel),        ssh,
                            std::move(handle),   std::move(end_sender), std::move(ready_callback), timings.actor};
    // Success means only that the shell was started; its end is reported later through
    // `end_sender`.
    rt::spawn(ssh_session_actor(std::move(parts)));
    co_return Status{};
}

}  // namespace orv
