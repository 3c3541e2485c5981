/*
 * Turns a session's settings into an authenticated SSH connection. The connection fields are
 * copied out, the host is checked against the known-hosts service, and then the dial and
 * authentication run. The first step to fail ends the coroutine with its error; success hands back
 * the connection together with the parameters used for it.
 */
#include "services/session_lifecycle_dial.hpp"

#include "filelog/log.hpp"
#include "services/ssh_connect.hpp"
#include "services/ssh_connection.hpp"

namespace orv {

namespace {
constexpr std::string_view kTarget = "orvantix_terminal::services::ssh_service_v2";
}

// Terminal size, startup command, bootstrap fields and keepalive stay behind in the config; the
// keepalive is read from there separately.
SshConnectParams connect_params_of(const SessionConfig& config) {
    SshConnectParams p;
    p.host = config.host;
    p.port = config.port;
    p.username = config.username;
    p.password = config.password;
    p.passphrase = config.passphrase;
    p.private_key_pem = config.private_key;
    p.socks5_proxy = config.socks5_proxy;
    p.host_key_identity = config.host_key_identity;
    return p;
}

// The steps of `ssh_client_connect` up to the staging, which the lifecycle does itself.
rt::Task<Result<DialledSession>> dial_session(std::shared_ptr<SshService> ssh, std::string session_id,
                                              SessionConfig config) {
    auto params = connect_params_of(config);
    // A label for the log line: with both a key and a password set it reads "key". An optional
    // holding an empty string still counts as set.
    const char* auth = params.private_key_pem ? "key" : params.password ? "password" : "none";
    log::at(log::Level::Info, kTarget, "[SSH] [{}] connect host:{}:{} user:{} auth:{} via:{}", session_id, params.host,
            params.port, params.username, auth, params.socks5_proxy.value_or("direct"));
    auto client = ssh_client_config(config.keepalive_interval);
    if (client.keepalive_interval)
        log::at(log::Level::Info, kTarget, "[SSH] [{}] keepalive enabled interval:{}s", session_id,
                *client.keepalive_interval);
    auto known_hosts = ssh->known_hosts();
    if (!known_hosts) co_return fail(std::string("Known-hosts service unavailable"));
    auto ctx = ssh_service_v2::check_connect_preconditions(known_hosts, params.host, params.port,
                                                           params.socks5_proxy.has_value(), params.host_key_identity);
    if (!ctx) co_return fail(ctx.error());
    // The context and client settings are given up here, but params is not moved, because the
    // result still needs it.
    auto conn = co_await dial_and_authenticate(session_id, params, std::move(*ctx), std::move(client));
    if (!conn) co_return fail(conn.error());
    log::at(log::Level::Info, kTarget, "[SSH] [{}] authenticated", session_id);
    co_return DialledSession{std::move(*conn), std::move(params)};
}

}  // namespace orv
