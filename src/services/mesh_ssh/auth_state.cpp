#include "services/mesh_ssh/auth_state.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "filelog/log.hpp"

namespace orv::mesh_ssh {

using log::Level;

ConnectionControl::ConnectionControl() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void ConnectionControl::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void ConnectionControl::drain() {
    std::uint64_t v = 0;
    [[maybe_unused]] auto n = ::read(wake_.get(), &v, sizeof v);
}

void ConnectionControl::cut() {
    {
        std::lock_guard l(m_);
        cut_ = true;
    }
    cv_.notify_all();
    wake();
}

bool ConnectionControl::wait_unless_cut(std::chrono::milliseconds limit) {
    std::unique_lock l(m_);
    return !cv_.wait_for(l, limit, [this] { return cut_.load(); });
}

Result<std::uint64_t> ServerShared::new_client(const Endpoint& peer, UniqueFd duplicate,
                                               std::weak_ptr<ConnectionControl> ctl,
                                               std::optional<std::string> origin) {
    std::lock_guard l(auth_m_);
    auto id = auth_.next_connection_id++;
    ConnectionEntry entry;
    entry.socket = std::move(duplicate);
    entry.control = std::move(ctl);
    if (origin) ++auth_.unauthenticated_by_origin[*origin];
    entry.origin = std::move(origin);
    auth_.connections[id] = std::move(entry);
    ++auth_.unauthenticated;
    log::at(Level::Info, kServerTarget, "[MeshSSH] new_client peer:{}", peer.text());
    return id;
}

void ServerShared::release_place(ConnectionEntry& entry) {
    if (!entry.holds_place) return;
    entry.holds_place = false;
    --auth_.unauthenticated;
    if (!entry.origin) return;
    auto it = auth_.unauthenticated_by_origin.find(*entry.origin);
    if (it != auth_.unauthenticated_by_origin.end() && --it->second == 0) auth_.unauthenticated_by_origin.erase(it);
}

void ServerShared::set_peer_identifier(PeerIdentifier identify) {
    std::unique_lock l(identify_m_);
    identify_ = std::move(identify);
}

bool ServerShared::names_peers() const {
    std::shared_lock l(identify_m_);
    return static_cast<bool>(identify_);
}

std::optional<std::string> ServerShared::origin_of(const Endpoint& peer) const {
    PeerIdentifier identify;
    {
        std::shared_lock l(identify_m_);
        if (!identify_) return std::nullopt;
        identify = identify_;
    }
    auto origin = identify(peer);
    return origin.empty() ? std::string("?") : origin;
}

std::size_t ServerShared::held_locked(const std::optional<std::string>& origin) const {
    if (!origin) return 0;
    auto it = auth_.unauthenticated_by_origin.find(*origin);
    return it == auth_.unauthenticated_by_origin.end() ? 0 : it->second;
}

// Only a peer holding at least two places more than the newcomer's gives one up: the places even out among
// the peers that want them, a flood costs the flooders, a peer's only one is left alone, and two flooders one
// place apart do not take one back and forth for ever (each turn a thread and a key exchange).
std::size_t ServerShared::giving_way_locked(const std::optional<std::string>& origin) const {
    const auto& by_origin = auth_.unauthenticated_by_origin;
    auto busiest = std::max_element(by_origin.begin(), by_origin.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    if (busiest == by_origin.end()) return 0;
    const auto most = busiest->second;
    return held_locked(origin) + 1 < most ? most : 0;
}

// While places are free anyone takes one: a device opening many sessions at once (parallel copies, a file
// manager's several connections) holds more than its share. Once every place is taken, a peer holding its share
// or more gets none, and one holding fewer gets one from the peer holding the most.
Admission ServerShared::admission_locked(const std::optional<std::string>& origin) const {
    if (auth_.unauthenticated < settings_.max_unauthenticated) return Admission::Admit;
    if (origin && held_locked(origin) >= settings_.max_unauthenticated_per_peer) return Admission::PeerAtCap;
    return giving_way_locked(origin) > 0 ? Admission::GivenWay : Admission::AtCap;
}

Admission ServerShared::admission(const std::optional<std::string>& origin) const {
    std::lock_guard l(auth_m_);
    return admission_locked(origin);
}

Admission ServerShared::take_place(const std::optional<std::string>& origin) {
    std::lock_guard l(auth_m_);
    const auto admission = admission_locked(origin);
    if (admission != Admission::GivenWay) return admission;
    const auto most = giving_way_locked(origin);
    // The registry is in the order of arrival: the first one found is the oldest of the busiest peers.
    for (auto& [id, e] : auth_.connections) {
        if (!e.holds_place || held_locked(e.origin) != most) continue;
        log::at(Level::Debug, kServerTarget,
                "[MeshSSH] ending connection:{} of peer:{} still authenticating for one of peer:{}", id, *e.origin,
                origin.value_or("?"));
        revoke(e);
        release_place(e);
        return Admission::GivenWay;
    }
    return Admission::AtCap;  // not reached: the counts follow the entries
}

void ServerShared::unregister_connection(std::uint64_t id) {
    ConnectionEntry gone;
    {
        std::lock_guard l(auth_m_);
        auto it = auth_.connections.find(id);
        if (it == auth_.connections.end()) return;
        gone = std::move(it->second);
        auth_.connections.erase(it);
        release_place(gone);
    }
    // The duplicate socket closes with `gone`.
}

void ServerShared::fire_hook(const std::string& peer) {
    std::function<void()> hook;
    {
        std::shared_lock l(hook_m_);
        if (!hook_) return;
        hook = hook_;
    }
    {
        std::lock_guard l(fired_m_);
        auto now = std::chrono::steady_clock::now();
        if (hook_last_fired_ && now - *hook_last_fired_ < settings_.hook_cooldown) {
            log::at(Level::Debug, kServerTarget, "[MeshSSH] unknown pubkey hook suppressed (cooldown)");
            return;
        }
        hook_last_fired_ = now;
    }
    log::at(Level::Info, kServerTarget, "[MeshSSH] unknown pubkey offered peer:{} — firing on-demand refresh hook",
            peer);
    hook();
}

bool ServerShared::check_public_key(const Fingerprint& key, const std::string& peer) {
    {
        std::lock_guard l(auth_m_);
        // A key the policy excludes never fires the hook: a refresh cannot make it acceptable.
        if (auth_.policy && !auth_.policy->contains(key)) return false;
    }
    {
        std::shared_lock l(keys_m_);
        if (authorized_pubkeys_.empty()) {
            log::at(Level::Warn, kServerTarget, "[MeshSSH] authorized_pubkeys empty — rejecting peer:{}", peer);
        } else {
            for (const auto& line : authorized_pubkeys_) {
                std::string error;
                auto fp = fingerprint_of_line(line, &error);
                if (!fp) {
                    log::at(Level::Warn, kServerTarget, "[MeshSSH] authorized pubkey unparseable, skipping err:{}",
                            error);
                    continue;
                }
                if (*fp == key) return true;
            }
        }
    }
    fire_hook(peer);
    return false;
}

AuthVerdict ServerShared::final_decision(std::uint64_t id, const Fingerprint& key, const std::string& user,
                                         const std::string& peer) {
    if (!check_public_key(key, peer)) {
        log::at(Level::Warn, kServerTarget, "[MeshSSH] auth rejected user:{} peer:{}", user, peer);
        return AuthVerdict::Reject;
    }
    std::lock_guard l(auth_m_);
    if (auth_.policy && !auth_.policy->contains(key)) return AuthVerdict::Reject;
    if (auth_.authorized && !auth_.authorized->contains(key)) return AuthVerdict::Reject;
    auto it = auth_.connections.find(id);
    if (it == auth_.connections.end()) return AuthVerdict::Error;
    if (it->second.revoked) return AuthVerdict::Reject;
    release_place(it->second);
    it->second.key = key;
    log::at(Level::Info, kServerTarget, "[MeshSSH] auth ok user:{} peer:{} fingerprint:{}", user, peer, key.text());
    return AuthVerdict::Accept;
}

bool ServerShared::admit(std::uint64_t id) {
    std::lock_guard l(auth_m_);
    auto it = auth_.connections.find(id);
    if (it == auth_.connections.end()) return false;
    const auto& e = it->second;
    if (e.revoked || !e.key) return false;
    if (auth_.policy && !auth_.policy->contains(*e.key)) return false;
    if (auth_.authorized && !auth_.authorized->contains(*e.key)) return false;
    return true;
}

void ServerShared::revoke(ConnectionEntry& entry) {
    entry.revoked = true;
    if (entry.socket) ::shutdown(entry.socket.get(), SHUT_RDWR);
    if (auto ctl = entry.control.lock()) ctl->cut();
}

std::uint64_t ServerShared::apply_access_policy(std::optional<std::vector<Fingerprint>> allowed) {
    std::lock_guard l(auth_m_);
    if (allowed)
        auth_.policy = FingerprintSet(allowed->begin(), allowed->end());
    else
        auth_.policy.reset();
    std::uint64_t revoked = 0;
    if (auth_.policy) {
        for (auto& [id, e] : auth_.connections) {
            if (e.revoked || !e.key || auth_.policy->contains(*e.key)) continue;
            revoke(e);
            ++revoked;
        }
    }
    log::at(Level::Info, kServerTarget,
            "[MeshSSH] SSH access policy applied restricted:{} allowed:{} revoked_sessions:{}",
            auth_.policy ? "true" : "false", auth_.policy ? auth_.policy->size() : 0, revoked);
    return revoked;
}

void ServerShared::set_authorized_pubkeys(std::vector<std::string> lines) {
    FingerprintSet set;
    for (const auto& line : lines)
        if (auto fp = fingerprint_of_line(line)) set.insert(*fp);
    {
        std::lock_guard l(auth_m_);
        for (auto& [id, e] : auth_.connections)
            if (!e.revoked && e.key && !set.contains(*e.key)) revoke(e);
        auth_.authorized = std::move(set);
    }
    std::unique_lock l(keys_m_);
    // The refreshes replace the list every 30 s; only a change of the set of lines is worth a line in the log.
    bool changed = std::set<std::string>(authorized_pubkeys_.begin(), authorized_pubkeys_.end()) !=
                   std::set<std::string>(lines.begin(), lines.end());
    auto prev = authorized_pubkeys_.size();
    authorized_pubkeys_ = std::move(lines);
    if (changed)
        log::at(Level::Info, kServerTarget, "[MeshSSH] authorized_pubkeys updated prev:{} now:{}", prev,
                authorized_pubkeys_.size());
}

void ServerShared::revoke_all_connections() {
    std::lock_guard l(auth_m_);
    for (auto& [id, e] : auth_.connections) revoke(e);
}

void ServerShared::set_unknown_pubkey_hook(std::function<void()> hook) {
    std::unique_lock l(hook_m_);
    hook_ = std::move(hook);
}

bool ServerShared::seed_authorized_pubkeys(const std::vector<std::string>& lines) {
    if (lines.empty()) return false;
    FingerprintSet set;
    for (const auto& line : lines)
        if (auto fp = fingerprint_of_line(line)) set.insert(*fp);
    std::lock_guard a(auth_m_);
    std::unique_lock l(keys_m_);
    if (!authorized_pubkeys_.empty()) return false;
    authorized_pubkeys_ = lines;
    // A list emptied before (a sign-out, a rolled-back enable) left an empty key set behind, which would
    // refuse the seeded keys at the final decision.
    if (auth_.authorized) auth_.authorized = std::move(set);
    return true;
}

std::vector<std::string> ServerShared::authorized_pubkeys() const {
    std::shared_lock l(keys_m_);
    return authorized_pubkeys_;
}

std::size_t ServerShared::connection_count() const {
    std::lock_guard l(auth_m_);
    return auth_.connections.size();
}

}  // namespace orv::mesh_ssh
