#include "services/mesh/mesh_sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdlib>

#include "filelog/log.hpp"
#include "platform/unix_socket.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"

namespace orv::mesh_service {
namespace {

namespace asio = rt::asio;
namespace fs = std::filesystem;
constexpr std::string_view kTarget = "orvantix_terminal::services::mesh_service";
constexpr std::string_view kSidecarName = "tailscaled";
// The folder of the desktop application's sources in a development checkout.
constexpr std::string_view kAppSourceFolder = "desktop";

std::string pid_text(std::optional<std::uint32_t> pid) { return pid ? "Some(" + std::to_string(*pid) + ")" : "None"; }

template <typename... Args>
void at(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, f, std::forward<Args>(args)...);
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The daemon ended on its own: the mesh fails with the reason, unless something else already moved it on.
void on_daemon_death(const std::shared_ptr<MeshService>& mesh, const std::string& reason) {
    bool was_running = false;
    {
        std::lock_guard l(mesh->inner_lock());
        auto& in = mesh->inner();
        const auto kind = in.state.kind;
        if (kind != MeshState::Kind::Starting && kind != MeshState::Kind::Running) return;
        was_running = kind == MeshState::Kind::Running;
        in.state = MeshState::failed(reason);
        in.accepting_incoming = false;
        in.self_label.reset();
        in.self_publish_failing = false;
        in.serve_failing = false;
        in.published_serving.reset();
        in.supervisor.reset();
        in.sidecar_pid.reset();
        in.health_loop.reset();
        // Dropping the sender fires it; this supervisor is past listening.
        in.kill_signal.reset();
    }
    if (!was_running) return;
    if (auto stopped = mesh->ssh_server()->stop(); !stopped)
        at(log::Level::Warn, "[Mesh] supervisor OOB-death ssh_server stop err:{}", stopped.error().text());
}

rt::Task<void> either(rt::CancelToken a, rt::CancelToken b) {
    using namespace asio::experimental::awaitable_operators;
    co_await rt::on_strand(a.cancelled() || b.cancelled());
}

rt::Task<void> supervise(std::unique_ptr<platform::DaemonChild> child, std::weak_ptr<MeshService> weak,
                         rt::CancelToken kill, std::shared_ptr<Supervisor> self, fs::path socket) {
    using namespace asio::experimental::awaitable_operators;
    const auto pid = std::optional<std::uint32_t>(static_cast<std::uint32_t>(child->pid()));
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor exit_fd(ex, ::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0));
    auto ended = [&exit_fd]() -> rt::Task<void> {
        (void)co_await exit_fd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    };
    auto which = co_await rt::on_strand(either(kill, self->abort) || ended());
    if (which.index() == 0 || kill.is_cancelled()) {
        if (!self->abort.is_cancelled()) {
            at(log::Level::Info, "[Mesh] supervisor: kill signal received pid:{} — graceful shutdown", pid_text(pid));
            at(log::Level::Info, "[Mesh] kill_child pid:{}", *pid);
            if (auto k = child->kill(); !k) at(log::Level::Warn, "[Mesh] kill_child start_kill err:{}", k.error());
            co_await rt::on_strand(ended() || self->abort.cancelled());
        }
        child.reset();
        remove_stale_socket(socket);
        self->finished.cancel();
        co_return;
    }
    auto exit = child->try_reap();
    const auto reason = exit ? "tailscaled exited unexpectedly status:" + exit->text()
                             : std::string("tailscaled wait() errored: no exit status — daemon likely gone");
    at(log::Level::Warn, "[Mesh] supervisor: {} pid:{}", reason, pid_text(pid));
    // Before the state moves on: a daemon started by the next enable may bind the same path.
    remove_stale_socket(socket);
    if (auto mesh = weak.lock()) {
        auto job = [mesh, reason] { on_daemon_death(mesh, reason); };
        co_await rt::spawn_blocking(std::move(job));
    }
    child.reset();
    self->finished.cancel();
}

}  // namespace

std::vector<std::string> sidecar_args(const fs::path& state_dir, const fs::path& socket, std::uint16_t socks5_port) {
    return {"--tun=userspace-networking",
            fmt::format("--socks5-server=localhost:{}", socks5_port),
            "--statedir",
            state_dir.string(),
            "--socket",
            socket.string(),
            "--no-logs-no-support"};
}

std::vector<std::string> sidecar_env() {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env{std::string("PATH=") + (path ? path : ""), "TS_NO_LOGS_NO_SUPPORT=true"};
    if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
    return env;
}

void kill_orphan_sidecars(const fs::path& folder) {
    auto pids = platform::kill_matching(kSidecarName, "--statedir", folder.string());
    if (pids.empty()) return;
    std::string list;
    for (auto p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
    at(log::Level::Warn, "[Mesh] kill_orphan_sidecars: killed orphan pids:{}", list);
}

MeshResult<fs::path> locate_sidecar(const fs::path& data_dir, const fs::path& program) {
    std::vector<fs::path> tried;
    auto check = [&tried](fs::path p) -> std::optional<fs::path> {
        if (path_exists(p)) return p;
        tried.push_back(std::move(p));
        return std::nullopt;
    };
    if (!program.empty()) {
        const auto dir = program.parent_path();
        if (auto p = check(dir / kSidecarName)) return *p;
        for (int n = 2; n <= 4; ++n) {
            fs::path ancestor = dir;
            bool ok = true;
            for (int i = 0; i < n; ++i) {
                if (!ancestor.has_relative_path()) {
                    ok = false;
                    break;
                }
                ancestor = ancestor.parent_path();
            }
            if (!ok) continue;
            if (auto p = check(ancestor / kAppSourceFolder / "binaries" / kSidecarName)) return *p;
            if (auto p = check(ancestor / "binaries" / kSidecarName)) return *p;
        }
    }
    if (auto p = check(data_dir / "binaries" / kSidecarName)) return *p;
    fs::path named = tried.front();
    for (const auto& t : tried)
        if (std::any_of(t.begin(), t.end(), [](const fs::path& c) { return c == kAppSourceFolder; })) {
            named = t;
            break;
        }
    return std::unexpected(MeshError::of(MeshError::Kind::SidecarNotFound, named.string()));
}

MeshResult<std::unique_ptr<platform::DaemonChild>> spawn_sidecar(const fs::path& executable, const fs::path& state_dir,
                                                                 const fs::path& socket, const fs::path& data_dir,
                                                                 std::uint16_t socks5_port) {
    platform::DaemonSpec spec{executable, sidecar_args(state_dir, socket, socks5_port), sidecar_env(), {}, {}};
    const auto log_path = data_dir / "logs" / "tailscaled.log";
    platform::UniqueFd out(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::UniqueFd err;
    if (!out) {
        at(log::Level::Warn, "[Mesh] could not open tailscaled log, output discarded path:{} err:{}", log_path.string(),
           last_os_error());
    } else {
        err.reset(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
        if (!err)
            at(log::Level::Warn, "[Mesh] could not clone tailscaled log handle, stderr discarded err:{}",
               last_os_error());
        spec.output_fd = out.get();
        if (err) spec.error_fd = err.get();
        at(log::Level::Info, "[Mesh] tailscaled output -> {}", log_path.string());
    }
    at(log::Level::Info, "[Mesh] spawn bin:{} state_dir:{} socket:{}", executable.string(), state_dir.string(),
       socket.string());
    auto child = platform::launch_daemon(spec);
    if (!child) {
        at(log::Level::Error, "[Mesh] spawn failed err:{}", child.error());
        return std::unexpected(MeshError::of(MeshError::Kind::Spawn, child.error()));
    }
    at(log::Level::Info, "[Mesh] sidecar: tailscaled bound to the program's life (parent-death signal) pid:Some({})",
       (*child)->pid());
    return std::move(*child);
}

std::shared_ptr<Supervisor> start_supervisor(std::unique_ptr<platform::DaemonChild> child,
                                             std::weak_ptr<MeshService> mesh, rt::CancelToken kill, fs::path socket) {
    auto self = std::make_shared<Supervisor>();
    rt::spawn(supervise(std::move(child), std::move(mesh), std::move(kill), self, std::move(socket)));
    return self;
}

void sweep_leftover_sidecars(const fs::path& data_dir, const fs::path& folder) {
    kill_orphan_sidecars(folder);
    std::error_code ec;
    if (fs::is_directory(platform::runtime_dir_path(), ec)) remove_stale_socket(pipe_name(data_dir));
}

void remove_stale_socket(const fs::path& socket) {
    struct stat st {};
    if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || daemon_listening(socket)) return;
    if (::unlink(socket.c_str()) == 0)
        at(log::Level::Info, "[Mesh] removed the daemon's socket path:{}", socket.string());
    else if (errno != ENOENT)
        at(log::Level::Warn, "[Mesh] could not remove the daemon's socket path:{} err:{}", socket.string(),
           last_os_error());
}

rt::Task<void> join_supervisor(std::shared_ptr<Supervisor> supervisor, std::string_view label,
                               const MeshTimings& timings) {
    // The result is taken apart from the test: GCC 12 miscompiles a co_await inside an if condition here.
    const bool ended = co_await rt::with_timeout(timings.join_limit, supervisor->finished.cancelled());
    if (ended) co_return;
    at(log::Level::Warn,
       "[Mesh] {} supervisor join timed out at 6s — aborting task to force-drop Child (kill_on_drop SIGKILL)", label);
    supervisor->abort.cancel();
    (void)co_await rt::with_timeout(timings.join_abort_limit, supervisor->finished.cancelled());
}

}  // namespace orv::mesh_service

namespace orv {

namespace {

rt::Task<void> shutdown_cleanup(std::shared_ptr<MeshService> mesh) {
    auto client = mesh_service::local_api_client(*mesh);
    bool own_daemon = false;
    {
        std::lock_guard l(mesh->inner_lock());
        own_daemon = mesh->inner().supervisor != nullptr;
    }
    // Only a daemon this run started is asked: a socket without one is left from an earlier run.
    if (own_daemon && mesh_service::daemon_listening(client.socket())) {
        if (auto r = co_await mesh_daemon::clear_serve_config(client); !r)
            log::at(log::Level::Warn, "orvantix_terminal::services::mesh_service",
                    "[Mesh] shutdown cleanup: clear_serve_config failed (non-fatal) err:{}", r.error().display());
        if (auto r = co_await mesh_daemon::want_running_off(client); !r)
            log::at(log::Level::Warn, "orvantix_terminal::services::mesh_service",
                    "[Mesh] shutdown cleanup: want_running_off failed (non-fatal) err:{}", r.error().display());
    }
    auto server = mesh->ssh_server();
    auto stop = [server] { return server->stop(); };
    auto stopped = co_await rt::spawn_blocking(std::move(stop));
    if (!stopped && stopped.error().kind != mesh_ssh::MeshSshServerError::Kind::NotRunning)
        log::at(log::Level::Warn, "orvantix_terminal::services::mesh_service",
                "[Mesh] shutdown cleanup: ssh_server stop failed (non-fatal) err:{}", stopped.error().text());
}

}  // namespace

rt::Task<void> MeshService::shutdown_sidecar() {
    constexpr std::string_view target = "orvantix_terminal::services::mesh_service";
    auto self = shared_from_this();
    log::at(log::Level::Info, target, "[Mesh] shutdown_sidecar: phase 1 — best-effort resource cleanup");
    (void)co_await rt::with_timeout(timings_.shutdown_cleanup_limit, shutdown_cleanup(self));
    log::at(log::Level::Info, target, "[Mesh] shutdown_sidecar: phase 2 — graceful disable (op_lock <= 2s)");
    auto guard = co_await rt::with_timeout(timings_.shutdown_lock_limit, op_lock_.lock());
    if (guard && *guard) {
        (void)co_await mesh_service::disable_locked(self);
    } else {
        log::at(log::Level::Warn, target,
                "[Mesh] shutdown_sidecar: op_lock contended after 2s — relying on phase 3 SIGKILL");
        std::unique_ptr<mesh_service::KillSignal> kill;
        std::shared_ptr<mesh_service::Supervisor> supervisor;
        {
            std::lock_guard l(inner_m_);
            inner_.state = MeshState{};
            inner_.accepting_incoming = false;
            inner_.self_label.reset();
            inner_.self_publish_failing = false;
            inner_.serve_failing = false;
            inner_.local_git_missing = false;
            inner_.sidecar_pid.reset();
            inner_.published_serving.reset();
            inner_.health_loop.reset();
            kill = std::move(inner_.kill_signal);
            supervisor = std::move(inner_.supervisor);
        }
        if (kill) kill->fire();
        if (supervisor) co_await mesh_service::join_supervisor(supervisor, "shutdown_sidecar", timings_);
    }
    guard.reset();
    log::at(log::Level::Info, target, "[Mesh] shutdown_sidecar: phase 3 — orphan SIGKILL sweep");
    mesh_service::kill_orphan_sidecars(mesh_service::mesh_state_dir(*paths_));
    log::at(log::Level::Info, target, "[Mesh] shutdown_sidecar complete");
}

}  // namespace orv
