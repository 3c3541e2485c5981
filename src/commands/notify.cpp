// notify_switch_tmux: a notification names a tmux window, here or on the host of a live SSH session, and
// acting on it makes that window current. Both values end up on a command line, so only a strict set of
// characters passes.
#include "commands/families.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "services/sessions/session_manager.hpp"
#include "services/sessions/ssh_tmux.hpp"
#include "services/ssh/ssh_exec.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;

constexpr std::string_view kTarget = "orvantix_terminal::commands::notify";

Reply switch_locally(std::string socket, std::string target) {
    auto tmux = find_local_tmux();
    if (!tmux) co_return fail("tmux not found locally");
    auto job = [path = *tmux, socket, target] {
        return run_local_tmux(path, {"-S", socket, "select-window", "-t", target});
    };
    Result<TmuxRun> run = fail("");
    try {
        run = co_await rt::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return fail(fmt::format("spawn_blocking join error: {}", e.what()));
    }
    if (!run) co_return fail(std::move(run.error()));
    if (run->exit_code != 0)
        co_return fail(
            fmt::format("tmux exited non-zero: {}", utf8::trim(utf8::decode_lossy(run->err, utf8::Replace::EachByte))));
    co_return json::Value(nullptr);
}

Reply switch_remotely(std::shared_ptr<SshService> ssh, std::string session_id, std::string socket, std::string target) {
    auto status =
        co_await exec_oneshot(std::move(ssh), std::move(session_id), tmux_select_window_command_line(socket, target));
    if (!status) co_return fail(std::move(status.error()));
    if (*status != 0) co_return fail(fmt::format("remote tmux exited with status {}", *status));
    co_return json::Value(nullptr);
}

Reply notify_switch_tmux(App& app, const Args& a) {
    ORV_CO_TRY(session_id, a.get<std::string>("sessionId"));
    ORV_CO_TRY(socket, a.get<std::string>("socket"));
    ORV_CO_TRY(target, a.get<std::string>("target"));
    ORV_CO_TRY(is_local, a.get<bool>("isLocal"));
    auto shown = short_session_id(session_id);
    if (!is_safe_tmux_value(socket) || !is_safe_tmux_value(target)) {
        log::at(log::Level::Warn, kTarget, "{} switch rejected unsafe args session:{} socket:{} target:{}", "[Notify]",
                shown, socket, target);
        co_return fail("invalid tmux socket or target");
    }
    log::at(log::Level::Info, kTarget, "{} switch session:{} local:{} socket:{} target:{}", "[Notify]", shown, is_local,
            socket, target);
    if (is_local) co_return co_await switch_locally(std::move(socket), std::move(target));
    if (!app.state || !app.state->ssh) co_return fail(missing_state("ssh", a.command()));
    co_return co_await switch_remotely(app.state->ssh, std::move(session_id), std::move(socket), std::move(target));
}

}  // namespace

void register_notify_commands(CommandTable& t) {
    t.add_async("notify_switch_tmux", {"sessionId", "socket", "target", "isLocal"}, notify_switch_tmux);
}

}  // namespace orv::commands
