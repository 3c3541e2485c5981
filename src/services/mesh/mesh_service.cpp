#include "services/mesh/mesh_service.hpp"

#include <netinet/in.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "core/env_number.hpp"
#include "core/text.hpp"
#include "filelog/log.hpp"
#include "platform/unix_socket.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_health_loop.hpp"
#include "services/mesh/mesh_sidecar.hpp"
#include "services/mesh_ssh/identity.hpp"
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
    out["socks5Proxy"] = optional_text(socks5_proxy);
    out["sshKeyFile"] = optional_text(ssh_key_file);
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
    if (kind == MeshState::Kind::Running && inner_.socks5_port)
        v.socks5_proxy = fmt::format("127.0.0.1:{}", *inner_.socks5_port);
    if (kind == MeshState::Kind::Running && paths_)
        v.ssh_key_file = (mesh_service::mesh_state_dir(*paths_) / mesh_ssh::identity::kPrivateKeyFile).string();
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

std::string data_dir_tag(const std::filesystem::path& data_dir) {
    const auto normal = [](const std::filesystem::path& p) {
        std::error_code ec;
        auto c = std::filesystem::weakly_canonical(p, ec);
        auto text = (ec ? p : c).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    const auto path = normal(data_dir);
    if (path == normal(default_app_data_dir())) return {};
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(path.data()), path.size());
    return mesh_ssh::keytext::hex_lower(digest, 6);
}

std::filesystem::path pipe_name(const std::filesystem::path& data_dir) {
    const char* user = std::getenv("USER");
    std::string login = user ? user : "";
    if (login.empty())
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) login = pw->pw_name;
    auto dir = platform::private_runtime_dir();
    // Without a private folder the socket path names a folder that cannot be made, so every request reports
    // the socket missing instead of talking to a socket someone else may have put there.
    std::filesystem::path base = dir ? *dir : std::filesystem::path("/nonexistent-private-runtime-dir");
    const auto tag = data_dir_tag(data_dir);
    return base / ("orvantix-mesh-" + user_segment(login) + (tag.empty() ? "" : "-" + tag) + "-tailscaled.sock");
}

std::uint16_t preferred_socks5_port(const std::filesystem::path& data_dir, std::uint16_t configured) {
    const auto tag = data_dir_tag(data_dir);
    if (tag.empty() || configured != kProductSocks5Port) return configured;
    unsigned long n = 0;
    std::from_chars(tag.data(), tag.data() + tag.size(), n, 16);
    return static_cast<std::uint16_t>(41100 + n % 900);
}

namespace {

// Binds a loopback TCP port as a daemon would (address reuse on) and answers the port bound, or 0.
std::uint16_t bind_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        bound = ntohs(a.sin_port);
    ::close(fd);
    return bound;
}

}  // namespace

std::uint16_t choose_socks5_port(const std::filesystem::path& data_dir, std::uint16_t configured) {
    const auto preferred = preferred_socks5_port(data_dir, configured);
    if (data_dir_tag(data_dir).empty() || configured != kProductSocks5Port || bind_loopback(preferred) == preferred)
        return preferred;
    const auto any = bind_loopback(0);
    return any ? any : preferred;
}

std::string socks5_endpoint(MeshService& mesh) {
    std::optional<std::uint16_t> port;
    {
        std::lock_guard l(mesh.inner_lock());
        port = mesh.inner().socks5_port;
    }
    return fmt::format("127.0.0.1:{}",
                       port.value_or(preferred_socks5_port(mesh.paths()->data_dir(), mesh.timings().socks5_port)));
}

std::optional<std::string> own_daemon_socks5(MeshService& mesh, std::string_view requested) {
    auto own = socks5_endpoint(mesh);
    if (requested == fmt::format("127.0.0.1:{}", kProductSocks5Port) || requested == own) return own;
    return std::nullopt;
}

mesh_daemon::LocalApiClient local_api_client(const MeshService& mesh) {
    return mesh_daemon::LocalApiClient(pipe_name(mesh.paths()->data_dir()), mesh.timings().exchange_limit);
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
