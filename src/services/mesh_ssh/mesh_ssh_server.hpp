// The SSH server of this device for the account's other devices: a loopback listener that admits only the
// keys the mesh lists and serves shells, commands and TCP forwards, one owner thread per connection.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/mesh_ssh/mesh_ssh_types.hpp"

namespace orv::mesh_ssh {

class ServerShared;
class Listener;

class MeshSshServer {
public:
    explicit MeshSshServer(MeshSshSettings settings = {});
    // Stops a running listener (which ends its sessions).
    ~MeshSshServer();
    MeshSshServer(const MeshSshServer&) = delete;
    MeshSshServer& operator=(const MeshSshServer&) = delete;

    // Binds `config.bind`, starts accepting and returns the bound address. Blocking and short: callers on the
    // runtime run it on the blocking pool.
    std::expected<Endpoint, MeshSshServerError> start(MeshSshServerConfig config);
    // Ends the accept loop; every live connection is revoked, so its sessions and their processes end.
    std::expected<void, MeshSshServerError> stop();
    ListenerHealth listener_health();

    // Absent: unrestricted; a list (an empty one admits nobody). Revokes the sessions it no longer admits.
    std::expected<std::uint64_t, MeshSshServerError> apply_access_policy(
        std::optional<std::vector<Fingerprint>> allowed);
    // Replaces the authorized keys (OpenSSH public-key lines); sessions of keys not in it end.
    void set_authorized_pubkeys(std::vector<std::string> lines);
    void revoke_all_connections();
    // Called (at most once per cooldown) when an unknown key is offered; must return quickly.
    void set_unknown_pubkey_hook(std::function<void()> hook);
    // Names the peer each accepted connection comes from ("" when it cannot), asked off the accept thread by a
    // few threads side by side, in the connections' order of arrival; a slow answer holds up only the
    // connections behind it. Once set, a peer may take any free place before authentication, and when
    // every place is taken the peer holding the most gives its oldest up to a peer holding fewer than its
    // share, so neither one peer's flood nor several peers' floods lock the others out.
    void set_peer_identifier(std::function<std::string(const Endpoint&)> identify);

    std::vector<std::string> authorized_pubkeys() const;
    // Connections registered now (accepted and not yet ended).
    std::size_t connection_count() const;
    // Waits until every connection's thread (and the helpers it started) has ended.
    bool wait_connections_ended(std::chrono::milliseconds limit);

private:
    std::shared_ptr<ServerShared> shared_;
    std::mutex slot_m_;
    std::unique_ptr<Listener> listener_;
};

}  // namespace orv::mesh_ssh
