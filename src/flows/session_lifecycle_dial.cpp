#include "flows/session_lifecycle_dial.hpp"

#include "services/mesh/mesh_service.hpp"
#include "services/mesh/peer_presence.hpp"
#include "services/ssh/ssh_connect.hpp"
#include "services/ssh/ssh_connection.hpp"

namespace orv {

namespace {

// The reason to give up when the dial goes through this device's daemon and the daemon lists the peer offline.
rt::Task<std::optional<std::string>> offline_peer(const std::shared_ptr<MeshService>& mesh,
                                                  const SessionConfig& config) {
    if (!mesh || !mesh_service::dials_through_own_daemon(*mesh, config.socks5_proxy)) co_return std::nullopt;
    auto peer = co_await mesh_service::peer_presence(mesh, config.host);
    if (peer.kind != PeerPresence::Kind::Offline) co_return std::nullopt;
    co_return mesh_service::offline_reason(peer);
}

}  // namespace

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
rt::Task<std::expected<DialledSession, DialFailure>> dial_session(std::shared_ptr<SshService> ssh,
                                                                  std::shared_ptr<MeshService> mesh,
                                                                  std::string session_id, SessionConfig config,
                                                                  SharedSshKey key,
                                                                  std::optional<rt::CancelToken> stop) {
    if (auto offline = co_await offline_peer(mesh, config)) co_return std::unexpected(DialFailure{*offline, true});
    auto params = connect_params_of(config);
    auto conn =
        co_await ssh_client_dial(std::move(ssh), session_id, params, config.keepalive_interval, std::move(key), stop);
    if (conn) co_return DialledSession{std::move(*conn), std::move(params)};
    if (stop && stop->is_cancelled()) co_return std::unexpected(DialFailure{std::move(conn.error()), true});
    if (auto offline = co_await offline_peer(mesh, config)) {
        session_log::info(session_id, "peer offline after the dial failed error:{}", conn.error());
        co_return std::unexpected(DialFailure{*offline, true});
    }
    co_return std::unexpected(DialFailure{std::move(conn.error()), false});
}

}  // namespace orv
