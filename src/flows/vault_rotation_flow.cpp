#include "flows/vault_rotation_flow.hpp"

#include "filelog/log.hpp"
#include "flows/approval_page.hpp"
#include "services/auth/auth_service.hpp"
#include "services/rotation/rotation_service.hpp"
#include "services/store/database.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/sync_gate.hpp"
#include "services/sync/sync_pull.hpp"
#include "services/vault/keychain_service.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::vault {

namespace {

void pull_completed(SyncService& sync) { sync_service::emit_logged(sync, "sync:pullCompleted", nullptr); }

// The new key is in place whatever the credential store says: a store that cannot be reached (no Secret
// Service on this desktop) leaves the remembered password as it was and is only reported.
void warn_if_not_remembered(const Status& stored) {
    if (!stored)
        log::warn("[Vault] Remembered password not updated after the password change error:{}", stored.error());
}

// The blocking half of the receiver unlock: the re-key, else the cloud-first unlock that rebuilds the mirror.
Status receive_generation(VaultService& vault, const VaultMeta& meta, std::string password,
                          std::optional<std::string> old_password, std::optional<std::string> account) {
    WipeOnExit wipe(password);
    WipeOnExit wipe_old(old_password);
    auto moved = vault.receiver_rekey(meta, password, std::move(old_password), std::move(account));
    if (!moved) return fail(std::move(moved.error()));
    if (*moved) return {};
    auto rebuilt = vault.unlock_with_cloud_meta(password, meta, 15);
    if (!rebuilt) return fail(std::move(rebuilt.error()));
    return {};
}

// From taking the rotation gate to the remembered password: the key changes under the gate.
rt::Task<Status> receive_under_gate(std::shared_ptr<AppState> state, std::string password,
                                    std::optional<std::string> old_password, bool remember) {
    WipeOnExit wipe(password);
    WipeOnExit wipe_old(old_password);
    auto sync = state->sync;
    auto gate = co_await sync->rotation_gate().lock();
    auto meta = vault_rotation::cloud_state_snapshot(*sync).cloud_vault_meta;
    if (!meta) co_return fail("Cloud verifier unavailable; reconnect to retrieve the current generation");
    if (auto floor = co_await vault_rotation::enforce_vault_floor(sync, *meta); !floor)
        co_return fail(floor.error().display());
    auto job = [vault = state->vault, m = *meta, pw = password, old = std::move(old_password),
                account = state->auth->tarsel_id()]() mutable {
        WipeOnExit wipe_pw(pw);
        WipeOnExit wipe_old_copy(old);
        return receive_generation(*vault, m, std::move(pw), std::move(old), std::move(account));
    };
    {
        // A generation check already past its answer must not lock the generation this installs.
        auto held = co_await sync->sync_lock().lock();
        if (auto st = co_await rt::spawn_blocking(std::move(job)); !st) co_return st;
        auto status = vault_rotation::cloud_state_snapshot(*sync);
        if (status.cloud_vault_meta && state->vault->vault_id() == status.cloud_vault_meta->vault_id)
            status.requires_password = false;
        sync->replace_cloud_state(std::move(status));
        sync->record_ticket(sync->take_ticket());
    }
    auto keep = [keychain = state->keychain, pw = password, remember]() mutable {
        WipeOnExit wipe_copy(pw);
        return keychain_service::remember_or_forget(pw, remember, *keychain);
    };
    warn_if_not_remembered(co_await rt::spawn_blocking(std::move(keep)));
    co_return Status{};
}

}  // namespace

rt::Task<Result<json::Value>> rotation_create(App app, std::string current_password, std::string new_password,
                                              bool upgrade) {
    WipeOnExit wipe_current(current_password);
    WipeOnExit wipe_new(new_password);
    auto state = app.state;
    auto ask = [keychain = state->keychain] { return keychain_service::has_remembered_password(*keychain); };
    auto remembered = co_await rt::spawn_blocking(std::move(ask));
    auto answer = co_await vault_rotation::create(state->sync, current_password, new_password, remembered, upgrade);
    if (!answer) co_return answer;
    const auto url = answer->is_object() ? answer->value("approval_url", json::Value()) : json::Value();
    if (!url.is_string()) co_return fail("Missing approval URL");
    // The create checked the address against the account's origin; it goes to the opener as one argument.
    auto opened = co_await approval_page::open(url.get<std::string>());
    if (!opened) {
        if (auto aborted = co_await vault_rotation::abort(state->sync); !aborted) co_return fail(aborted.error());
        co_return fail(opened.error());
    }
    (*answer)["approval_url"] = std::move(*opened);
    co_return answer;
}

rt::Task<Status> rotation_pull_after(App app) {
    auto sync = app.state->sync;
    auto held = sync->rotation_transition();
    if (!held) co_return fail(std::string(vault_rotation::kNoActiveRotation));
    // Once the new generation runs here nothing is left to recover: the change is cleared even when a step
    // below fails, or the sync gate and the lock would stay shut until a restart.
    const bool installed = app.state->vault->vault_id() == held->meta.vault_id;
    auto job = [keychain = app.state->keychain, pw = held->remembered_password]() mutable {
        WipeOnExit wipe_copy(pw);
        return keychain_service::store_or_forget(pw, *keychain);
    };
    warn_if_not_remembered(co_await rt::spawn_blocking(std::move(job)));
    held.reset();
    Status outcome;
    if (auto pulled = co_await sync_service::pull_waiting(sync); !pulled) outcome = fail(pulled.error().display());
    if (outcome || installed) {
        auto cleared = co_await vault_rotation::clear_transition(sync);
        if (!cleared && outcome) outcome = std::move(cleared);
    }
    if (!outcome) co_return outcome;
    pull_completed(*sync);
    co_return Status{};
}

rt::Task<Result<json::Value>> rotation_commit(App app) {
    auto guard = co_await auth_service::require_authenticated(app.state->auth);
    if (!guard) co_return fail(guard.error());
    auto answer = co_await vault_rotation::commit(app.state->sync);
    if (!answer) co_return answer;
    if (auto st = co_await rotation_pull_after(app); !st) co_return fail(std::move(st.error()));
    co_return answer;
}

rt::Task<Status> unlock_receiver(App app, std::string new_password, std::optional<std::string> old_password,
                                 bool remember) {
    WipeOnExit wipe_new(new_password);
    WipeOnExit wipe_old(old_password);
    auto state = app.state;
    auto sync = state->sync;
    auto recovered = co_await vault_rotation::recover_transition(sync, new_password);
    if (!recovered) co_return fail(std::move(recovered.error()));
    if (*recovered) co_return co_await rotation_pull_after(app);
    if (auto probed = co_await vault_rotation::probe_generation(sync); !probed)
        log::info("[Vault] Receiver using cached verifier refresh_error:{}", probed.error().code_name());
    if (auto st = co_await receive_under_gate(state, new_password, std::move(old_password), remember); !st)
        co_return st;
    auto pulled = co_await sync_service::pull_waiting(sync);
    if (pulled) {
        pull_completed(*sync);
    } else if (pulled.error().kind == SyncError::Kind::VaultRotated) {
        co_return fail("Vault password changed elsewhere — enter the new password");
    } else {
        log::info("[Vault] Receiver unlocked with pull deferred error:{}", pulled.error().code_name());
    }
    co_return Status{};
}

rt::Task<Status> resolve_quarantine(App app, bool requeue) {
    auto sync = app.state->sync;
    if (auto probed = co_await vault_rotation::probe_generation(sync); !probed)
        co_return fail(probed.error().display());
    {
        auto gate = co_await sync->rotation_gate().lock();
        if (auto open = co_await vault_rotation::sync_gate(sync); !open) co_return fail(open.error().display());
        if (auto key = app.state->vault->held_key(); !key) co_return fail(std::move(key.error()));
        auto job = [db = app.state->db, requeue] { return db->resolve_quarantine(requeue); };
        if (auto st = co_await rt::spawn_blocking(std::move(job)); !st) co_return st;
    }
    if (!requeue) {
        if (auto pulled = co_await sync_service::pull_waiting(sync); !pulled) co_return fail(pulled.error().display());
    }
    pull_completed(*sync);
    co_return Status{};
}

rt::Task<Result<json::Value>> rotation_state(App app, bool refresh) {
    auto sync = app.state->sync;
    if (refresh) {
        if (auto probed = co_await vault_rotation::probe_generation(sync); !probed)
            log::info("[Vault] Startup using cached generation refresh_error:{}", probed.error().code_name());
    }
    auto snapshot = vault_rotation::cloud_state_snapshot(*sync);
    if (snapshot.requires_password) {
        if (auto st = co_await vault_rotation::forget_remembered_if_dead(sync, snapshot.cloud_vault_meta); !st)
            co_return fail(st.error().display());
    }
    co_return json::in_order(snapshot.to_ordered());
}

}  // namespace orv::vault
