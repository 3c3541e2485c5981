/*
 * Brings the account's cloud data into the local database, from a request of its own or from the
 * answer the generation probe has just received. Each way in settles which local hosts must be
 * kept and holds the sync lock while the answer is applied. The shared path reads the edit epoch,
 * obtains the answer, checks its ticket, emits generation events, applies each pull result and at
 * last marks the pull fresh with that same epoch. The ordinary pull gives way to pending local
 * work, the forced one overrides most of it, and the waiting one queues for the lock. Failures
 * travel back as a SyncStatus, and the ordinary and forced pulls also record them in the sync
 * state.
 */
#include "services/sync/sync_pull.hpp"

#include <chrono>

#include "filelog/log.hpp"
#include "services/store/database.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/note_sync.hpp"
#include "services/sync/pull_records.hpp"
#include "services/sync/push_builder.hpp"
#include "services/sync/sync_gate.hpp"
#include "services/sync/sync_request.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::sync_service {

using K = SyncError::Kind;
using log::Level;

namespace {

// Used to choose the log line for a failed read of the pending hosts; the pull is deferred whether
// it matches or not.
constexpr std::string_view kLockedText = "file is not a database";

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The callable is moved into the job, so what it captured by value lives as long as the job. What
// it captured by reference must outlive the await.
template <typename F>
auto blocking(F f) {
    return rt::spawn_blocking(std::move(f));
}

// A deferral travels as InvalidRequest, so it displays as "Invalid request: ..." and shares kind
// number 7 with validation errors.
std::unexpected<SyncError> deferred(std::string message) { return sync_fail(K::InvalidRequest, std::move(message)); }

// Steps before the request: the edit epoch, and no queued entity edit that a pull would overwrite.
rt::Task<SyncResult<std::string>> read_epoch(std::shared_ptr<Database> db) {
    auto job = [db]() -> SyncResult<std::string> {
        // The epoch is read before the queue is checked. This one value later goes to the records
        // and to the fresh mark, so it stands for the local edits as they were before the request.
        auto epoch = db->get_setting("coverage_edit_epoch");
        if (!epoch) return sync_fail(K::Database, epoch.error());
        auto queued = db->list_entity_pending();
        if (!queued) return sync_fail(K::Database, queued.error());
        if (!queued->empty()) return deferred("Pending entity edits, pull deferred");
        return epoch->value_or("0");
    };
    co_return co_await blocking(std::move(job));
}

// The recovery gate and the hosts a vault rotation holds back, read once before anything is applied.
SyncResult<std::set<std::string>> preserved_ids(Database& db, std::set<std::string> preserved) {
    auto recovery = db.get_setting("coverage_recovery_required");
    if (!recovery) return sync_fail(K::Database, recovery.error());
    if (*recovery == "true") return sync_fail(K::CoverageChanged);
    auto held = db.host_ids_by_status();
    if (!held) return sync_fail(K::Database, held.error());
    // Adds to the ids the caller chose, so a host is preserved when either source names it. Even a
    // forced pull, which starts with an empty set, keeps these.
    preserved.insert(held->begin(), held->end());
    return preserved;
}

void record_cloud_mtimes(SyncService& sync, const PullMtimeDetails& d) {
    sync.update_state([&d](SyncState& s) {
        s.cloud_mtime_host = d.hosts.mtime;
        s.cloud_mtime_identity = d.identities.mtime;
        s.cloud_mtime_group = d.groups.mtime;
        s.cloud_mtime_snippet = d.snippets.mtime;
        s.cloud_mtime_settings = d.settings.mtime;
    });
    log::at(Level::Info, kLogTarget, "[Sync] pull cloud mtime host:{} identity:{} group:{} snippet:{} settings:{}",
            d.hosts.mtime, d.identities.mtime, d.groups.mtime, d.snippets.mtime, d.settings.mtime);
}

SyncStatus store_cloud_settings(Database& db, const std::string& document) {
    auto pending = db.get_setting("coverage_settings_pending");
    if (!pending) return sync_fail(K::Database, pending.error());
    // A local settings change is still waiting, so the cloud document is passed over and the pull
    // counts as successful.
    if (*pending == "true") return {};
    // A failed write is logged and the pull goes on, while a failed read of the pending flag above
    // ends it.
    if (auto st = db.set_setting("cloud_settings_v1", document); !st)
        log::at(Level::Warn, kLogTarget,
                "[Sync] pull_internal settings store failed error:{} — local settings unchanged", st.error());
    else
        log::at(Level::Info, kLogTarget, "[Sync] pull_internal settings stored len:{}", document.size());
    return {};
}

// One pull result: its notes, its cloud times, its records and its settings document.
rt::Task<SyncStatus> apply_result(std::shared_ptr<SyncService> sync, const SyncActionResult::Pull& pull,
                                  const RawCopies& raw, const std::set<std::string>& preserved, bool unlocked,
                                  const std::string& epoch) {
    // Notes come before the records, so they may already be in place when applying the records
    // fails.
    co_await pull_command_notes(sync, pull.command_notes);
    log::at(Level::Info, kLogTarget,
            "[Sync] pull_internal hosts:{} identities:{} groups:{} snippets:{} has_settings:{} has_detail:{}",
            pull.hosts.size(), pull.identities.size(), pull.groups.size(), pull.snippets.size(),
            pull.settings.has_value(), pull.detail.has_value());
    if (pull.detail) record_cloud_mtimes(*sync, *pull.detail);
    // The job borrows the pull, the raw copies, the ids and the epoch. This holds because the
    // coroutine waits for the job, and its caller keeps them alive while it waits for the
    // coroutine.
    auto job = [sync, &pull, &raw, &preserved, unlocked, &epoch]() -> SyncStatus {
        const PulledRecords in{pull, raw, preserved, unlocked, epoch};
        // Settings are stored after the records have gone in; an error here leaves the stored
        // settings as they were.
        if (auto st = apply_pulled_records(*sync->db(), *sync->vault(), in); !st) return st;
        if (pull.settings) return store_cloud_settings(*sync->db(), *pull.settings);
        return {};
    };
    co_return co_await blocking(std::move(job));
}

// Takes the answer by value because the pull results and the raw copies point into it; it has to
// stay in this frame until the last result is applied.
rt::Task<SyncStatus> apply_answer(std::shared_ptr<SyncService> sync, SyncAnswer answer,
                                  std::set<std::string> preserved_host_ids, std::string epoch,
                                  std::optional<std::string> local_at_request) {
    // Runs before the status is checked, so generation news in an incomplete answer is still
    // handled. An error from it stops the pull before any record is written.
    if (auto events = co_await vault_rotation::emit_generation_events(sync, generation_view(answer.response.data),
                                                                      local_at_request);
        !events)
        co_return events;
    // The second test also keeps an answer without a pull result from passing through the loop
    // below as an empty success.
    if (answer.response.status != 0 || answer.response.pull() == nullptr)
        co_return deferred("Incomplete pull response");
    auto db = sync->db();
    auto job = [db, ids = std::move(preserved_host_ids)]() mutable { return preserved_ids(*db, std::move(ids)); };
    auto preserved = co_await blocking(std::move(job));
    if (!preserved) co_return std::unexpected(std::move(preserved.error()));
    // Read here rather than with every answer: only an applied pull keeps the server's raw copies.
    auto read_raw = [&body = answer.body] { return RawCopies(body); };
    // The result holds views into `answer.body`, so the body must not be moved or changed after
    // this.
    const auto raw = co_await blocking(std::move(read_raw));
    // Read once, so each result of this answer is applied under the same view of the lock. The
    // vault id is compared after this wait, since the vault could change during it.
    const bool unlocked = co_await sync->vault()->is_not_locked();
    // Records read before a new local generation would land in the database it replaced.
    if (sync->vault()->vault_id() != local_at_request) co_return vault_rotation::local_generation_moved("[Sync] pull");
    for (const auto& result : answer.response.data) {
        const auto* pull = std::get_if<SyncActionResult::Pull>(&result.result);
        if (pull == nullptr) continue;
        auto applied = co_await apply_result(sync, *pull, raw, *preserved, unlocked, epoch);
        // Stops at the first failure. Results applied before it are not undone here.
        if (!applied) co_return applied;
    }
    co_return SyncStatus{};
}

// The deferral rules of the ordinary pull about pending hosts; the ids to preserve when it may go on.
SyncResult<std::set<std::string>> pending_host_rule(SyncService& sync) {
    auto pending = sync.db()->get_pending_hosts();
    if (!pending) {
        const auto& text = pending.error();
        if (text.find(kLockedText) != std::string::npos)
            log::at(Level::Info, kLogTarget, "[Sync] pull deferred reason:vault_locked");
        else
            log::at(Level::Info, kLogTarget, "[Sync] pull deferred reason:pending_hosts_probe_failed error:{}", text);
        return deferred(fmt::format("pending-hosts probe failed ({}), pull deferred", text));
    }
    std::set<std::string> preserved;
    if (pending->empty()) return preserved;
    const auto rejected = sync.rejected_host_pushes();
    std::size_t retryable = 0;
    for (const auto& host : *pending) {
        auto it = rejected.find(host.id);
        // A host is retryable until its count of rejected pushes reaches kRejectionWarnAt. With
        // three pending hosts, two at the limit and one without rejections, `retryable` is 1 and
        // the pull is deferred with a message naming 3 hosts.
        if (it == rejected.end() || it->second < kRejectionWarnAt) ++retryable;
        preserved.insert(host.id);
    }
    if (retryable > 0) {
        log::at(Level::Info, kLogTarget, "[Sync] pull deferred reason:pending_hosts count:{} retryable:{}",
                pending->size(), retryable);
        return deferred(fmt::format("{} pending host(s), pull deferred", pending->size()));
    }
    // Each pending host has reached the limit, so waiting for a push could block pulls for good.
    // The pull goes on with their ids in the set that protects the local rows.
    log::at(Level::Warn, kLogTarget,
            "[Sync] pull proceeding reason:all_pending_hosts_validation_rejected count:{} — their local rows are "
            "preserved",
            pending->size());
    return preserved;
}

void mark_started(SyncService& sync, bool forced) {
    sync.update_state([forced](SyncState& s) {
        s.syncing = true;
        s.error.reset();
        // A forced pull gives up the waiting settings push and resets the pending count. This
        // happens before the request, so a pull that then fails does not bring them back.
        if (forced) {
            s.pending_settings_push = false;
            s.pending_count = 0;
        }
    });
}

// The state after a pull: `warning` is what `error` holds after a success.
void mark_finished(SyncService& sync, const SyncStatus& result, std::optional<std::string> warning) {
    sync.update_state([&](SyncState& s) {
        s.syncing = false;
        // A failure leaves `last_pull_at` at the last success. On success the warning replaces the
        // error, and no warning clears it.
        if (!result) {
            s.error = result.error().display();
            return;
        }
        s.last_pull_at = unix_now();
        s.error = std::move(warning);
    });
}

}  // namespace

namespace {

// Whether the generation check's answer still stands for the account: nothing named in `ProbedAnswer` moved.
bool still_current(const SyncService& sync, const ProbedAnswer& probed, const std::string& epoch) {
    // `epoch` is the value just read from the database, so an edit made after the probe shows as a
    // difference. One difference is enough to send a new request.
    return probed.ticket == sync.generation_ticket.load() && probed.local_vault_id == sync.vault()->vault_id() &&
           probed.who == who(*sync.auth()) && probed.writes_sent == sync.writes_sent.load() &&
           probed.edit_epoch == epoch;
}

// The pull, answered by the generation check that ran right before it when that answer still stands, else by a
// request of its own.
rt::Task<SyncStatus> pull_answered(std::shared_ptr<SyncService> sync, std::string auth_token,
                                   std::set<std::string> preserved_host_ids, std::optional<ProbedAnswer> probed) {
    // Comes before the answer is chosen: a queued entity edit defers the pull even when the
    // probe's answer is at hand, and no request is sent.
    auto epoch = co_await read_epoch(sync->db());
    if (!epoch) co_return std::unexpected(std::move(epoch.error()));
    std::optional<std::string> local_at_request;
    std::uint64_t ticket = 0;
    // A placeholder, since the type needs a value; both branches below replace it.
    SyncResult<SyncAnswer> answer = sync_fail(K::InvalidRequest, "no answer");
    if (probed && still_current(*sync, *probed, *epoch)) {
        log::at(Level::Info, kLogTarget, "[Sync] pull answered by the generation check");
        local_at_request = std::move(probed->local_vault_id);
        ticket = probed->ticket;
        answer = std::move(probed->answer);
        probed.reset();
    } else {
        // Lets go of the stale answer before a new one is requested, so the two are not held
        // together.
        probed.reset();
        SyncRequest request;
        request.actions.push_back(SyncAction{SyncAction::Pull{}});
        // The vault id and the ticket are taken before sending, as the probe does, so that a
        // change during the request can be noticed afterwards.
        local_at_request = sync->vault()->vault_id();
        ticket = sync->take_ticket();
        answer = co_await coverage_request(sync, std::move(request), std::move(auth_token));
        if (!answer) co_return std::unexpected(std::move(answer.error()));
    }
    // An answer older than one already applied would roll the account's generation back.
    if (sync->record_ticket(ticket) > ticket) {
        log::at(Level::Info, kLogTarget, "[Sync] pull deferred reason:superseded_generation_response");
        co_return deferred("Newer vault generation seen, pull deferred");
    }
    // The epoch is copied here, not moved, because the fresh mark below still needs it.
    auto applied =
        co_await apply_answer(sync, std::move(*answer), std::move(preserved_host_ids), *epoch, local_at_request);
    if (!applied) co_return applied;
    auto db = sync->db();
    // Marks with the epoch read at the start. A value read now could include an edit made during
    // the pull, which the answer does not cover.
    auto mark = [db, e = std::move(*epoch)] { return db->mark_fresh_pull(e); };
    auto marked = co_await blocking(std::move(mark));
    if (!marked) co_return sync_fail(K::Database, marked.error());
    co_return SyncStatus{};
}

}  // namespace

// The caller must already hold the sync lock, as both callers here do; this path does not take it.
rt::Task<SyncStatus> pull_internal(std::shared_ptr<SyncService> sync, std::string auth_token,
                                   std::set<std::string> preserved_host_ids) {
    co_return co_await pull_answered(std::move(sync), std::move(auth_token), std::move(preserved_host_ids),
                                     std::nullopt);
}

rt::Task<SyncStatus> pull(std::shared_ptr<SyncService> sync, std::string auth_token) {
    // Has to run before the lock is taken, because the probe takes the sync lock itself and would
    // wait for its own caller.
    auto probed = co_await vault_rotation::probe_generation_for_pull(sync);
    if (!probed) co_return std::unexpected(std::move(probed.error()));
    // Does not queue: if other sync work got in after the probe, this pull is deferred and the
    // probe's answer is dropped.
    auto held = sync->sync_lock().try_lock();
    if (!held) {
        log::at(Level::Info, kLogTarget, "[Sync] pull deferred reason:another_op_in_progress");
        co_return deferred("Sync in progress, pull deferred");
    }
    if (sync->state().pending_settings_push) {
        log::at(Level::Info, kLogTarget, "[Sync] pull deferred reason:pending_settings_push");
        co_return deferred("Pending settings push, pull deferred");
    }
    // The last check that can defer before the state is touched. A deferral up to here leaves the
    // shown error and time alone and sends no start event, so no done event is owed.
    auto preserved = pending_host_rule(*sync);
    if (!preserved) co_return std::unexpected(std::move(preserved.error()));
    // Counted now because the set is moved into the pull.
    const auto protected_count = preserved->size();
    mark_started(*sync, false);
    log::at(Level::Info, kLogTarget, "[Sync] pull start");
    emit_logged(*sync, "sync:pullStart", json::Value(nullptr));
    auto result = co_await pull_answered(sync, std::move(auth_token), std::move(*preserved), std::move(*probed));
    // The warning about rejected hosts is worked out after the pull, and it is shown when the pull
    // succeeded; a failure shows its own text.
    mark_finished(*sync, result, validation_rejected_warning(*sync));
    if (result)
        log::at(Level::Info, kLogTarget, "[Sync] pull ok protected:{}", protected_count);
    else
        log::at(Level::Warn, kLogTarget, "[Sync] pull failed error:{}", result.error().display());
    json::Value done = {{"ok", result.has_value()}};
    emit_logged(*sync, "sync:pullDone", done);
    co_return result;
}

// Waits for the lock and skips the probe, the settings check and the pending host rule. Queued
// entity edits still defer it, since read_epoch runs on this path as well.
rt::Task<SyncStatus> force_pull(std::shared_ptr<SyncService> sync, std::string auth_token) {
    auto held = co_await sync->sync_lock().lock();
    log::at(Level::Info, kLogTarget, "[Sync] force_pull start (deferral checks bypassed)");
    mark_started(*sync, true);
    json::Value start = {{"forced", true}};
    emit_logged(*sync, "sync:pullStart", start);
    std::set<std::string> none;
    auto result = co_await pull_internal(sync, std::move(auth_token), std::move(none));
    // A successful forced pull starts the rejection counts afresh; after a failed one they stay,
    // and the pending host rule goes on using them.
    if (result) sync->update_rejected_host_pushes([](auto& rejected) { rejected.clear(); });
    mark_finished(*sync, result, std::nullopt);
    if (result)
        log::at(Level::Info, kLogTarget, "[Sync] force_pull ok");
    else
        log::at(Level::Warn, kLogTarget, "[Sync] force_pull failed error:{}", result.error().display());
    json::Value done = {{"ok", result.has_value()}, {"forced", true}};
    emit_logged(*sync, "sync:pullDone", done);
    co_return result;
}

// Waits for its turn and preserves the pending hosts where the ordinary pull might defer because
// of them. It sets no syncing state and sends no start or done event, so the returned status
// carries the outcome.
rt::Task<SyncStatus> pull_waiting(std::shared_ptr<SyncService> sync) {
    auto held = co_await sync->sync_lock().lock();
    auto pending = sync->db()->get_pending_hosts();
    if (!pending) co_return sync_fail(K::Database, pending.error());
    std::set<std::string> preserved;
    for (const auto& host : *pending) preserved.insert(host.id);
    co_return co_await pull_internal(sync, std::string(), std::move(preserved));
}

}  // namespace orv::sync_service
