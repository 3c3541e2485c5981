/*
 * Decides whether sync work may go on, by asking the server for the account's vault generation and
 * by checking local state. A probe passes through the probe lock, sends its request without the
 * sync lock, then takes that lock to judge the answer and emit the generation events. Its outcome
 * is published under a rising epoch, by which queued callers recognise that they can share it. A
 * probe made for a pull may also hand back the whole answer. The local gate sends nothing and
 * stops at the first reason to refuse.
 */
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

// The outcome is stored before the epoch moves, so whoever sees a new epoch finds the outcome that
// belongs to it. A success is published as a default ProbeOutcome.
void publish(SyncService& sync, const SyncStatus& result) {
    ProbeOutcome outcome;
    if (!result) outcome = ProbeOutcome{false, result.error().display(), result.error().probe_kind()};
    sync.set_probe_outcome(std::move(outcome));
    sync.probe_epoch.fetch_add(1);
}

// What one probe came to: none when its answer was discarded unpublished; and, when asked for, the answer
// itself for the pull that follows.
struct ProbeRun {
    std::optional<SyncStatus> status;
    std::optional<sync_service::ProbedAnswer> kept;
};

rt::Task<Result<std::optional<std::string>>> read_setting(std::shared_ptr<Database> db, std::string key) {
    auto job = [db, key = std::move(key)] { return db->get_setting(key); };
    co_return co_await rt::spawn_blocking(std::move(job));
}

// The edit epoch a kept answer is compared with, read before the request; none when it does not read.
rt::Task<std::optional<std::string>> edit_epoch(std::shared_ptr<Database> db) {
    auto epoch = co_await read_setting(std::move(db), "coverage_edit_epoch");
    if (!epoch) co_return std::nullopt;
    // A setting that was never written counts as "0", the same default the pull uses, so the two
    // epochs compare equal.
    co_return epoch->value_or("0");
}

// The probe's request and the reading of its answer. With `keep`, an answer that no request changing the
// account can have overlapped is handed back for the pull, and is read whole for it; any other answer is read
// for the account's vault state alone, its records passed over.
rt::Task<ProbeRun> probe_once(std::shared_ptr<SyncService> sync, bool keep) {
    if (sync->rotation_transition()) co_return ProbeRun{sync_fail(K::VaultRotating), std::nullopt};
    // Taken before the request and compared once the answer is in, to notice a local vault that
    // changed meanwhile.
    const auto local_before = sync->vault()->vault_id();
    // Sent before out is read: a write that starts in between shows as sent when the pull compares.
    const auto writes_before = sync->writes_sent.load();
    // Having a value here doubles as the mark that the answer may be kept: it selects the whole
    // reading below and is tested again before `kept` is filled.
    std::optional<std::string> epoch;
    if (keep && sync->writes_out.load() == 0) epoch = co_await edit_epoch(sync->db());
    const auto who_before = sync_service::who(*sync->auth());
    const auto ticket = sync->take_ticket();
    SyncRequest request;
    request.actions.push_back(SyncAction{SyncAction::Pull{}});
    const auto reading = epoch ? sync_service::AnswerReading::Whole : sync_service::AnswerReading::VaultState;
    auto answer = co_await sync_service::coverage_request(sync, std::move(request), std::string(), reading);
    if (!answer) co_return ProbeRun{std::unexpected(std::move(answer.error())), std::nullopt};
    // The lock is taken after the reply, so other sync work can run during the request. That is
    // why the rotation, the vault id and the ticket are checked again from here on.
    auto held = co_await sync->sync_lock().lock();
    if (sync->rotation_transition()) co_return ProbeRun{sync_fail(K::VaultRotating), std::nullopt};
    if (sync->vault()->vault_id() != local_before) {
        log::at(Level::Info, kLogTarget,
                "[VaultRotation] Generation probe discarded reason:local_generation_changed_in_flight");
        co_return ProbeRun{};
    }
    // A result above this probe's ticket means a later request was recorded first: with ticket 7
    // and a result of 8, this answer is dropped.
    if (sync->record_ticket(ticket) > ticket) {
        log::at(Level::Info, kLogTarget, "[VaultRotation] Generation probe discarded reason:newer_response_applied");
        co_return ProbeRun{};
    }
    ProbeRun run;
    run.status =
        co_await emit_generation_events(sync, sync_service::generation_view(answer->response.data), local_before);
    // A write that began during the request may be missing from the answer, so a changed count
    // leaves `kept` empty while the status still stands.
    if (*run.status && epoch && sync->writes_sent.load() == writes_before)
        run.kept = sync_service::ProbedAnswer{std::move(*answer), ticket,        local_before,
                                              who_before,         writes_before, std::move(*epoch)};
    co_return run;
}

rt::Task<ProbeRun> probe(std::shared_ptr<SyncService> sync, bool keep) {
    if (!sync->auth()->api_context()) co_return ProbeRun{SyncStatus{}, std::nullopt};
    // Read before waiting for the lock. A caller that reads 4, waits and then finds 5 knows a
    // probe was published meanwhile; read after the wait, the two would match and each waiter
    // would send its own request.
    const auto epoch = sync->probe_epoch.load();
    auto held = co_await sync->probe_lock().lock();
    if (sync->probe_epoch.load() != epoch) {
        if (auto outcome = sync->probe_outcome()) {
            log::at(Level::Info, kLogTarget, "[VaultRotation] Generation probe shared with an in-flight one");
            co_return ProbeRun{shared_outcome(*outcome), std::nullopt};
        }
    }
    auto run = co_await probe_once(sync, keep);
    // A discarded answer counts as success for this caller but is not published, so the next
    // waiter does not take it for an outcome.
    if (!run.status) co_return ProbeRun{SyncStatus{}, std::nullopt};
    publish(*sync, *run.status);
    co_return run;
}

}  // namespace

rt::Task<SyncStatus> probe_generation(std::shared_ptr<SyncService> sync) {
    auto run = co_await probe(std::move(sync), false);
    // `probe` fills the status on each of its returns, so it can be read without a test.
    co_return std::move(*run.status);
}

rt::Task<SyncResult<std::optional<sync_service::ProbedAnswer>>> probe_generation_for_pull(
    std::shared_ptr<SyncService> sync) {
    auto run = co_await probe(std::move(sync), true);
    if (!*run.status) co_return std::unexpected(std::move(run.status->error()));
    co_return std::move(run.kept);
}

// State in memory is checked first, then the marker file, then the settings. A marker or setting
// that cannot be read refuses the work too.
rt::Task<SyncStatus> sync_gate(std::shared_ptr<SyncService> sync) {
    if (sync->reset_requested() || sync->reset_in_progress.load()) co_return sync_fail(K::VaultRotating);
    auto cloud = cloud_state_snapshot(*sync);
    // Asked before `rotating`, so when both hold the caller is told to enter the new password, not
    // to retry later.
    if (cloud.requires_password) co_return sync_fail(K::VaultRotated);
    if (cloud.rotating) co_return sync_fail(K::VaultRotating);
    if (sync->rotation_transition()) co_return sync_fail(K::VaultRotating);
    auto marker = sibling_path(*sync->db(), "coverage-unadopted");
    if (!marker) co_return sync_fail(K::Database, marker.error());
    std::error_code ec;
    const bool unadopted = std::filesystem::exists(*marker, ec);
    // `exists` also returns false when it fails, so the error is checked before its answer is
    // used.
    if (ec) co_return sync_fail(K::Database, ec.message());
    if (unadopted) co_return sync_fail(K::CoverageChanged);
    auto recovery = co_await read_setting(sync->db(), "coverage_recovery_required");
    if (!recovery) co_return sync_fail(K::Database, recovery.error());
    if (*recovery == "true") co_return sync_fail(K::CoverageChanged);
    auto operation = co_await read_setting(sync->db(), "coverage_operation_v1");
    if (!operation) co_return sync_fail(K::Database, operation.error());
    // Any stored value refuses here, even an empty one, unlike the recovery setting, which must
    // read "true".
    if (*operation) co_return sync_fail(K::VaultRotating);
    co_return SyncStatus{};
}

}  // namespace orv::vault_rotation
