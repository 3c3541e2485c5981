/*
 * Keeps this device's vault in step with the vault generation the account has in the cloud. Pull
 * answers go through emit_generation_events, which checks their metadata against the format floor,
 * folds them into the cached cloud state and locks the local vault when its generation is out of
 * date. enforce_current_generation judges the state already cached. After locking, both drop a
 * remembered password that does not prove itself against the current metadata. State is read
 * through cloud_state_snapshot, which filters by account and session, and is written back whole
 * with replace_cloud_state.
 */
#include "services/sync/cloud_vault.hpp"

#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/store/database.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault_crypto/vault_bytes.hpp"
#include "services/vault_crypto/vault_format_floor.hpp"
#include "services/vault_crypto/vault_key_material.hpp"

namespace orv::vault_rotation {

using log::Level;

Result<std::filesystem::path> transition_path(const Database& db) {
    auto path = db.path();
    if (path.empty()) return fail("Database path lock poisoned");
    return std::filesystem::path(path + ".vault-transition");
}

// Swaps the last extension of the transition path and leaves the database's own: "data.db" gives
// "data.db.vault-transition", and the extension "vault-floor" turns that into
// "data.db.vault-floor".
Result<std::filesystem::path> sibling_path(const Database& db, std::string_view extension) {
    auto path = transition_path(db);
    if (!path) return path;
    return path->replace_extension(std::string(extension));
}

Status ensure_no_pending_transition(const SyncService& sync) {
    constexpr std::string_view kPending = "Finish or cancel the vault password change first";
    if (sync.rotation_transition()) return fail(std::string(kPending));
    auto path = transition_path(*sync.db());
    if (!path) return fail(path.error());
    std::error_code ec;
    if (std::filesystem::exists(*path, ec)) return fail(std::string(kPending));
    return {};
}

// Starts from the filtered snapshot, so fields not set here, such as the retired ids, carry over.
// next_state keeps requires_password once it is set; this is where it is cleared.
void record_current_generation(SyncService& sync, vault::VaultMeta meta) {
    auto status = cloud_state_snapshot(sync);
    status.cloud_vault_meta = std::move(meta);
    status.requires_password = false;
    status.account = sync.auth()->tarsel_id();
    status.observed_session = sync.auth()->session_id();
    sync.replace_cloud_state(std::move(status));
    sync.record_ticket(sync.take_ticket());
}

// Gives the cached state if it belongs to the current account, else an empty one stamped with the
// current account and session: with state from account A and B signed in, the caller sees nothing
// of A. The stored state is not rewritten.
CloudVaultStatus cloud_state_snapshot(SyncService& sync) {
    auto copy = sync.cloud_state_raw();
    const auto account = sync.auth()->tarsel_id();
    const auto session = sync.auth()->session_id();
    // Written during this session before the account id was known.
    if (!copy.account && copy.observed_session && session == copy.observed_session) copy.account = account;
    if (copy.account == account) {
        // Neither side has an account id here, so the session tells them apart: state seen in
        // session 1 must not serve session 2.
        if (!copy.account && copy.observed_session && session != copy.observed_session) {
            CloudVaultStatus empty;
            empty.observed_session = session;
            return empty;
        }
        return copy;
    }
    CloudVaultStatus empty;
    empty.account = account;
    empty.observed_session = session;
    return empty;
}

rt::Task<SyncStatus> enforce_vault_floor(std::shared_ptr<SyncService> sync, vault::VaultMeta meta) {
    auto floor = sibling_path(*sync->db(), "vault-floor");
    if (!floor) co_return sync_fail(SyncError::Kind::Database, floor.error());
    // Only checked: metadata from an answer is not proven yet; the floor rises where the password proves it
    // (the unlock, the re-key, the install of a reset).
    auto job = [path = *floor, meta = std::move(meta)] { return vault_format_floor::check_floor(path, meta); };
    auto checked = co_await rt::spawn_blocking(std::move(job));
    if (checked) co_return SyncStatus{};
    if (checked.error().kind == vault_format_floor::FloorError::Kind::DowngradeRejected) {
        sync_service::emit_logged(*sync, "vault:downgradeRejected", nullptr);
        co_return sync_fail(SyncError::Kind::VaultDowngradeRejected);
    }
    co_return sync_fail(SyncError::Kind::Database, checked.error().detail);
}

namespace {

// A pending change blocks reading answers unless it is committing and already installed locally.
bool transition_blocks(const SyncService& sync) {
    auto t = sync.rotation_transition();
    if (!t) return false;
    return !(t->committing && sync.vault()->vault_id() == t->meta.vault_id);
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The state after one pull result; `previous` is the snapshot it starts from.
CloudVaultStatus next_state(SyncService& sync, CloudVaultStatus s, const SyncActionResult::Pull& pull,
                            const std::optional<std::string>& local_id) {
    const bool rotating = pull.vault_rotation && pull.vault_rotation->state == "rotating";
    // Without a local vault this is false. Otherwise the local id is out of date if the answer
    // retires it or names another vault: local "A" against cloud "B" counts as changed, while an
    // answer with no metadata that does not retire "A" does not.
    const bool changed = local_id && (contains(pull.retired_vault_ids, *local_id) ||
                                      (pull.vault_meta && pull.vault_meta->vault_id != *local_id));
    s.account = sync.auth()->tarsel_id();
    s.observed_session = sync.auth()->session_id();
    s.cloud_vault_meta = pull.vault_meta;
    s.retired_vault_ids = pull.retired_vault_ids;
    s.rotating = rotating;
    // Sticky: a later pull that shows no change must not lift an outstanding demand for the
    // password.
    s.requires_password = s.requires_password || changed;
    const LastTransition* last = nullptr;
    if (pull.vault_rotation && pull.vault_rotation->last_transition && pull.vault_meta) {
        const auto& lt = *pull.vault_rotation->last_transition;
        // The last transition counts if it led to the vault now in the cloud and is a reset or a
        // rotation. last points into pull, so it must not be kept beyond this call.
        if (lt.vault_id == pull.vault_meta->vault_id && (lt.kind == "reset" || lt.kind == "rotation")) last = &lt;
    }
    s.transition_kind = last ? std::optional<std::string>(last->kind) : std::nullopt;
    if (s.requires_password)
        s.label = last ? last->label : std::nullopt;
    else
        s.label = pull.vault_rotation ? pull.vault_rotation->label : std::nullopt;
    return s;
}

rt::Task<SyncStatus> lock_local_vault(std::shared_ptr<VaultService> vault) {
    auto job = [vault] { return vault->lock_blocking(); };
    auto locked = co_await rt::spawn_blocking(std::move(job));
    if (!locked) co_return sync_fail(SyncError::Kind::Database, locked.error());
    co_return SyncStatus{};
}

}  // namespace

SyncStatus local_generation_moved(std::string_view tag) {
    log::at(Level::Info, kLogTarget, "{} deferred reason:local_generation_changed_in_flight", tag);
    return sync_fail(SyncError::Kind::InvalidRequest, "Local vault generation changed, pull deferred");
}

// For callers that did not note the vault id when they sent the request: the id read now is used
// instead. It is read before sync is moved away.
rt::Task<SyncStatus> emit_generation_events(std::shared_ptr<SyncService> sync, std::vector<SyncActionResult> results) {
    auto local = sync->vault()->vault_id();
    co_return co_await emit_generation_events(std::move(sync), std::move(results), std::move(local));
}

// Takes the pull results in order and stops at the first that leaves the password required,
// returning VaultRotated once the vault is locked. The others are announced as
// vault:rotationNotice and the loop goes on.
rt::Task<SyncStatus> emit_generation_events(std::shared_ptr<SyncService> sync, std::vector<SyncActionResult> results,
                                            std::optional<std::string> local_at_request) {
    if (transition_blocks(*sync)) co_return sync_fail(SyncError::Kind::VaultRotating);
    for (const auto& result : results) {
        const auto* pull = std::get_if<SyncActionResult::Pull>(&result.result);
        if (!pull) continue;
        if (pull->vault_meta) {
            auto floor = co_await enforce_vault_floor(sync, *pull->vault_meta);
            if (!floor) co_return floor;
        }
        // The local vault may have been replaced while the request or the floor check was awaited.
        // Judging the new vault by an answer meant for the old one could lock it for no reason, so
        // the id is read again and a mismatch defers the answer.
        const auto local_id = sync->vault()->vault_id();
        if (local_id != local_at_request) co_return local_generation_moved("[Sync] generation check");
        auto before = cloud_state_snapshot(*sync);
        const bool was_stale = before.requires_password;
        auto s = next_state(*sync, std::move(before), *pull, local_id);
        // Stored before the lock is awaited, so a task running meanwhile already sees that the
        // password is required.
        sync->replace_cloud_state(s);
        if (!s.requires_password) {
            sync_service::emit_logged(*sync, "vault:rotationNotice", s.to_value());
            continue;
        }
        auto locked = co_await lock_local_vault(sync->vault());
        if (!locked) co_return locked;
        // A vault that was already waiting for its password is locked again but not announced
        // twice.
        if (!was_stale) sync_service::emit_logged(*sync, "vault:generationChanged", s.to_value());
        auto forgotten = co_await forget_remembered_if_dead(sync, s.cloud_vault_meta);
        if (!forgotten) co_return forgotten;
        co_return sync_fail(SyncError::Kind::VaultRotated);
    }
    co_return SyncStatus{};
}

namespace {

// Checks the ids as well as the flag, since the local vault may have changed after the state was
// stored: cached cloud id "B" makes a local "A" stale even with requires_password false.
bool local_vault_stale(const CloudVaultStatus& s, const std::optional<std::string>& local_id) {
    if (local_id && contains(s.retired_vault_ids, *local_id)) return true;
    if (local_id && s.cloud_vault_meta && s.cloud_vault_meta->vault_id != *local_id) return true;
    return s.requires_password;
}

}  // namespace

rt::Task<SyncStatus> enforce_current_generation(std::shared_ptr<SyncService> sync) {
    auto s = cloud_state_snapshot(*sync);
    if (s.cloud_vault_meta) {
        auto floor = co_await enforce_vault_floor(sync, *s.cloud_vault_meta);
        if (!floor) co_return floor;
    }
    // The snapshot carried the current account, so a difference means the account changed during
    // the floor check and this state no longer applies.
    if (s.account != sync->auth()->tarsel_id()) co_return SyncStatus{};
    if (!local_vault_stale(s, sync->vault()->vault_id())) co_return SyncStatus{};
    s.requires_password = true;
    sync->replace_cloud_state(s);
    auto job = [vault = sync->vault()] { return vault->lock_blocking(); };
    if (auto locked = co_await rt::spawn_blocking(std::move(job)); !locked)
        co_return sync_fail(SyncError::Kind::Database, locked.error());
    sync_service::emit_logged(*sync, "vault:generationChanged", s.to_value());
    co_return co_await forget_remembered_if_dead(sync, s.cloud_vault_meta);
}

// Deletes the remembered password if it does not prove itself against the cloud metadata. Without
// metadata there is nothing to test it with, so it stays. The word the job returns, kept or
// forgotten, completes the log line.
rt::Task<SyncStatus> forget_remembered_if_dead(std::shared_ptr<SyncService> sync,
                                               std::optional<vault::VaultMeta> cloud_meta) {
    auto keychain = sync->keychain().get();
    if (!keychain) co_return SyncStatus{};
    if (!cloud_meta) {
        log::at(Level::Info, kLogTarget, "[VaultRotation] Remembered password kept reason:generation_unknown");
        co_return SyncStatus{};
    }
    // Metadata that fails the floor must not decide whether a password is deleted.
    auto floor = co_await enforce_vault_floor(sync, *cloud_meta);
    if (!floor) co_return floor;
    auto job = [keychain, meta = std::move(*cloud_meta)]() -> Result<std::string> {
        auto remembered = keychain->get_password();
        if (!remembered) return std::string("kept");
        vault::WipeOnExit wipe(*remembered);
        if (vault::prove_password(meta, *remembered)) return std::string("kept");
        if (auto st = keychain->delete_password(); !st) return fail(std::move(st.error()));
        return std::string("forgotten");
    };
    auto decided = co_await rt::spawn_blocking(std::move(job));
    if (!decided) co_return sync_fail(SyncError::Kind::Database, decided.error());
    log::at(Level::Info, kLogTarget, "[VaultRotation] Remembered password {} after generation change", *decided);
    co_return SyncStatus{};
}

}  // namespace orv::vault_rotation
