// Managed SSH terminal sessions: ssh_session_start and ssh_session_stop.
#include <fmt/format.h>

#include "commands/families.hpp"
#include "filelog/log.hpp"
#include "flows/session_lifecycle.hpp"
#include "services/auth/auth_service.hpp"
#include "services/forward/port_forward_service.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/sessions/session_manager.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
constexpr std::string_view kTarget = "orvantix_terminal::commands::ssh";

// Decoded in the order the front end documents; the first missing or mistyped argument rejects the call.
Result<std::pair<std::string, SessionConfig>> decode_start(const Args& a) {
    SessionConfig c;
    ORV_TRY(id, a.get<std::string>("sessionId"));
    ORV_TRY(host, a.get<std::string>("host"));
    ORV_TRY(port, a.get<std::uint16_t>("port"));
    ORV_TRY(username, a.get<std::string>("username"));
    ORV_TRY(password, a.opt<std::string>("password"));
    ORV_TRY(private_key, a.opt<std::string>("privateKey"));
    ORV_TRY(passphrase, a.opt<std::string>("passphrase"));
    ORV_TRY(cols, a.get<std::uint16_t>("cols"));
    ORV_TRY(rows, a.get<std::uint16_t>("rows"));
    ORV_TRY(keepalive, a.opt<std::uint32_t>("keepaliveInterval"));
    ORV_TRY(startup, a.opt<std::string>("startupCommand"));
    ORV_TRY(bootstrap, a.opt<std::string>("bootstrapScript"));
    ORV_TRY(record, a.opt<std::string>("bootstrapRecordId"));
    ORV_TRY(record_host, a.opt<std::string>("bootstrapRecordHostId"));
    ORV_TRY(socks5, a.opt<std::string>("socks5Proxy"));
    ORV_TRY(identity, a.opt<std::string>("hostKeyIdentity"));
    ORV_TRY(host_os, a.opt<std::string>("hostOs"));
    c.host = std::move(host);
    c.port = port;
    c.username = std::move(username);
    c.password = std::move(password);
    c.private_key = std::move(private_key);
    c.passphrase = std::move(passphrase);
    c.cols = cols;
    c.rows = rows;
    c.keepalive_interval = keepalive;
    c.startup_command = std::move(startup);
    c.bootstrap_script = std::move(bootstrap);
    c.bootstrap_record_id = std::move(record);
    c.bootstrap_record_host_id = std::move(record_host);
    c.socks5_proxy = std::move(socks5);
    c.host_key_identity = std::move(identity);
    c.host_os = std::move(host_os);
    return std::pair{std::move(id), std::move(c)};
}

std::string_view auth_kind(const SessionConfig& c) {
    if (c.private_key) return "key";
    if (c.password) return "password";
    return "none";
}

Reply ssh_session_start(App& app, const Args& a) {
    ORV_CO_TRY(decoded, decode_start(a));
    std::string id = std::move(decoded.first);
    SessionConfig config = std::move(decoded.second);
    // A mesh dial goes through this device's own daemon, also when the caller names the product's port (each
    // data directory's daemon listens on a port of its own).
    if (config.socks5_proxy)
        if (auto own = mesh_service::own_daemon_socks5(*app.state->mesh, *config.socks5_proxy))
            config.socks5_proxy = std::move(*own);
    {
        auto signed_in = co_await auth_service::require_authenticated(app.state->auth);
        if (!signed_in) co_return fail(signed_in.error());
    }
    log::at(log::Level::Info, kTarget,
            "[SSH] [{}] ssh_session_start host:{}:{} user:{} auth:{} cols:{} rows:{} keepalive:{}s "
            "startup_command_bytes:{} bootstrap_bytes:{} via:{}",
            id, config.host, config.port, config.username, auth_kind(config), config.cols, config.rows,
            config.keepalive_interval.value_or(0), config.startup_command ? config.startup_command->size() : 0,
            config.bootstrap_script ? config.bootstrap_script->size() : 0, config.socks5_proxy.value_or("direct"));
    auto started = co_await start_managed_session(app, id, std::move(config));
    if (!started) co_return fail(started.error());
    co_return json::Value(nullptr);
}

Reply ssh_session_stop(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("sessionId"));
    log::at(log::Level::Info, kTarget, "[SSH] [{}] ssh_session_stop", id);
    co_await app.state->sessions->stop(id);
    auto n = co_await app.state->port_forwards->disconnect_session(id);
    (void)n;
    co_return json::Value(nullptr);
}

}  // namespace

void register_sessions_commands(CommandTable& t) {
    t.add_async("ssh_session_start",
                {"sessionId", "host", "port", "username", "password?", "privateKey?", "passphrase?", "cols", "rows",
                 "keepaliveInterval?", "startupCommand?", "bootstrapScript?", "bootstrapRecordId?",
                 "bootstrapRecordHostId?", "socks5Proxy?", "hostKeyIdentity?", "hostOs?"},
                ssh_session_start);
    t.add_async("ssh_session_stop", {"sessionId"}, ssh_session_stop);
}

}  // namespace orv::commands
