// Local terminals and the terminal stream: pty_spawn, pty_write, pty_resize, pty_kill, pty_get_cwd,
// terminal_stream_register and terminal_flow_set_paused.
#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/logged_call.hpp"
#include "core/events.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "platform/pty.hpp"
#include "services/auth/auth_service.hpp"
#include "services/terminal/pty_service.hpp"

namespace orv {
namespace commands {
namespace {

// The front end's channel argument, "__CHANNEL__:<id>".
struct ChannelArg {
    std::uint64_t id = 0;
};

}  // namespace
}  // namespace commands

namespace json {
template <>
struct Decode<commands::ChannelArg> {
    static Result<commands::ChannelArg> from(const Value& v) {
        auto id = parse_channel_id(v);
        if (!id) return fail(id.error());
        return commands::ChannelArg{*id};
    }
};
}  // namespace json

namespace commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;

pty::TerminalContext terminal_context(const App& app) {
    return {app.terminal_stream, app.terminal_flow, app.handle.events};
}

std::string spawn_line(const PtySpawnRequest& r) {
    return fmt::format(
        "[PTY] [{}] pty_spawn cols:{} rows:{} cwd:{} extra_env_keys:{} startup_command:{} bootstrap_bytes:{} "
        "bootstrap_record:{} args:{}",
        r.session_id, r.cols, r.rows, r.cwd ? "Some(" + text::debug_quoted(*r.cwd) + ")" : std::string("None"),
        r.extra_env ? r.extra_env->size() : 0, r.startup_command && !utf8::is_blank(*r.startup_command),
        r.bootstrap_script ? r.bootstrap_script->size() : 0, r.bootstrap_record_id.value_or("none"),
        r.args ? r.args->size() : 0);
}

Reply pty_spawn(App& app, const Args& a) {
    PtySpawnRequest req;
    ORV_CO_TRY(session_id, a.get<std::string>("sessionId"));
    ORV_CO_TRY(cols, a.get<std::uint16_t>("cols"));
    ORV_CO_TRY(rows, a.get<std::uint16_t>("rows"));
    ORV_CO_TRY(startup, a.opt<std::string>("startupCommand"));
    ORV_CO_TRY(bootstrap, a.opt<std::string>("bootstrapScript"));
    ORV_CO_TRY(record, a.opt<std::string>("bootstrapRecordId"));
    ORV_CO_TRY(record_host, a.opt<std::string>("bootstrapRecordHostId"));
    ORV_CO_TRY(args, (a.opt<std::vector<std::string>>("args")));
    ORV_CO_TRY(shell, a.opt<std::string>("shell"));
    ORV_CO_TRY(cwd, a.opt<std::string>("cwd"));
    ORV_CO_TRY(extra_env, (a.opt<std::map<std::string, std::string>>("extraEnv")));
    // Held until the spawn has finished, so the account cannot change under it.
    auto signed_in = co_await auth_service::require_authenticated(app.state->auth);
    if (!signed_in) co_return fail(signed_in.error());
    req.session_id = session_id;
    req.cols = cols;
    req.rows = rows;
    req.shell = std::move(shell);
    req.cwd = std::move(cwd);
    req.extra_env = std::move(extra_env);
    req.startup_command = std::move(startup);
    req.bootstrap_script = std::move(bootstrap);
    req.bootstrap_record_id = std::move(record);
    req.bootstrap_record_host_id = std::move(record_host);
    req.args = std::move(args);
    const CallLines lines{spawn_line(req), fmt::format("[PTY] [{}] pty_spawn failed", session_id),
                          fmt::format("[PTY] [{}] pty_spawn ok", session_id)};
    auto spawn = [&] { return app.state->pty->spawn(terminal_context(app), std::move(req)); };
    auto r = logged_call(log::kDefaultTarget, lines, spawn);
    if (!r) co_return fail(r.error());
    co_return json::Value();
}

Reply pty_write(App& app, const Args& a) {
    ORV_CO_TRY(session_id, a.get<std::string>("sessionId"));
    ORV_CO_TRY(data, a.get<std::vector<std::uint8_t>>("data"));
    log::debug("[PTY] [{}] pty_write bytes:{}", session_id, data.size());
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    auto r = app.state->pty->write(session_id, bytes);
    if (!r) {
        log::warn("[PTY] [{}] pty_write failed bytes:{} error:{}", session_id, data.size(), r.error());
        co_return fail(r.error());
    }
    co_return json::Value();
}

Reply pty_resize(App& app, const Args& a) {
    ORV_CO_TRY(session_id, a.get<std::string>("sessionId"));
    ORV_CO_TRY(cols, a.get<std::uint16_t>("cols"));
    ORV_CO_TRY(rows, a.get<std::uint16_t>("rows"));
    log::debug("[PTY] [{}] pty_resize cols:{} rows:{}", session_id, cols, rows);
    auto r = app.state->pty->resize(session_id, cols, rows);
    if (!r) {
        log::warn("[PTY] [{}] pty_resize failed cols:{} rows:{} error:{}", session_id, cols, rows, r.error());
        co_return fail(r.error());
    }
    co_return json::Value();
}

Reply pty_kill(App& app, const Args& a) {
    ORV_CO_TRY(session_id, a.get<std::string>("sessionId"));
    const CallLines lines{fmt::format("[PTY] [{}] pty_kill", session_id),
                          fmt::format("[PTY] [{}] pty_kill failed", session_id),
                          fmt::format("[PTY] [{}] pty_kill ok", session_id)};
    auto r = logged_call(log::kDefaultTarget, lines, [&] { return app.state->pty->kill(session_id); });
    if (!r) co_return fail(r.error());
    co_return json::Value();
}

Reply pty_get_cwd(App& app, const Args& a) {
    ORV_CO_TRY(session_id, a.get<std::string>("sessionId"));
    auto pid = app.state->pty->child_pid_of(session_id);
    if (!pid) co_return json::Value();
    std::optional<std::string> cwd;
    try {
        auto read_cwd = [p = *pid] { return platform::process_cwd(p); };
        cwd = co_await rt::spawn_blocking(std::move(read_cwd));
    } catch (const std::exception& e) {
        co_return fail(fmt::format("pty_get_cwd join error: {}", e.what()));
    }
    log::debug("[PTY] [{}] pty_get_cwd pid:{} cwd:{}", session_id, *pid, cwd.value_or("<none>"));
    if (!cwd) co_return json::Value();
    co_return json::Value(*cwd);
}

Result<json::Value> terminal_stream_register(App& app, const Args& a) {
    if (!app.terminal_stream) return fail(missing_state("state", a.command()));
    ORV_TRY(channel, a.get<ChannelArg>("channel"));
    app.terminal_stream->register_channel(
        std::make_shared<FrontendTerminalChannel>(FrontendChannel(channel.id, app.handle.events)));
    return json::Value();
}

Result<json::Value> terminal_flow_set_paused(App& app, const Args& a) {
    if (!app.terminal_flow) return fail(missing_state("flow", a.command()));
    ORV_TRY(session_id, a.get<std::string>("sessionId"));
    ORV_TRY(paused, a.get<bool>("paused"));
    app.terminal_flow->set_paused(session_id, paused);
    return json::Value();
}

}  // namespace

void register_pty_commands(CommandTable& t) {
    t.add_async("pty_spawn",
                {"sessionId", "cols", "rows", "startupCommand?", "bootstrapScript?", "bootstrapRecordId?",
                 "bootstrapRecordHostId?", "args?", "shell?", "cwd?", "extraEnv?"},
                pty_spawn);
    t.add_async("pty_write", {"sessionId", "data"}, pty_write);
    t.add_async("pty_resize", {"sessionId", "cols", "rows"}, pty_resize);
    t.add_async("pty_kill", {"sessionId"}, pty_kill);
    t.add_async("pty_get_cwd", {"sessionId"}, pty_get_cwd);
    t.add_sync("terminal_stream_register", {"channel"}, terminal_stream_register);
    t.add_sync("terminal_flow_set_paused", {"sessionId", "paused"}, terminal_flow_set_paused);
}

}  // namespace commands
}  // namespace orv
