// The enable flow of the mesh: launch the daemon, register it with the account's control server through its
// local API, wait until it runs, and switch the mesh to Running (or roll back).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "filelog/log.hpp"
#include "paths.hpp"
#include "platform/unix_socket.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh/mesh_sidecar.hpp"
#include "services/mesh_daemon/mesh_hostname.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"

namespace orv::mesh_service {
namespace {

namespace fs = std::filesystem;
namespace identity = mesh_ssh::identity;
using mesh_daemon::BackendState;
constexpr std::string_view kTarget = "orvantix_terminal::services::mesh_service";
constexpr std::string_view kLocalApiTarget = "orvantix_terminal::services::mesh_localapi";

template <typename... Args>
void at(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, f, std::forward<Args>(args)...);
}

std::unexpected<MeshError> fail_with(MeshError::Kind kind, std::string text = {}) {
    return std::unexpected(MeshError::of(kind, std::move(text)));
}

bool records_sidecar(MeshService& mesh, std::optional<std::uint32_t> pid) {
    std::lock_guard l(mesh.inner_lock());
    return mesh.inner().sidecar_pid == pid;
}

fs::path own_program() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

// Waits until the daemon's socket takes connections (a full queue counts as there). Gives the last error
// text when it never does, or when the daemon this enable started is gone meanwhile.
rt::Task<std::optional<std::string>> wait_for_socket(std::shared_ptr<MeshService> mesh, fs::path socket,
                                                     std::optional<std::uint32_t> pid) {
    const auto start = std::chrono::steady_clock::now();
    std::string last;
    for (;;) {
        auto attempt = platform::connect_unix(socket);
        if (std::holds_alternative<platform::UnixConnected>(attempt) ||
            std::holds_alternative<platform::UnixBusy>(attempt))
            co_return std::nullopt;
        if (auto* m = std::get_if<platform::UnixMissing>(&attempt)) last = os_error_text(m->error);
        if (auto* f = std::get_if<platform::UnixFailed>(&attempt)) last = os_error_text(f->error);
        if (!records_sidecar(*mesh, pid)) co_return "tailscaled exited before opening it: " + last;
        if (std::chrono::steady_clock::now() - start > mesh->timings().socket_wait) co_return last;
        co_await rt::sleep(mesh->timings().socket_poll);
    }
}

// start, then an interactive login when the daemon needs one; the first failing request's error.
rt::Task<mesh_daemon::LocalApiResult<void>> register_daemon(const mesh_daemon::LocalApiClient& client,
                                                            std::string auth_key, std::string control_url,
                                                            std::string hostname, bool saved) {
    log::at(log::Level::Info, kLocalApiTarget, "[MeshLocalAPI] start control_url:{} hostname:{} authkey_bytes:{}",
            control_url, hostname, auth_key.size());
    auto body = mesh_daemon::start_options_text(auth_key, control_url, hostname);
    auto started = co_await mesh_daemon::localapi_request(client, "POST", "/localapi/v0/start", std::move(body));
    if (!started) co_return std::unexpected(std::move(started.error()));
    if (auth_key.empty()) {
        auto status = co_await mesh_daemon::get_status(client);
        if (!status) co_return std::unexpected(std::move(status.error()));
        const auto k = status->backend_state.kind;
        if (saved || k == BackendState::Kind::Starting || k == BackendState::Kind::Running)
            co_return mesh_daemon::LocalApiResult<void>{};
    }
    log::at(log::Level::Info, kLocalApiTarget, "[MeshLocalAPI] login-interactive");
    auto login = co_await mesh_daemon::localapi_request(client, "POST", "/localapi/v0/login-interactive");
    if (!login) co_return std::unexpected(std::move(login.error()));
    co_return mesh_daemon::LocalApiResult<void>{};
}

// The running mesh is undone: the daemon stopped and the state left failed with the reason.
rt::Task<void> roll_back(std::shared_ptr<MeshService> mesh, std::string account, std::uint64_t generation,
                         std::optional<std::uint32_t> pid, const MeshError& e) {
    if (check_account_binding(*mesh, account, generation) && records_sidecar(*mesh, pid)) {
        mesh->ssh_server()->set_authorized_pubkeys({});
        (void)co_await disable_locked(mesh);
        co_await mark_failed(mesh, "Mesh completion failed: " + e.display());
    }
    at(log::Level::Warn, "[Mesh] Mesh completion rolled back error:{}", e.display());
}

struct Registered {
    std::string tailnet_ip;
    std::optional<std::string> dns;
    std::optional<std::string> node;
};

// The last steps: the state becomes Running when the enable still owns the mesh, else everything is undone.
rt::Task<MeshResult<MeshStatusView>> complete(std::shared_ptr<MeshService> mesh, rt::AsyncMutex::Guard guard,
                                              std::string account, std::uint64_t generation,
                                              std::optional<std::uint32_t> pid, Registered r) {
    std::optional<MeshError> failure;
    if (auto bound = check_account_binding(*mesh, account, generation); !bound) failure = bound.error();
    if (!failure) {
        std::lock_guard l(mesh->inner_lock());
        auto& in = mesh->inner();
        if (in.sidecar_pid != pid || in.state.kind != MeshState::Kind::Starting)
            failure = MeshError::of(MeshError::Kind::AccountChanged);
        else
            in.state = MeshState::running(r.tailnet_ip, r.dns, r.node);
    }
    if (failure) {
        co_await roll_back(mesh, account, generation, pid, *failure);
        co_return std::unexpected(*failure);
    }
    auto view = co_await mesh->status();
    guard.release();
    co_return view;
}

}  // namespace

rt::Task<void> mark_failed(std::shared_ptr<MeshService> mesh, std::string reason) {
    std::unique_ptr<KillSignal> kill;
    std::shared_ptr<Supervisor> supervisor;
    {
        std::lock_guard l(mesh->inner_lock());
        auto& in = mesh->inner();
        in.state = MeshState::failed(std::move(reason));
        in.sidecar_pid.reset();
        kill = std::move(in.kill_signal);
        supervisor = std::move(in.supervisor);
    }
    if (kill) kill->fire();
    if (supervisor) co_await join_supervisor(supervisor, "mark_failed", mesh->timings());
}

rt::Task<MeshResult<MeshStatusView>> mesh_enable_start(std::shared_ptr<MeshService> mesh, std::string auth_key,
                                                       std::string control_url, std::string hostname,
                                                       std::string account, std::uint64_t generation) {
    auto guard = co_await mesh->op_lock().lock();
    if (!guard) co_return fail_with(MeshError::Kind::Io, "Mesh operation cancelled");
    if (auto bound = check_account_binding(*mesh, account, generation); !bound)
        co_return std::unexpected(bound.error());
    if (auto k = mesh->state().kind; k == MeshState::Kind::Starting || k == MeshState::Kind::Running)
        co_return fail_with(MeshError::Kind::AlreadyEnabled);
    at(log::Level::Info, "[Mesh] enable login_server:{} hostname:{}", control_url, hostname);

    const auto folder = mesh_state_dir(*mesh->paths());
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        co_return fail_with(MeshError::Kind::Io, last_os_error());
    const bool saved = fs::exists(folder / "enrollment.json", ec);

    auto ensure = [folder] { return identity::ensure_identity(folder, identity::kMeshKeyComment); };
    auto id = co_await rt::spawn_blocking(std::move(ensure));
    if (!id) {
        at(log::Level::Warn,
           "[Mesh] mesh identity generate failed err:{} — incoming SSH will be impossible until resolved",
           id.error().display());
    } else if (auto fp = identity::fingerprint_of(*id)) {
        at(log::Level::Info, "[Mesh] mesh identity ready fingerprint:{}", *fp);
    }
    kill_orphan_sidecars(folder);

    const auto data_dir = mesh->paths()->data_dir();
    auto executable = locate_sidecar(data_dir, own_program());
    if (!executable) co_return std::unexpected(executable.error());
    const auto socket = pipe_name();
    auto client = mesh_daemon::LocalApiClient(socket, mesh->timings().exchange_limit);
    ensure_private_dir(data_dir / "logs");
    auto child = spawn_sidecar(*executable, folder, socket, data_dir, mesh->timings().socks5_port);
    if (!child) co_return std::unexpected(child.error());
    const std::optional<std::uint32_t> pid = static_cast<std::uint32_t>((*child)->pid());
    auto kill = std::make_unique<KillSignal>();
    auto supervisor = start_supervisor(std::move(*child), mesh, kill->token);
    {
        std::lock_guard l(mesh->inner_lock());
        auto& in = mesh->inner();
        in.sidecar_pid = pid;
        in.supervisor = std::move(supervisor);
        in.kill_signal = std::move(kill);
        in.state = MeshState{MeshState::Kind::Starting};
    }

    if (auto missing = co_await wait_for_socket(mesh, socket, pid)) {
        at(log::Level::Error, "[Mesh] socket never appeared path:{} err:{}", socket.string(), *missing);
        if (records_sidecar(*mesh, pid))
            co_await mark_failed(mesh, "tailscaled didn't open LocalAPI socket: " + *missing);
        co_return fail_with(MeshError::Kind::Registration, *missing);
    }
    const auto registered_name = mesh_hostname::sanitize(hostname);
    if (registered_name != hostname)
        at(log::Level::Info, "[Mesh] registration hostname sanitized raw:{} registered:{}", hostname, registered_name);
    if (auto reg = co_await register_daemon(client, auth_key, control_url, registered_name, saved); !reg) {
        at(log::Level::Error, "[Mesh] LocalAPI /start failed err:{}", reg.error().display());
        co_await mark_failed(mesh, "registration failed: " + reg.error().display());
        co_return fail_with(MeshError::Kind::Registration, reg.error().display());
    }
    guard.release();

    auto owned = co_await mesh->op_lock().lock();
    if (!owned) co_return fail_with(MeshError::Kind::Io, "Mesh operation cancelled");
    if (auto bound = check_account_binding(*mesh, account, generation); !bound)
        co_return std::unexpected(bound.error());
    if (!records_sidecar(*mesh, pid)) co_return fail_with(MeshError::Kind::AccountChanged);
    auto status = co_await mesh_daemon::wait_until_running(client, mesh->timings().running_wait);
    if (!status) {
        at(log::Level::Error, "[Mesh] status poll failed err:{}", status.error().display());
        co_await mark_failed(mesh, "status poll failed: " + status.error().display());
        co_return fail_with(MeshError::Kind::Registration, status.error().display());
    }
    if (status->backend_state.kind != BackendState::Kind::Running) {
        auto message = classify_login_error(status->backend_state, status->health, control_url);
        at(log::Level::Warn, "[Mesh] {}", message);
        co_await mark_failed(mesh, message);
        co_return fail_with(MeshError::Kind::Registration, message);
    }
    // A daemon that runs without an address has not registered: publishing a placeholder address would send
    // the account's other devices to their own machine.
    if (status->tailscale_ips.empty()) {
        const std::string message = "tailscaled reported no tailnet address";
        at(log::Level::Warn, "[Mesh] {}", message);
        co_await mark_failed(mesh, "registration failed: " + message);
        co_return fail_with(MeshError::Kind::Registration, message);
    }
    Registered r{status->tailscale_ips.front(), status->self_dns_name, status->self_id};
    at(log::Level::Info, "[Mesh] registered tailnet_ip:{} node_id:{}", r.tailnet_ip, r.node.value_or("?"));
    {
        std::lock_guard l(mesh->inner_lock());
        auto& in = mesh->inner();
        in.self_label = hostname;
        if (in.state.kind != MeshState::Kind::Starting) {
            at(log::Level::Warn,
               "[Mesh] enable: state changed under us from Starting to {} — aborting Running transition",
               in.state.debug());
            co_return fail_with(MeshError::Kind::Registration, "tailscaled died mid-registration");
        }
        // Git is found on this platform without looking.
        in.local_git_missing = false;
    }
    co_return co_await complete(mesh, std::move(owned), std::move(account), generation, pid, std::move(r));
}

}  // namespace orv::mesh_service
