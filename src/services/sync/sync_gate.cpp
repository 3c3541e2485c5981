#include "services/sync/sync_gate.hpp"

#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/store/database.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/sync_request.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::vault_rotation {

using K = SyncError::Kind;
using log::Level;

namespace {

SyncStatus shared_outcome(const ProbeOutcome& outcome) {
    if (outcome.ok) return {};
    return std::unexpected(SyncError::from_shared(outcome.kind, outcome.text));
}

void publish(SyncService& sync, const SyncStatus& result) {
    ProbeOutcome outcome;
    if (!result) outcome = ProbeOutcome{false, result.error().display(), result.error().probe_kind()};
    sync.set_probe_outcome(std::move(outcome));
    sync.probe_epoch.fetch_add(1);
}

// The probe's request and the reading of its answer; none when the answer is discarded unpublished.
rt::Task<std::optional<SyncStatus>> probe_once(std::shared_ptr<SyncService> sync) {
    if (sync->rotation_transition()) co_return sync_fail(K::VaultRotating);
    const auto local_before = sync->vault()->vault_id();
    const auto ticket = sync->take_ticket();
    SyncRequest request;
    request.actions.push_back(SyncAction{SyncAction::Pull{}});
    auto answer = co_await sync_service::coverage_request(sync, std::move(request), std::string());
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto held = co_await sync->sync_lock().lock();
    if (sync->rotation_transition()) co_return sync_fail(K::VaultRotating);
    if (sync->vault()->vault_id() != local_before) {
        log::at(Level::Info, kLogTarget,
                "[VaultRotation] Generation probe discarded reason:local_generation_changed_in_flight");
        co_return std::nullopt;
    }
    if (sync->record_ticket(ticket) > ticket) {
        log::at(Level::Info, kLogTarget, "[VaultRotation] Generation probe discarded reason:newer_response_applied");
        co_return std::nullopt;
    }
    co_return co_await emit_generation_events(sync, std::move(answer->response.data), local_before);
}

rt::Task<Result<std::optional<std::string>>> read_setting(std::shared_ptr<Database> db, std::string key) {
    auto job = [db, key = std::move(key)] { return db->get_setting(key); };
    co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

rt::Task<SyncStatus> probe_generation(std::shared_ptr<SyncService> sync) {
    if (!sync->auth()->api_context()) co_return SyncStatus{};
    const auto epoch = sync->probe_epoch.load();
    auto held = co_await sync->probe_lock().lock();
    if (sync->probe_epoch.load() != epoch) {
        if (auto outcome = sync->probe_outcome()) {
            log::at(Level::Info, kLogTarget, "[VaultRotation] Generation probe shared with an in-flight one");
            co_return shared_outcome(*outcome);
        }
    }
    auto result = co_await probe_once(sync);
    if (!result) co_return SyncStatus{};
    publish(*sync, *result);
    co_return *result;
}

rt::Task<SyncStatus> sync_gate(std::shared_ptr<SyncService> sync) {
    if (sync->reset_requested() || sync->reset_in_progress.load()) co_return sync_fail(K::VaultRotating);
    auto cloud = cloud_state_snapshot(*sync);
    if (cloud.requires_password) co_return sync_fail(K::VaultRotated);
    if (cloud.rotating) co_return sync_fail(K::VaultRotating);
    if (sync->rotation_transition()) co_return sync_fail(K::VaultRotating);
    auto marker = sibling_path(*sync->db(), "coverage-unadopted");
    if (!marker) co_return sync_fail(K::Database, marker.error());
    std::error_code ec;
    const bool unadopted = std::filesystem::exists(*marker, ec);
    if (ec) co_return sync_fail(K::Database, ec.message());
    if (unadopted) co_return sync_fail(K::CoverageChanged);
    auto recovery = co_await read_setting(sync->db(), "coverage_recovery_required");
    if (!recovery) co_return sync_fail(K::Database, recovery.error());
    if (*recovery == "true") co_return sync_fail(K::CoverageChanged);
    auto operation = co_await read_setting(sync->db(), "coverage_operation_v1");
    if (!operation) co_return sync_fail(K::Database, operation.error());
    if (*operation) co_return sync_fail(K::VaultRotating);
    co_return SyncStatus{};
}

}  // namespace orv::vault_rotation
