#include "services/mesh/self_host.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>

#include "core/text.hpp"
#include "filelog/log.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_enrollment.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"
#include "services/store/database.hpp"
#include "services/sync/sync_push.hpp"
#include "services/sync/sync_service.hpp"

namespace orv::mesh_service {
namespace {

namespace identity = mesh_ssh::identity;
constexpr std::string_view kTarget = "orvantix_terminal::services::mesh_service";

template <typename... Args>
void at(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, f, std::forward<Args>(args)...);
}

std::uint64_t unix_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

// Whether a failed push can only go through once the vault is open.
bool needs_vault_key(const SyncError& e) {
    return e.kind == SyncError::Kind::VaultLocked || e.kind == SyncError::Kind::VaultNotReady;
}

void note_waits_for_key(MeshService& mesh, bool waits) {
    std::lock_guard l(mesh.inner_lock());
    mesh.inner().self_push_waits_for_key = waits;
}

std::uint64_t unix_millis() {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
}

std::string computer_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "device";
    return buf;
}

std::string account_name() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
    return "user";
}

// Pending delete, or held back in either state of a vault key rotation: the user's edit must stand.
bool being_deleted(Database* db, const std::string& id) {
    if (!db) return false;
    auto status = db->get_host_sync_status(id);
    return status && (*status == 2 || *status == 3 || *status == 4);
}

}  // namespace

Result<WireHost> build_self_wire_host(MeshService& mesh, const SelfHostInputs& in, bool serving,
                                      std::uint64_t serving_ts) {
    const auto folder = mesh_state_dir(*mesh.paths());
    auto id = identity::load_or_create_host_id(folder);
    if (!id) return fail(id.error());
    auto device = identity::ensure_identity(folder, identity::kMeshKeyComment);
    if (!device) return fail(device.error().display());
    auto account = mesh.paths()->current_account_id();
    if (!account) return fail("no signed-in user");
    auto file_label = identity::read_display_label(folder);
    Database* db = mesh.db().get();
    std::optional<std::string> row_label;
    WireHost host;
    if (db) {
        if (auto l = db->get_host_label(*id); l && !text::trim(*l).empty()) row_label = *l;
        host.extra = db->get_host_extra(*id);
    }
    host.extra["mesh_pubkey"] = device->public_openssh;
    host.extra["mesh_owner_tarsel"] = *account;
    host.extra["mesh_os"] = std::string(kMeshPlatform);
    host.extra["mesh_hostname"] = computer_name();
    host.extra["mesh_accepting_incoming"] = in.accepting_incoming;
    host.extra["mesh_serving"] = serving;
    host.extra["mesh_serving_ts"] = serving_ts;
    if (in.device_id) host.extra["mesh_device_id"] = *in.device_id;
    if (auto digest = machine_key_sha256(folder)) host.extra["mesh_machine_key_sha256"] = *digest;
    host.extra["host_type"] = std::string(kMeshHostType);
    if (identity::read_platform_opt_out(folder).value_or(true))
        host.extra["platform_opt_out"] = true;
    else
        host.extra.erase("platform_opt_out");
    if (auto links = db ? db->get_host_links(*id) : std::nullopt) {
        host.group_id = links->group_id;
        host.identity_id = links->identity_id;
        host.tags = links->tags;
        host.notes = links->notes.value_or("");
        host.startup_snippet_id = links->startup_snippet_id;
        host.startup_command = links->startup_command;
    }
    host.id = *id;
    host.address = in.address;
    host.port = 22;
    host.os = "linux";
    host.ssh_config.port = 22;
    host.ssh_config.username = account_name();
    host.updated_at = unix_millis();
    if (row_label)
        host.label = *row_label;
    else if (file_label.label)
        host.label = *file_label.label;
    else
        host.label = in.label_fallback;
    if (!file_label.label && !file_label.read_error) identity::write_display_label(folder, host.label);
    return host;
}

std::optional<SelfHostInputs> running_self_inputs(MeshService& mesh) {
    std::lock_guard l(mesh.inner_lock());
    const auto& in = mesh.inner();
    if (in.state.kind != MeshState::Kind::Running) return std::nullopt;
    return SelfHostInputs{in.self_label.value_or(in.state.magic_dns.value_or(in.state.tailnet_ip)), in.state.tailnet_ip,
                          in.state.node_id, in.accepting_incoming};
}

rt::Task<SelfPushOutcome> self_push(std::shared_ptr<MeshService> mesh, SelfHostInputs in) {
    auto sync = mesh->sync();
    if (!sync) co_return SelfPushOutcome::NotPublished;
    auto publishing = co_await mesh->publish_lock().lock();
    auto db = mesh->db();
    auto job = [mesh, in, db]() -> std::pair<bool, Result<WireHost>> {
        if (db && !db->is_readable()) return {false, fail("db_locked")};
        auto health = mesh->ssh_server()->listener_health();
        bool serving = false;
        std::uint64_t ts = 0;
        {
            std::lock_guard l(mesh->inner_lock());
            auto& inner = mesh->inner();
            serving = inner.state.kind == MeshState::Kind::Running && inner.accepting_incoming &&
                      health.state == mesh_ssh::ListenerHealth::State::Serving;
            ts = !inner.published_serving || *inner.published_serving != serving ? unix_seconds()
                                                                                 : inner.serving_changed_at;
        }
        return {true, build_self_wire_host(*mesh, in, serving, ts)};
    };
    auto [readable, built] = co_await rt::spawn_blocking(std::move(job));
    if (!readable) {
        at(log::Level::Info, "[Mesh] self-push skipped reason:db_locked");
        note_waits_for_key(*mesh, true);
        co_return SelfPushOutcome::NotPublished;
    }
    if (!built) {
        at(log::Level::Warn, "[Mesh] build_self_wire_host failed err:{}", built.error());
        co_return SelfPushOutcome::NotPublished;
    }
    WireHost host = std::move(*built);
    auto check = [db, id = host.id] { return being_deleted(db.get(), id); };
    if (co_await rt::spawn_blocking(check)) {
        at(log::Level::Info, "[Mesh] self-push skipped reason:pending_delete host_id:{}", host.id);
        co_return SelfPushOutcome::PendingDelete;
    }
    auto token = sync->auth() ? sync_service::auth_token(*sync->auth()) : std::nullopt;
    std::vector<SyncAction> actions{SyncAction{SyncAction::Upsert{WireEntityType::Host, WireEntity{host}}}};
    auto pushed = co_await sync_service::push(sync, std::move(actions), token.value_or(""));
    if (!pushed) {
        at(log::Level::Warn, "[Mesh] self-host upsert failed (non-fatal) err:{}", pushed.error().display());
        if (needs_vault_key(pushed.error())) note_waits_for_key(*mesh, true);
        co_return SelfPushOutcome::NotPublished;
    }
    note_waits_for_key(*mesh, false);
    const bool serving = host.extra["mesh_serving"].get<bool>();
    const auto ts = host.extra["mesh_serving_ts"].get<std::uint64_t>();
    at(log::Level::Info, "[Mesh] self-host upserted to cloud sync serving:{} serving_ts:{}", serving, ts);
    {
        std::lock_guard l(mesh->inner_lock());
        auto& inner = mesh->inner();
        if (inner.state.kind == MeshState::Kind::Running) {
            inner.published_serving = serving;
            inner.serving_changed_at = ts;
        }
    }
    if (co_await rt::spawn_blocking(check)) {
        at(log::Level::Info, "[Mesh] self-push local mirror skipped reason:pending_delete_after_push host_id:{}",
           host.id);
        co_return SelfPushOutcome::Published;
    }
    if (db) {
        auto mirror = [db, host] { return db->upsert_synced_host(host); };
        if (auto stored = co_await rt::spawn_blocking(std::move(mirror)); !stored)
            at(log::Level::Warn, "[Mesh] self-host local mirror upsert failed (non-fatal) err:{}", stored.error());
    }
    co_return SelfPushOutcome::Published;
}

rt::Task<void> self_push_after_unlock(std::shared_ptr<MeshService> mesh) {
    {
        std::lock_guard l(mesh->inner_lock());
        if (!mesh->inner().self_push_waits_for_key) co_return;
    }
    auto self = running_self_inputs(*mesh);
    if (!self) co_return;
    at(log::Level::Info, "[Mesh] self-host upsert retried after the vault unlock");
    (void)co_await self_push(mesh, std::move(*self));
}

}  // namespace orv::mesh_service
