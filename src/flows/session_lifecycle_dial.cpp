#include "flows/session_lifecycle_dial.hpp"

#include "services/ssh/ssh_connect.hpp"
#include "services/ssh/ssh_connection.hpp"

namespace orv {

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
    auto conn = co_await ssh_client_dial(std::move(ssh), std::move(session_id), params, config.keepalive_interval);
    if (!conn) co_return fail(conn.error());
    co_return DialledSession{std::move(*conn), std::move(params)};
}

}  // namespace orv
