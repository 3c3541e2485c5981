#include "services/sync/sync_push.hpp"

#include <chrono>

#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/store/database.hpp"
#include "services/sync/push_builder.hpp"
#include "services/sync/sync_gate.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::sync_service {

using K = SyncError::Kind;
using log::Level;

namespace {

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

json::Value categories_value(const std::vector<std::string>& categories) {
    json::Value list = json::Value::array();
    for (const auto& c : categories) list.push_back(c);
    return list;
}

void emit_push_done(SyncService& sync, bool ok, const std::vector<std::string>& categories, bool vault_mismatch) {
    json::Value payload = {
        {"ok", ok}, {"categories", categories_value(categories)}, {"vault_mismatch", vault_mismatch}};
    emit_logged(sync, "sync:pushDone", payload);
}

// The local vault against the one the cloud settings publish; may adopt the cloud's vault id.
SyncStatus vault_precheck(SyncService& sync) {
    auto cached = sync.db()->get_setting("cloud_settings_v1");
    if (!cached || !*cached) return {};
    auto cloud = vault::cloud_settings_vault_meta(**cached);
    if (!cloud) return {};
    if (auto local = sync.vault()->vault_id()) {
        if (*local == cloud->vault_id) return {};
        log::at(Level::Warn, kLogTarget, "[Sync] vault_id mismatch local:{} cloud:{}", *local, cloud->vault_id);
        return sync_fail(K::VaultMismatch);
    }
    auto adopted = vault_service::try_adopt_cloud_vault_id(*sync.vault(), *cloud);
    if (!adopted) {
        log::at(Level::Warn, kLogTarget, "[Sync] push blocked — vault not ready for pre-check error:{}",
                adopted.error());
        return sync_fail(K::VaultNotReady, adopted.error());
    }
    if (!*adopted) {
        log::at(Level::Warn, kLogTarget, "[Sync] push blocked — cloud verifier doesn't match local key vault_id:{}",
                cloud->vault_id);
        return sync_fail(K::VaultMismatch);
    }
    log::at(Level::Info, kLogTarget, "[Sync] adopted cloud vault_id during push pre-check vault_id:{}",
            cloud->vault_id);
    return {};
}

// Everything after the lock is held: the checks, the builder, and the state and events around it.
rt::Task<SyncStatus> push_locked(std::shared_ptr<SyncService> sync, std::vector<SyncAction> actions,
                                 std::string auth_token, bool allow_credentials, bool skip_precheck,
                                 const std::optional<std::string>& start_id, const std::vector<std::string>& categories,
                                 std::shared_ptr<PushReceipt> receipt) {
    const auto count = actions.size();
    if (auto gate = co_await vault_rotation::sync_gate(sync); !gate) co_return gate;
    if (sync->vault()->vault_id() != start_id) co_return sync_fail(K::VaultRotated);
    if (!skip_precheck) {
        if (auto pre = vault_precheck(*sync); !pre) {
            log::at(Level::Warn, kLogTarget, "[Sync] push aborted vault_id_mismatch local_action_count:{}", count);
            auto text = pre.error().display();
            sync->update_state([&text](SyncState& s) { s.error = text; });
            emit_push_done(*sync, false, categories, true);
            co_return pre;
        }
    }
    sync->update_state([](SyncState& s) {
        s.syncing = true;
        s.error.reset();
    });
    auto vault_id = sync->vault()->vault_id();
    json::Value start = {{"categories", categories_value(categories)}};
    emit_logged(*sync, "sync:pushStart", start);
    auto built = co_await push_payload_builder(sync, std::move(actions), std::move(vault_id), std::move(auth_token),
                                               allow_credentials, std::move(receipt));
    auto warning = validation_rejected_warning(*sync);
    sync->update_state([&](SyncState& s) {
        s.syncing = false;
        if (!built) {
            s.error = built.error().display();
            return;
        }
        s.last_push_at = unix_now();
        if (built->host) s.cloud_mtime_host = built->host;
        if (built->identity) s.cloud_mtime_identity = built->identity;
        if (built->group) s.cloud_mtime_group = built->group;
        if (built->snippet) s.cloud_mtime_snippet = built->snippet;
        if (built->settings) s.cloud_mtime_settings = built->settings;
        s.error = warning;
        s.pending_count = s.pending_count > count ? s.pending_count - count : 0;
    });
    if (built)
        log::at(Level::Info, kLogTarget, "[Sync] push ok action_count:{} categories:{} mtimes:{}", count,
                categories_text(categories), built->debug());
    else
        log::at(Level::Warn, kLogTarget, "[Sync] push failed action_count:{} error:{}", count, built.error().display());
    emit_push_done(*sync, built.has_value(), categories, !built && built.error().kind == K::VaultMismatch);
    if (!built) co_return std::unexpected(std::move(built.error()));
    co_return SyncStatus{};
}

}  // namespace

std::optional<std::string> auth_token(const AuthService& auth) { return auth.session_id(); }

rt::Task<SyncStatus> push_internal(std::shared_ptr<SyncService> sync, std::vector<SyncAction> actions,
                                   std::string auth_token, bool allow_credentials, bool skip_precheck,
                                   std::shared_ptr<PushReceipt> receipt) {
    const auto start_id = sync->vault()->vault_id();
    if (auto probe = co_await vault_rotation::probe_generation(sync); !probe) co_return probe;
    if (auto gate = co_await vault_rotation::sync_gate(sync); !gate) co_return gate;
    const auto categories = push_categories(actions);
    const auto listed = categories_text(categories);
    log::at(Level::Info, kLogTarget, "[Sync] push enqueue action_count:{} categories:{}", actions.size(), listed);
    auto held = co_await sync->sync_lock().lock();
    log::at(Level::Info, kLogTarget, "[Sync] push start action_count:{} categories:{}", actions.size(), listed);
    co_return co_await push_locked(sync, std::move(actions), std::move(auth_token), allow_credentials, skip_precheck,
                                   start_id, categories, std::move(receipt));
}

rt::Task<SyncStatus> push(std::shared_ptr<SyncService> sync, std::vector<SyncAction> actions, std::string token) {
    co_return co_await push_internal(std::move(sync), std::move(actions), std::move(token), false, false);
}

rt::Task<SyncStatus> force_push(std::shared_ptr<SyncService> sync, std::vector<SyncAction> actions, std::string token) {
    co_return co_await push_internal(std::move(sync), std::move(actions), std::move(token), false, true);
}

rt::Task<Status> push_status(std::shared_ptr<SyncService> sync, std::vector<SyncAction> actions, std::string token) {
    auto pushed = co_await push(std::move(sync), std::move(actions), std::move(token));
    if (!pushed) co_return fail(pushed.error().display());
    co_return Status{};
}

}  // namespace orv::sync_service
