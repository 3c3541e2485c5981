#include "services/mesh/mesh_identity.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "filelog/log.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh/self_host.hpp"
#include "services/mesh_broker/mesh_broker.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "services/sync/sync_push.hpp"
#include "services/sync/sync_service.hpp"

namespace orv::mesh_service {
namespace fs = std::filesystem;
namespace identity = mesh_ssh::identity;

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::mesh_service";

// Withdraws this device's self host record from cloud sync; failures are logged and the reset goes on.
rt::Task<void> tombstone_self_host(std::shared_ptr<SyncService> sync, fs::path folder) {
    auto host_id = identity::load_or_create_host_id(folder);
    if (!host_id) co_return;
    auto token = sync->auth() ? sync_service::auth_token(*sync->auth()) : std::nullopt;
    std::vector<SyncAction> actions{SyncAction{SyncAction::Delete{WireEntityType::Host, *host_id}}};
    auto pushed = co_await sync_service::push(sync, std::move(actions), token.value_or(""));
    if (pushed)
        log::at(log::Level::Info, kTarget, "[Mesh] self-host tombstoned in cloud sync id:{}", *host_id);
    else
        log::at(log::Level::Warn, kTarget, "[Mesh] self-host delete failed (non-fatal) err:{}",
                pushed.error().display());
}

// Revokes the device of the saved enrolment at the broker; failures are logged and the reset goes on (the
// row then shows offline in the account's device list, where the user can revoke it).
rt::Task<void> withdraw_enrolled_device(std::shared_ptr<MeshBroker> broker, fs::path folder) {
    auto device = saved_device_id(folder);
    if (!device) co_return;
    if (auto revoked = co_await broker->revoke_device(*device); revoked)
        log::at(log::Level::Info, kTarget, "[Mesh] enrolled device withdrawn from the mesh broker id:{}", *device);
    else
        log::at(log::Level::Warn, kTarget, "[Mesh] enrolled device withdrawal failed (non-fatal) err:{}",
                revoked.error().display());
}

// Everything in the folder but the platform opt-out flag, which outlives an identity reset.
Status clear_state_folder(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == identity::kPlatformOptOutFile) continue;
        fs::remove_all(it->path(), ec);
        if (ec) break;
    }
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

}  // namespace

Result<bool> read_platform_opt_out_command(const MeshService& mesh) {
    return identity::read_platform_opt_out(mesh_state_dir(*mesh.paths()));
}

rt::Task<Result<bool>> set_platform_opt_out(std::shared_ptr<MeshService> mesh, bool opt_out) {
    const auto folder = mesh_state_dir(*mesh->paths());
    if (auto written = identity::write_platform_opt_out(folder, opt_out); !written) co_return fail(written.error());
    bool in_force = opt_out;
    auto read_back = identity::read_platform_opt_out(folder);
    if (!read_back) {
        log::at(log::Level::Warn, kTarget,
                "[Mesh] set_platform_opt_out confirm re-read failed (write already landed, trusting it) err:{}",
                read_back.error());
    } else if (*read_back != opt_out) {
        log::at(log::Level::Warn, kTarget, "[Mesh] set_platform_opt_out confirm MISMATCH wrote:{} read:{}", opt_out,
                *read_back);
        co_return fail(fmt::format("platform opt-out confirm mismatch: wrote {}, disk reads {}", opt_out, *read_back));
    } else {
        in_force = *read_back;
    }
    log::at(log::Level::Info, kTarget, "[Mesh] set_platform_opt_out opt_out:{}", in_force);
    // While the mesh runs, the self host record carries the new flag at once.
    if (auto running = running_self_inputs(*mesh)) (void)co_await self_push(mesh, std::move(*running));
    co_return in_force;
}

rt::Task<MeshResult<void>> reset_identity(std::shared_ptr<MeshService> mesh, std::shared_ptr<MeshBroker> broker) {
    auto guard = co_await mesh->op_lock().lock();
    if (!guard) co_return std::unexpected(MeshError::io("Mesh operation cancelled"));
    log::at(log::Level::Info, kTarget, "[Mesh] reset_identity");
    // A reset leaves the mesh off whatever state it was in; "not enabled" and other failures are ignored.
    (void)co_await disable_locked(mesh);
    const auto folder = mesh_state_dir(*mesh->paths());
    if (auto sync = mesh->sync()) co_await tombstone_self_host(sync, folder);
    if (broker) co_await withdraw_enrolled_device(broker, folder);
    if (auto removed = identity::remove_identity_files(folder); !removed)
        log::at(log::Level::Warn, kTarget, "[Mesh] delete_identity err:{}", removed.error());
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (auto cleared = clear_state_folder(folder); !cleared)
            co_return std::unexpected(MeshError::io(cleared.error()));
    }
    co_return MeshResult<void>{};
}

}  // namespace orv::mesh_service
