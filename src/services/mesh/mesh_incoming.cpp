#include "services/mesh/mesh_incoming.hpp"

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "services/mesh/access_policy.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/self_host.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"

namespace orv::mesh_service {
namespace {

namespace fs = std::filesystem;
namespace identity = mesh_ssh::identity;
using mesh_ssh::Endpoint;
using mesh_ssh::MeshSshServerError;
constexpr std::string_view kTarget = "orvantix_terminal::services::mesh_service";

template <typename... Args>
void at(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, f, std::forward<Args>(args)...);
}

std::unexpected<MeshError> fail_with(MeshError::Kind kind, std::string text = {}) {
    return std::unexpected(MeshError::of(kind, std::move(text)));
}

rt::Task<std::expected<void, MeshSshServerError>> stop_server(std::shared_ptr<MeshService> mesh) {
    auto server = mesh->ssh_server();
    auto job = [server] { return server->stop(); };
    co_return co_await rt::spawn_blocking(std::move(job));
}

bool not_running(const std::expected<void, MeshSshServerError>& stopped) {
    return !stopped && stopped.error().kind == MeshSshServerError::Kind::NotRunning;
}

// The device key (made when missing) as the server's host key, checked to decode.
rt::Task<MeshResult<std::string>> host_key(fs::path folder) {
    auto job = [folder]() -> mesh_ssh::IdentityResult<std::string> {
        auto id = identity::ensure_identity(folder, identity::kMeshKeyComment);
        if (!id) return std::unexpected(id.error());
        if (auto parsed = identity::parse_private_key(*id); !parsed) return std::unexpected(parsed.error());
        return id->private_openssh;
    };
    auto key = co_await rt::spawn_blocking(std::move(job));
    if (!key) co_return fail_with(MeshError::Kind::SshServer, "mesh host key: " + key.error().display());
    co_return std::move(*key);
}

// An enrolled device takes its keys from the authority; only one that is not enrolled starts from the mirror.
std::vector<std::string> seed_for(const fs::path& folder, const std::string& account) {
    std::error_code ec;
    if (fs::exists(folder / "enrollment.json", ec)) return {};
    return seed_authorized_from_mirror(folder, account);
}

// How long the server waits for the daemon to name a connection's peer before it counts it as unnamed.
constexpr std::chrono::seconds kWhoisLimit{2};

// The mesh node behind each connection that the daemon forwards to the listener, as the daemon names it by the
// address of the connection it made: every forwarded connection comes from the daemon's own loopback address,
// so only the daemon can tell peers apart. "" when it cannot (a failure counts the connection as unnamed).
std::function<std::string(const Endpoint&)> whois_identifier(const mesh_daemon::LocalApiClient& client) {
    mesh_daemon::LocalApiClient quick(client.socket(), kWhoisLimit);
    return [quick](const Endpoint& peer) -> std::string {
        auto who = rt::block_on(mesh_daemon::whois(quick, peer.text()));
        if (!who) {
            at(log::Level::Debug, "[Mesh] whois failed peer:{} err:{}", peer.text(), who.error().display());
            return {};
        }
        return who->value_or(std::string());
    };
}

// Policy, host key, seed, listener, forward. A failure leaves no listener of its own behind.
rt::Task<MeshResult<Endpoint>> arm_locked(std::shared_ptr<MeshService> mesh, const mesh_daemon::LocalApiClient& client,
                                          std::string account) {
    if (auto policy = co_await read_access_policy(mesh); !policy) co_return std::unexpected(policy.error());
    const auto folder = mesh_state_dir(*mesh->paths());
    auto key = co_await host_key(folder);
    if (!key) co_return std::unexpected(key.error());
    auto seed_job = [folder, account] { return seed_for(folder, account); };
    auto seed = co_await rt::spawn_blocking(std::move(seed_job));
    mesh_ssh::MeshSshServerConfig config{std::nullopt, account, std::move(seed), std::move(*key),
                                         Endpoint{"127.0.0.1", 0}};
    auto server = mesh->ssh_server();
    server->set_peer_identifier(whois_identifier(client));
    auto start = [server, config = std::move(config)]() mutable { return server->start(std::move(config)); };
    auto bound = co_await rt::spawn_blocking(std::move(start));
    if (!bound) co_return fail_with(MeshError::Kind::Registration, bound.error().text());
    at(log::Level::Info, "[Mesh] ssh_server bound:{}", bound->text());
    if (auto forward = co_await mesh_daemon::set_tcp_forward(client, kMeshSshPort, bound->text()); !forward) {
        if (auto stopped = co_await stop_server(mesh); !stopped && !not_running(stopped))
            at(log::Level::Warn, "[Mesh] arm rollback stop err:{}", stopped.error().text());
        co_return fail_with(MeshError::Kind::LocalApi, forward.error().display());
    }
    co_return *bound;
}

rt::Task<void> disarm_locked(std::shared_ptr<MeshService> mesh, const mesh_daemon::LocalApiClient& client) {
    if (auto cleared = co_await mesh_daemon::clear_serve_config(client); !cleared)
        at(log::Level::Warn, "[Mesh] clear_serve_config failed (non-fatal) err:{}", cleared.error().display());
    if (auto stopped = co_await stop_server(mesh); !stopped)
        at(log::Level::Warn, "[Mesh] ssh_server stop failed (non-fatal) err:{}", stopped.error().text());
}

// Under the state lock: the account that will own the server, or the refusal.
MeshResult<std::string> owner_for(MeshService& mesh, bool accept) {
    std::lock_guard l(mesh.inner_lock());
    if (accept && mesh.inner().state.kind != MeshState::Kind::Running) return fail_with(MeshError::Kind::NotEnabled);
    auto account = mesh.paths()->current_account_id();
    if (!account) return fail_with(MeshError::Kind::AccountChanged);
    return std::move(*account);
}

}  // namespace

std::vector<std::string> seed_authorized_from_mirror(const fs::path& folder, std::string_view account) {
    auto keys = identity::read_authorized_pubkeys_mirror(folder, account);
    if (!keys || keys->empty()) return {};
    at(log::Level::Info, "[Mesh] seeded authorized_pubkeys source:mirror n:{}", keys->size());
    return std::move(*keys);
}

rt::Task<MeshResult<MeshStatusView>> set_accepting_incoming(std::shared_ptr<MeshService> mesh, bool accept) {
    auto account = mesh->paths()->current_account_id();
    if (!account) co_return fail_with(MeshError::Kind::AccountChanged);
    const auto generation = mesh->account_generation();
    auto guard = co_await mesh->op_lock().lock();
    if (!guard) co_return std::unexpected(MeshError::io("Mesh operation cancelled"));
    if (auto bound = check_account_binding(*mesh, *account, generation); !bound)
        co_return std::unexpected(bound.error());
    auto owner = owner_for(*mesh, accept);
    if (!owner) co_return std::unexpected(owner.error());
    const auto client = local_api_client(*mesh);
    if (accept) {
        if (auto armed = co_await arm_locked(mesh, client, *owner); !armed) co_return std::unexpected(armed.error());
    } else {
        co_await disarm_locked(mesh, client);
    }
    {
        std::lock_guard l(mesh->inner_lock());
        mesh->inner().accepting_incoming = accept;
        mesh->inner().serve_failing = false;
    }
    at(log::Level::Info, "[Mesh] set_accepting_incoming accept:{}", accept ? "true" : "false");
    // Peers learn the new choice from this device's own host record; a failed publication is logged by it.
    if (auto self = running_self_inputs(*mesh)) (void)co_await self_push(mesh, std::move(*self));
    co_return co_await mesh->status();
}

bool inbound_desired(MeshService& mesh) {
    std::lock_guard l(mesh.inner_lock());
    return mesh.inner().state.kind == MeshState::Kind::Running && mesh.inner().accepting_incoming;
}

rt::Task<MeshResult<std::optional<Endpoint>>> rearm_inbound_listener(std::shared_ptr<MeshService> mesh) {
    auto guard = co_await mesh->op_lock().lock();
    if (!guard) co_return std::unexpected(MeshError::io("Mesh operation cancelled"));
    std::string account;
    {
        std::lock_guard l(mesh->inner_lock());
        const auto& in = mesh->inner();
        if (in.state.kind != MeshState::Kind::Running || !in.accepting_incoming) co_return std::optional<Endpoint>{};
        auto signed_in = mesh->paths()->current_account_id();
        if (!signed_in) co_return fail_with(MeshError::Kind::AccountChanged);
        account = std::move(*signed_in);
    }
    if (auto stopped = co_await stop_server(mesh); !stopped && !not_running(stopped))
        at(log::Level::Warn, "[Mesh] re-arm: stale listener stop err:{}", stopped.error().text());
    const auto client = local_api_client(*mesh);
    auto armed = co_await arm_locked(mesh, client, std::move(account));
    if (!armed) {
        // The daemon never keeps forwarding to a port this device no longer serves.
        if (auto cleared = co_await mesh_daemon::clear_serve_config(client); !cleared)
            at(log::Level::Warn, "[Mesh] clear_serve_config after failed re-arm err:{}", cleared.error().display());
        co_return std::unexpected(armed.error());
    }
    co_return std::optional<Endpoint>{*armed};
}

}  // namespace orv::mesh_service
