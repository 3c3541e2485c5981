// SSH terminal commands: ssh_connect, ssh_disconnect, ssh_write, ssh_resize, ssh_set_initial_size,
// tmux_kill_remote_session and ssh_trust_host_key.
#include <fmt/format.h>

#include "commands/dial_args.hpp"
#include "commands/families.hpp"
#include "commands/logged_call.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/known_hosts/known_hosts_check.hpp"
#include "services/sessions/ssh_tmux.hpp"
#include "services/ssh/ssh_connect.hpp"
#include "services/ssh/ssh_service.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
constexpr std::string_view kTarget = "orvantix_terminal::commands::ssh";

// "key" when a key is given (whatever the password), else "password" when one is given, else "none".
std::string_view auth_label(const std::optional<std::string>& key, const std::optional<std::string>& password) {
    if (key) return "key";
    if (password) return "password";
    return "none";
}

Reply ssh_connect(App& app, const Args& a) {
    ORV_CO_TRY(session_id, a.get<std::string>("sessionId"));
    ORV_CO_TRY(host, a.get<std::string>("host"));
    ORV_CO_TRY(port, a.get<std::uint16_t>("port"));
    ORV_CO_TRY(username, a.get<std::string>("username"));
    ORV_CO_TRY(password, a.opt<std::string>("password"));
    ORV_CO_TRY(private_key, a.opt<std::string>("privateKey"));
    ORV_CO_TRY(passphrase, a.opt<std::string>("passphrase"));
    // Held until the dial has ended, so the account cannot change under it.
    auto signed_in = co_await auth_service::require_authenticated(app.state->auth);
    if (!signed_in) co_return fail(signed_in.error());
    const CallLines lines{fmt::format("[SSH] [{}] ssh_connect host:{}:{} user:{} auth:{}", session_id, host, port,
                                      username, auth_label(private_key, password)),
                          fmt::format("[SSH] [{}] ssh_connect failed", session_id),
                          fmt::format("[SSH] [{}] ssh_connect ok", session_id)};
    SshConnectParams params;
    params.host = host;
    params.port = port;
    params.username = username;
    params.password = std::move(password);
    params.private_key_pem = std::move(private_key);
    params.passphrase = std::move(passphrase);
    auto dial = ssh_client_connect(app.state->ssh, session_id, std::move(params), std::nullopt);
    auto connected = co_await logged_await(kTarget, lines, std::move(dial));
    if (!connected) co_return fail(connected.error());
    co_return json::Value();
}

Reply ssh_disconnect(App& app, const Args& a) {
    ORV_CO_TRY(session_id, a.get<std::string>("sessionId"));
    const CallLines lines{fmt::format("[SSH] [{}] ssh_disconnect", session_id), "",
                          fmt::format("[SSH] [{}] ssh_disconnect ok", session_id)};
    co_await logged_await(kTarget, lines, ssh_client_disconnect(app.state->ssh, session_id));
    co_return json::Value();
}

Reply ssh_write(App& app, const Args& a) {
    ORV_CO_TRY(session_id, a.get<std::string>("sessionId"));
    ORV_CO_TRY(data, a.get<std::vector<std::uint8_t>>("data"));
    const auto count = data.size();
    const CallLines lines{fmt::format("[SSH] [{}] ssh_write bytes:{}", session_id, count),
                          fmt::format("[SSH] [{}] ssh_write failed bytes:{}", session_id, count),
                          fmt::format("[SSH] [{}] ssh_write ok bytes:{}", session_id, count)};
    auto written = co_await logged_await(kTarget, lines, app.state->ssh->write(session_id, std::move(data)));
    if (!written) co_return fail(written.error());
    co_return json::Value();
}

Reply ssh_resize(App& app, const Args& a) {
    ORV_CO_TRY(session_id, a.get<std::string>("sessionId"));
    ORV_CO_TRY(cols, a.get<std::uint16_t>("cols"));
    ORV_CO_TRY(rows, a.get<std::uint16_t>("rows"));
    const CallLines lines{fmt::format("[SSH] [{}] ssh_resize cols:{} rows:{}", session_id, cols, rows),
                          fmt::format("[SSH] [{}] ssh_resize failed", session_id), ""};
    auto resized = co_await logged_await(kTarget, lines, app.state->ssh->resize(session_id, cols, rows));
    if (!resized) co_return fail(resized.error());
    co_return json::Value();
}

Reply ssh_set_initial_size(App& app, const Args& a) {
    ORV_CO_TRY(session_id, a.get<std::string>("sessionId"));
    ORV_CO_TRY(cols, a.get<std::uint16_t>("cols"));
    ORV_CO_TRY(rows, a.get<std::uint16_t>("rows"));
    log::at(log::Level::Debug, kTarget, "[SSH] [{}] ssh_set_initial_size cols:{} rows:{}", session_id, cols, rows);
    app.state->ssh->set_initial_size(session_id, cols, rows);
    co_return json::Value();
}

Reply tmux_kill_remote_session(App& app, const Args& a) {
    TmuxKillRequest req;
    ORV_CO_TRY(name, a.get<std::string>("tmuxName"));
    ORV_CO_TRY(local_kill, a.opt<bool>("localKill"));
    ORV_CO_TRY(live_session_id, a.opt<std::string>("liveSessionId"));
    if (auto dial = read_host_dial_args(a, req); !dial) co_return fail(std::move(dial.error()));
    req.tmux_name = std::move(name);
    req.local_kill = local_kill;
    req.live_session_id = std::move(live_session_id);
    auto code = co_await orv::tmux_kill_remote_session(app.state->ssh, std::move(req));
    if (!code) co_return fail(code.error());
    co_return json::Value(*code);
}

Reply ssh_trust_host_key(App& app, const Args& a) {
    ORV_CO_TRY(change, a.get<HostKeyChange>("change"));
    // The sign-in check is the store's: no account, no store path ("Sign in before trusting a host key").
    auto trusted = co_await trust_host_key(app.state->known_hosts, std::move(change));
    if (!trusted) co_return fail(trusted.error());
    co_return json::Value();
}

}  // namespace

void register_ssh_commands(CommandTable& t) {
    t.add_async("ssh_connect", {"sessionId", "host", "port", "username", "password?", "privateKey?", "passphrase?"},
                ssh_connect);
    t.add_async("ssh_disconnect", {"sessionId"}, ssh_disconnect);
    t.add_async("ssh_write", {"sessionId", "data"}, ssh_write);
    t.add_async("ssh_resize", {"sessionId", "cols", "rows"}, ssh_resize);
    t.add_async("ssh_set_initial_size", {"sessionId", "cols", "rows"}, ssh_set_initial_size);
    t.add_async("tmux_kill_remote_session",
                {"tmuxName", "localKill?", "liveSessionId?", "host?", "port?", "username?", "password?", "privateKey?",
                 "passphrase?", "socks5Proxy?", "hostKeyIdentity?"},
                tmux_kill_remote_session);
    t.add_async("ssh_trust_host_key", {"change"}, ssh_trust_host_key);
}

}  // namespace orv::commands
