// Who may log in to the mesh SSH server and what happens to live connections when that changes: the
// authorized keys, the access policy, the registry of connections and the key decision.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/pending_count.hpp"
#include "platform/pty.hpp"
#include "services/mesh_ssh/mesh_ssh_types.hpp"

namespace orv::mesh_ssh {

using platform::UniqueFd;

inline constexpr std::string_view kServerTarget = "mesh_ssh::ssh_server";

// The outside's hold on one connection's owner thread: a wake-up descriptor and the cut that ends it.
class ConnectionControl {
public:
    ConnectionControl();
    int wake_fd() const { return wake_.get(); }
    void wake();
    void drain();
    // Ends the connection: its owner stops serving, its channels end and their processes with them.
    void cut();
    bool is_cut() const { return cut_.load(); }
    // Waits up to `limit`; returns early (false) once the connection is cut.
    bool wait_unless_cut(std::chrono::milliseconds limit);

private:
    UniqueFd wake_;
    std::atomic<bool> cut_{false};
    std::mutex m_;
    std::condition_variable cv_;
};

struct ConnectionEntry {
    UniqueFd socket;  // a duplicate of the connection's socket, only to force it closed
    std::weak_ptr<ConnectionControl> control;
    std::optional<Fingerprint> key;  // set once public-key authentication succeeded
    bool revoked = false;
    std::optional<std::string> origin;  // the peer it comes from, when peers can be told apart
    bool holds_place = true;            // counted among the connections still authenticating
};

struct AuthState {
    std::optional<FingerprintSet> policy;      // absent: unrestricted; empty: nobody
    std::optional<FingerprintSet> authorized;  // absent until the key list is first set
    std::map<std::uint64_t, ConnectionEntry> connections;
    std::uint64_t next_connection_id = 1;
    std::size_t unauthenticated = 0;  // entries that hold a place
    std::map<std::string, std::size_t> unauthenticated_by_origin;
};

// Whether one more connection may start authenticating: there is a place; or every place is taken and the
// busiest peer gives its oldest one up (`GivenWay`); or not, every place taken and none to be given (`AtCap`),
// or every place taken while its peer holds its share (`PeerAtCap`).
enum class Admission { Admit, GivenWay, AtCap, PeerAtCap };

// Names the peer a connection comes from (the mesh node behind the daemon's forward), or "" when it cannot.
using PeerIdentifier = std::function<std::string(const Endpoint& peer)>;

enum class AuthVerdict { Accept, Reject, Error };

// The parts every connection and the server's owner share.
class ServerShared {
public:
    explicit ServerShared(MeshSshSettings settings) : settings_(settings) {}

    const MeshSshSettings& settings() const { return settings_; }

    // Registers an accepted connection; "SSH access policy unavailable" never happens with these locks, but
    // the error stays part of the contract.
    Result<std::uint64_t> new_client(const Endpoint& peer, UniqueFd duplicate, std::weak_ptr<ConnectionControl> ctl,
                                     std::optional<std::string> origin = std::nullopt);
    void unregister_connection(std::uint64_t id);
    // The peer a connection from `peer` comes from: none while no identifier is set, "?" for one it cannot name.
    std::optional<std::string> origin_of(const Endpoint& peer) const;
    void set_peer_identifier(PeerIdentifier identify);
    // Whether an identifier is set (connections are then named before they take a place).
    bool names_peers() const;
    // Whether one more connection (of `origin`) may start authenticating: the unauthenticated ones are below
    // the cap, whatever its peer holds. At the cap, `PeerAtCap` when its peer holds its share or more, else
    // `GivenWay` when a peer that holds at least two places more than `origin` would give one up to it.
    Admission admission(const std::optional<std::string>& origin) const;
    // The same decision, taking the place at `GivenWay`: the oldest connection still authenticating of the
    // peer holding the most is ended, and its place is free at once. A connection that has authenticated,
    // and a peer's only one still authenticating, never give way.
    Admission take_place(const std::optional<std::string>& origin);

    // The key decision for an offered key (query or before the signature's check).
    bool check_public_key(const Fingerprint& key, const std::string& peer);
    // The final decision for a key whose signature verified: records it on the connection.
    AuthVerdict final_decision(std::uint64_t id, const Fingerprint& key, const std::string& user,
                               const std::string& peer);
    // Whether the connection may go on with a channel step.
    bool admit(std::uint64_t id);

    std::uint64_t apply_access_policy(std::optional<std::vector<Fingerprint>> allowed);
    void set_authorized_pubkeys(std::vector<std::string> lines);
    void revoke_all_connections();

    void set_unknown_pubkey_hook(std::function<void()> hook);
    bool seed_authorized_pubkeys(const std::vector<std::string>& lines);
    std::vector<std::string> authorized_pubkeys() const;
    std::size_t connection_count() const;

    // Owner threads of connections (and their helper threads) still running.
    PendingCount& threads() { return threads_; }

private:
    static void revoke(ConnectionEntry& entry);
    // Under `auth_m_`: the entry no longer counts as unauthenticated.
    void release_place(ConnectionEntry& entry);
    // Under `auth_m_`.
    Admission admission_locked(const std::optional<std::string>& origin) const;
    std::size_t held_locked(const std::optional<std::string>& origin) const;
    // The places the peer that would give way for `origin` holds, or 0 when none would.
    std::size_t giving_way_locked(const std::optional<std::string>& origin) const;
    void fire_hook(const std::string& peer);

    MeshSshSettings settings_;
    mutable std::mutex auth_m_;
    AuthState auth_;
    mutable std::shared_mutex keys_m_;
    std::vector<std::string> authorized_pubkeys_;
    std::shared_mutex hook_m_;
    std::function<void()> hook_;
    std::mutex fired_m_;
    std::optional<std::chrono::steady_clock::time_point> hook_last_fired_;
    mutable std::shared_mutex identify_m_;
    PeerIdentifier identify_;
    PendingCount threads_;
};

}  // namespace orv::mesh_ssh
