// Turning the mesh off while the program keeps running: the disable shared by the command, the enable's
// roll-back and the exit, and the sign-out of the account's mesh.
#include <filesystem>

#include "filelog/log.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh/mesh_sidecar.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"

namespace orv::mesh_service {
namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::mesh_service";

rt::Task<void> stop_ssh_server(std::shared_ptr<MeshService> mesh) {
    auto server = mesh->ssh_server();
    auto stop = [server] { (void)server->stop(); };
    co_await rt::spawn_blocking(std::move(stop));
}

}  // namespace

rt::Task<MeshResult<void>> disable_locked(std::shared_ptr<MeshService> mesh) {
    std::unique_ptr<KillSignal> kill;
    std::shared_ptr<Supervisor> supervisor;
    {
        std::lock_guard l(mesh->inner_lock());
        auto& in = mesh->inner();
        if (in.state.kind == MeshState::Kind::Disabled)
            co_return std::unexpected(MeshError::of(MeshError::Kind::NotEnabled));
        in.state = MeshState{};
        in.accepting_incoming = false;
        in.self_label.reset();
        in.self_publish_failing = false;
        in.self_push_waits_for_key = false;
        in.serve_failing = false;
        in.local_git_missing = false;
        in.sidecar_pid.reset();
        in.published_serving.reset();
        in.health_loop.reset();
        kill = std::move(in.kill_signal);
        supervisor = std::move(in.supervisor);
    }
    log::at(log::Level::Info, kTarget, "[Mesh] disable");
    co_await stop_ssh_server(mesh);
    auto client = local_api_client(*mesh);
    if (mesh_service::daemon_listening(client.socket())) {
        if (auto r = co_await mesh_daemon::clear_serve_config(client); !r)
            log::at(log::Level::Warn, kTarget, "[Mesh] clear_serve_config failed (non-fatal) err:{}",
                    r.error().display());
        if (auto r = co_await mesh_daemon::want_running_off(client); !r)
            log::at(log::Level::Warn, kTarget, "[Mesh] want_running_off failed (non-fatal) err:{}",
                    r.error().display());
    }
    if (kill) kill->fire();
    if (supervisor) co_await join_supervisor(supervisor, "disable_locked", mesh->timings());
    co_return MeshResult<void>{};
}

rt::Task<MeshResult<rt::AsyncMutex::Guard>> on_sign_out(std::shared_ptr<MeshService> mesh) {
    auto guard = co_await mesh->op_lock().lock();
    if (!guard) co_return std::unexpected(MeshError::io("Mesh operation cancelled"));
    mesh->advance_account_generation();
    auto server = mesh->ssh_server();
    auto restrict = [server] { return server->apply_access_policy(std::vector<mesh_ssh::Fingerprint>{}); };
    auto applied = co_await rt::spawn_blocking(std::move(restrict));
    if (!applied) co_return std::unexpected(MeshError::of(MeshError::Kind::AccessPolicy, applied.error().text()));
    (void)co_await disable_locked(mesh);
    co_await stop_ssh_server(mesh);
    server->set_authorized_pubkeys({});
    mesh->paths()->clear_user();
    mesh->advance_account_generation();
    co_return std::move(guard);
}

}  // namespace orv::mesh_service
