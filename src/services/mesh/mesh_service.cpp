#include "services/mesh/mesh_service.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "core/env_number.hpp"
#include "core/text.hpp"
#include "filelog/log.hpp"
#include "platform/unix_socket.hpp"
#include "services/mesh/mesh_health_loop.hpp"
#include "services/mesh/mesh_sidecar.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"

namespace orv {
namespace {

json::Ordered optional_text(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(); }

std::string debug_text(std::string_view s) {
    std::string out;
    json::append_string(out, s);
    return out;
}

std::string debug_optional(const std::optional<std::string>& v) { return v ? "Some(" + debug_text(*v) + ")" : "None"; }

}  // namespace

json::Ordered MeshState::to_json() const {
    json::Ordered out;
    switch (kind) {
        case Kind::Disabled:
            out["state"] = "disabled";
            break;
        case Kind::Starting:
            out["state"] = "starting";
            break;
        case Kind::Running:
            out["state"] = "running";
            out["tailnet_ip"] = tailnet_ip;
            out["magic_dns"] = optional_text(magic_dns);
            out["node_id"] = optional_text(node_id);
            break;
        case Kind::Failed:
            out["state"] = "failed";
            out["reason"] = reason;
            break;
    }
    return out;
}

std::string MeshState::debug() const {
    switch (kind) {
        case Kind::Disabled:
            return "Disabled";
        case Kind::Starting:
            return "Starting";
        case Kind::Running:
            return "Running { tailnet_ip: " + debug_text(tailnet_ip) + ", magic_dns: " + debug_optional(magic_dns) +
                   ", node_id: " + debug_optional(node_id) + " }";
        case Kind::Failed:
            return "Failed { reason: " + debug_text(reason) + " }";
    }
    return {};
}

json::Ordered MeshStatusView::to_json() const {
    json::Ordered out;
    out["enabled"] = enabled;
    out["tailnetIp"] = optional_text(tailnet_ip);
    out["acceptingIncoming"] = accepting_incoming;
    out["state"] = state.to_json();
    out["selfPublishFailing"] = self_publish_failing;
    out["serving"] = serving;
    out["serveFailing"] = serve_failing;
    out["localGitMissing"] = local_git_missing;
    return out;
}

MeshTimings MeshTimings::from_env() {
    MeshTimings t;
    if (auto ms = positive_from_env("ORVTERMINAL_TEST_MESH_RUNNING_WAIT_MS"))
        t.running_wait = std::chrono::milliseconds(*ms);
    if (auto ms = positive_from_env("ORVTERMINAL_TEST_MESH_EXCHANGE_LIMIT_MS"))
        t.exchange_limit = std::chrono::milliseconds(*ms);
    auto ms_from_env = [](const char* name, std::chrono::milliseconds& into) {
        if (auto ms = positive_from_env(name)) into = std::chrono::milliseconds(*ms);
    };
    ms_from_env("ORVTERMINAL_TEST_MESH_ENROLL_DEADLINE_MS", t.enroll_deadline);
    ms_from_env("ORVTERMINAL_TEST_MESH_RECONNECT_WAIT_MS", t.reconnect_wait);
    ms_from_env("ORVTERMINAL_TEST_MESH_REDEEM_RETRY_MS", t.redeem_retry);
    ms_from_env("ORVTERMINAL_TEST_MESH_AUTHORITY_PERIOD_MS", t.authority_period);
    ms_from_env("ORVTERMINAL_TEST_MESH_KEY_VALIDITY_MS", t.key_validity);
    if (auto port = positive_from_env("ORVTERMINAL_TEST_MESH_SOCKS5_PORT"); port && *port <= 65535)
        t.socks5_port = static_cast<std::uint16_t>(*port);
    return t;
}

MeshService::MeshService(std::shared_ptr<Paths> paths, std::shared_ptr<SyncService> sync, std::shared_ptr<Database> db,
                         MeshTimings timings)
    : paths_(std::move(paths)),
      sync_(std::move(sync)),
      db_(std::move(db)),
      timings_(timings),
      ssh_server_(std::make_shared<mesh_ssh::MeshSshServer>()) {}

std::shared_ptr<MeshService> MeshService::create(std::shared_ptr<Paths> paths, std::shared_ptr<SyncService> sync,
                                                 std::shared_ptr<Database> db, MeshTimings timings) {
    auto mesh = std::make_shared<MeshService>(std::move(paths), std::move(sync), std::move(db), timings);
    mesh_service::install_unknown_pubkey_hook(mesh);
    return mesh;
}

MeshService::~MeshService() {
    // The supervisor holds the daemon and ends it when its kill signal goes with the state; this only logs.
    std::unique_lock l(inner_m_, std::try_to_lock);
    if (!l.owns_lock()) {
        log::warn("[Mesh] Drop: inner mutex contended, skipping pid kill");
        return;
    }
    if (inner_.sidecar_pid) log::info("[Mesh] Drop: SIGKILL pid:{}", *inner_.sidecar_pid);
    inner_.kill_signal.reset();
}

rt::Task<MeshStatusView> MeshService::status() {
    auto server = ssh_server_;
    auto health = [server] { return server->listener_health(); };
    const auto listener = co_await rt::spawn_blocking(std::move(health));
    const bool listening = listener.state == mesh_ssh::ListenerHealth::State::Serving;
    std::lock_guard l(inner_m_);
    MeshStatusView v;
    const auto kind = inner_.state.kind;
    v.enabled = kind == MeshState::Kind::Starting || kind == MeshState::Kind::Running;
    if (kind == MeshState::Kind::Running) v.tailnet_ip = inner_.state.tailnet_ip;
    v.accepting_incoming = inner_.accepting_incoming;
    v.state = inner_.state;
    v.self_publish_failing = inner_.self_publish_failing;
    v.serving = kind == MeshState::Kind::Running && inner_.accepting_incoming && listening;
    v.serve_failing = inner_.serve_failing;
    v.local_git_missing = inner_.local_git_missing;
    co_return v;
}

MeshState MeshService::state() {
    std::lock_guard l(inner_m_);
    return inner_.state;
}

std::size_t MeshService::live_session_count() const { return ssh_server_->connection_count(); }

namespace mesh_service {

std::string user_segment(std::string_view login) {
    std::string out;
    for (char c : login)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') out += c;
    return out.empty() ? "default" : out;
}

std::filesystem::path pipe_name() {
    const char* user = std::getenv("USER");
    std::string login = user ? user : "";
    if (login.empty())
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) login = pw->pw_name;
    auto dir = platform::private_runtime_dir();
    // Without a private folder the socket path names a folder that cannot be made, so every request reports
    // the socket missing instead of talking to a socket someone else may have put there.
    std::filesystem::path base = dir ? *dir : std::filesystem::path("/nonexistent-private-runtime-dir");
    return base / ("orvantix-mesh-" + user_segment(login) + "-tailscaled.sock");
}

mesh_daemon::LocalApiClient local_api_client(const MeshService& mesh) {
    return mesh_daemon::LocalApiClient(pipe_name(), mesh.timings().exchange_limit);
}

bool daemon_listening(const std::filesystem::path& socket) {
    auto attempt = platform::connect_unix(socket);
    return std::holds_alternative<platform::UnixConnected>(attempt) ||
           std::holds_alternative<platform::UnixBusy>(attempt);
}

MeshResult<void> check_account_binding(MeshService& mesh, std::string_view account, std::uint64_t generation) {
    auto bound = mesh.paths()->current_account_id();
    if (!bound || *bound != account || mesh.account_generation() != generation)
        return std::unexpected(MeshError::of(MeshError::Kind::AccountChanged));
    return {};
}

bool records_sidecar(MeshService& mesh, std::optional<std::uint32_t> pid) {
    std::lock_guard l(mesh.inner_lock());
    return mesh.inner().sidecar_pid == pid;
}

std::string classify_login_error(const mesh_daemon::BackendState& state, const std::vector<std::string>& health,
                                 std::string_view control_url) {
    static constexpr std::string_view kTransport[] = {
        "deadline exceeded",  "timeout",          "timed out",        "context canceled",
        "connection refused", "connection reset", "no route to host", "network is unreachable",
        "no such host"};
    std::string_view host = control_url;
    while (host.starts_with("https://")) host.remove_prefix(8);
    while (host.starts_with("http://")) host.remove_prefix(7);
    host = host.substr(0, host.find('/'));
    for (const auto& message : health) {
        const auto lower = text::ascii_lower(message);
        if (lower.find("fetch control key") == std::string::npos && lower.find("login error") == std::string::npos)
            continue;
        for (auto t : kTransport)
            if (lower.find(t) != std::string::npos)
                return fmt::format(
                    "mesh control server unreachable — a VPN or proxy may be blocking {}; add {} to its direct/bypass "
                    "rules and retry. tailscaled: {}",
                    host, host, message);
    }
    auto text = fmt::format("tailscaled stuck in {} after 30s", state.debug());
    if (!health.empty()) text += " — tailscaled: " + health.front();
    return text;
}

}  // namespace mesh_service
}  // namespace orv
