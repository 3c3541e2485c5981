// The password unlock and its follow-up, the unlocks against the account's cloud metadata, and publishing.
// A password change left on disk is settled by the password unlock before it unlocks; the other unlocks
// refuse while one is there.
#include "flows/vault_flows.hpp"

#include "flows/auto_sync.hpp"
#include "flows/vault_rotation_flow.hpp"
#include "services/rotation/rotation_service.hpp"

#include <fmt/format.h>

#include "core/vault_text.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/mesh/self_host.hpp"
#include "services/store/database.hpp"
#include "services/sync/cloud_unlock.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/credential_upgrade.hpp"
#include "services/sync/sync_gate.hpp"
#include "services/sync/sync_pull.hpp"
#include "services/sync/vault_meta_sync.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault_crypto/vault_format_floor.hpp"
#include "services/vault_crypto/vault_key_material.hpp"

namespace orv::vault_flow {

Result<std::filesystem::path> transition_path(const Database& db) { return vault_rotation::transition_path(db); }

Status ensure_no_pending_transition(const AppState& state) {
    return vault_rotation::ensure_no_pending_transition(*state.sync);
}

namespace {

std::optional<std::string> first_legacy(std::initializer_list<const std::optional<std::string>*> values) {
    for (const auto* v : values)
        if (*v && v->value().starts_with(kVaultSealV1)) return **v;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> migration_sample(Database& db) {
    if (auto hosts = db.get_all_hosts())
        for (const auto& h : *hosts) {
            const auto& s = h.ssh_config;
            if (auto found = first_legacy({&s.password, &s.private_key, &s.passphrase})) return found;
        }
    if (auto identities = db.list_identities())
        for (const auto& i : *identities)
            if (auto found = first_legacy({&i.password, &i.private_key, &i.passphrase})) return found;
    return std::nullopt;
}

rt::Task<vault::VaultCloudState> cloud_state(std::shared_ptr<AppState> state) {
    auto cached = vault_rotation::cloud_state_snapshot(*state->sync).cloud_vault_meta;
    auto job = [db = state->db, vault = state->vault, cached = std::move(cached)]() mutable {
        vault::VaultCloudState out;
        out.cloud_vault_meta = cached ? std::move(cached) : sync_service::cached_cloud_vault_meta(*db);
        out.local_vault_id = vault->vault_id();
        out.migration_sample = migration_sample(*db);
        return out;
    };
    co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Result<vault::VaultMeta>> publish_meta(std::shared_ptr<AppState> state) {
    auto job = [vault = state->vault] { return vault_service::require_local_vault(*vault); };
    auto meta = co_await rt::spawn_blocking(std::move(job));
    if (!meta) co_return fail(std::move(meta.error()));
    auto published = co_await sync_service::publish_vault_meta(state->sync, *meta, "");
    if (!published) co_return fail(published.error().display());
    co_return std::move(*meta);
}

}  // namespace orv::vault_flow

namespace orv::vault {

namespace {

// Without a cached cloud state, the metadata the settings document last brought stands in for it.
rt::Task<Status> fill_cloud_state_from_settings(std::shared_ptr<SyncService> sync) {
    if (vault_rotation::cloud_state_snapshot(*sync).cloud_vault_meta) co_return Status{};
    auto job = [db = sync->db()] { return sync_service::cached_cloud_vault_meta(*db); };
    auto cached = co_await rt::spawn_blocking(std::move(job));
    auto status = vault_rotation::cloud_state_snapshot(*sync);
    if (cached)
        if (auto floor = co_await vault_rotation::enforce_vault_floor(sync, *cached); !floor)
            co_return fail(floor.error().display());
    status.cloud_vault_meta = std::move(cached);
    status.account = sync->auth()->tarsel_id();
    status.observed_session = sync->auth()->session_id();
    sync->replace_cloud_state(std::move(status));
    co_return Status{};
}

// A vault without an id takes the cloud vault's when the key opens its verifier; one that cannot is not the
// account's current vault, and the closing generation check relocks it.
rt::Task<Status> adopt_or_require_password(std::shared_ptr<SyncService> sync) {
    if (sync->vault()->vault_id()) co_return Status{};
    auto meta = vault_rotation::cloud_state_snapshot(*sync).cloud_vault_meta;
    if (!meta) co_return Status{};
    auto vault = sync->vault();
    auto job = [vault, m = *meta]() -> Result<bool> {
        auto adopted = vault_service::try_adopt_cloud_vault_id(*vault, m);
        if (adopted) return adopted;
        if (auto relocked = vault->lock_blocking(); !relocked) return fail(std::move(relocked.error()));
        return adopted;
    };
    auto adopted = co_await rt::spawn_blocking(std::move(job));
    if (!adopted) co_return fail(std::move(adopted.error()));
    if (*adopted) co_return Status{};
    auto status = vault_rotation::cloud_state_snapshot(*sync);
    status.requires_password = true;
    sync->replace_cloud_state(std::move(status));
    co_return Status{};
}

// The password unlock under the rotation gate; refused while a password change waits on disk. A device
// whose vault metadata is gone is unlocked against the account's cloud metadata.
rt::Task<Status> unlock_under_gate(std::shared_ptr<AppState> state, std::string password) {
    WipeOnExit wipe_password(password);
    auto sync = state->sync;
    auto gate = co_await sync->rotation_gate().lock();
    if (auto current = co_await vault_rotation::enforce_current_generation(sync); !current)
        co_return fail(current.error().display());
    if (auto st = vault_flow::ensure_no_pending_transition(*state); !st) co_return st;
    auto vault = state->vault;
    auto job = [vault, pw = password]() mutable {
        WipeOnExit wipe_copy(pw);
        return vault->unlock(std::move(pw));
    };
    auto unlocked = co_await rt::spawn_blocking(std::move(job));
    if (!unlocked && unlocked.error() == "Local vault metadata is missing")
        unlocked = co_await vault_rotation::unlock_from_cloud_meta(sync, password);
    if (!unlocked) co_return unlocked;
    if (auto st = co_await fill_cloud_state_from_settings(sync); !st) co_return st;
    if (auto st = co_await adopt_or_require_password(sync); !st) co_return st;
    if (auto current = co_await vault_rotation::enforce_current_generation(sync); !current)
        co_return fail(current.error().display());
    co_return Status{};
}

// Lines the local vault id up with the account's; failures are logged only.
rt::Task<void> settle_vault_id(std::shared_ptr<AppState> state) {
    auto meta = vault_rotation::cloud_state_snapshot(*state->sync).cloud_vault_meta;
    auto job = [vault = state->vault, db = state->db, meta]() mutable -> Status {
        if (!meta) meta = sync_service::cached_cloud_vault_meta(*db);
        if (meta) {
            auto adopted = vault_service::try_adopt_cloud_vault_id(*vault, *meta);
            if (!adopted) {
                log::warn("[Vault] try_adopt_cloud_vault_id failed error:{}", adopted.error());
                return {};
            }
            if (*adopted || vault->vault_id()) return {};
        }
        if (auto id = vault_service::ensure_vault_id(*vault); !id)
            log::warn("[Vault] ensure_vault_id failed error:{}", id.error());
        return {};
    };
    co_await rt::spawn_blocking(std::move(job));
}

rt::Task<void> track_unlocked(const App& app) {
    auto tracker = app.state->tracking ? app.state->tracking->get() : nullptr;
    if (tracker) co_await tracking::track_vault_unlocked(*tracker);
}

bool legacy_sample_form(std::string_view sample) {
    return sample.size() >= kVaultSealV1.size() && sample.starts_with(kVaultSealV1);
}

// The password must open the sample under its legacy key; gives that key.
Result<VaultKey> prove_on_sample(const std::string& password, const std::string& sample) {
    auto key = legacy_v1_key(password);
    if (!key) return fail(std::move(key.error()));
    auto opened = decrypt_v1(std::string_view(sample).substr(kVaultSealV1.size()), key->material());
    if (!opened) return fail("Invalid password");
    wipe(*opened);
    return std::move(*key);
}

// Format-1 metadata for the vault the sample proved: a new vault id and a fresh verifier.
Result<VaultMeta> migration_meta(const VaultKey& key) {
    auto verifier = encrypt_v1(kCheckText, key.material());
    if (!verifier) return fail(std::move(verifier.error()));
    VaultMeta meta;
    meta.vault_id = new_uuid_v4();
    meta.verifier = std::string(kVaultSealV1) + *verifier;
    meta.verifier_v = 1;
    meta.format = 1;
    return meta;
}

}  // namespace

rt::Task<Status> unlock_with_password(App app, std::string password) {
    WipeOnExit wipe_password(password);
    auto state = app.state;
    auto guard = co_await auth_service::require_authenticated(state->auth);
    if (!guard) co_return fail(guard.error());
    auto recovered = co_await vault_rotation::recover_transition(state->sync, password);
    if (!recovered) co_return fail(std::move(recovered.error()));
    if (*recovered) co_return co_await rotation_pull_after(app);
    log::info("[Vault] vault_unlock");
    auto unlocked = co_await unlock_under_gate(state, password);
    if (!unlocked) {
        log::warn("[Vault] vault_unlock failed error:{}", unlocked.error());
        co_return unlocked;
    }
    log::info("[Vault] vault_unlock ok");
    co_await track_unlocked(app);
    co_await settle_vault_id(state);
    rt::spawn(post_unlock_generation_check(state->sync));
    rt::spawn(post_unlock_upgrade(app));
    // A cycle that met the locked vault left its pull owed: it runs now, not at the next interval.
    const bool cycle_asked = auto_sync::run_if_waiting_for_key(*state);
    rt::spawn(push_what_waited_for_key(state, cycle_asked));
    co_return Status{};
}

rt::Task<Status> unlock_with_cloud_meta(App app, std::string password, VaultMeta meta, std::uint32_t timeout_minutes) {
    WipeOnExit wipe_password(password);
    auto state = app.state;
    auto guard = co_await auth_service::require_authenticated(state->auth);
    if (!guard) co_return fail(guard.error());
    log::info("[Vault] vault_unlock_with_cloud_meta vault_id:{}", meta.vault_id);
    if (auto st = vault_flow::ensure_no_pending_transition(*state); !st) co_return st;
    if (auto floor = co_await vault_rotation::enforce_vault_floor(state->sync, meta); !floor)
        co_return fail(floor.error().display());
    auto job = [vault = state->vault, pw = password, meta, timeout_minutes]() mutable {
        WipeOnExit wipe_copy(pw);
        return vault->unlock_with_cloud_meta(std::move(pw), meta, timeout_minutes);
    };
    // A generation check already past its answer must not lock the vault this opens.
    auto held = co_await state->sync->sync_lock().lock();
    auto rebuilt = co_await rt::spawn_blocking(std::move(job));
    if (!rebuilt) {
        log::warn("[Vault] vault_unlock_with_cloud_meta failed error:{}", rebuilt.error());
        co_return fail(std::move(rebuilt.error()));
    }
    log::info("[Vault] vault_unlock_with_cloud_meta ok rebuilt:{}", *rebuilt);
    // The password opened the account's current generation: a new password is no longer asked for, so the
    // pull that follows does not lock the vault it just opened.
    vault_rotation::record_current_generation(*state->sync, std::move(meta));
    held.release();
    co_await post_rebuild_pull(app, *rebuilt);
    co_return Status{};
}

rt::Task<Result<VaultMeta>> unlock_with_sample(App app, std::string password, std::string sample,
                                               std::uint32_t timeout_minutes) {
    WipeOnExit wipe_password(password);
    auto state = app.state;
    auto guard = co_await auth_service::require_authenticated(state->auth);
    if (!guard) co_return fail(guard.error());
    log::info("[Vault] vault_unlock_with_sample (migration path)");
    auto vault = state->vault;
    auto job = [vault, pw = password, sample = std::move(sample),
                timeout_minutes]() mutable -> Result<std::pair<VaultMeta, bool>> {
        WipeOnExit wipe(pw);
        auto floor_file = vault->floor_file_path();
        if (!floor_file) return fail("Database error: Database path lock poisoned");
        VaultMeta placeholder;
        placeholder.verifier_v = 1;
        placeholder.format = 1;
        if (auto st = vault_format_floor::check_meta_at(*floor_file, placeholder); !st) return fail(st.error());
        if (!legacy_sample_form(sample)) return fail("Sample is not a vault:AES256: blob");
        auto key = prove_on_sample(pw, sample);
        if (!key) return fail(std::move(key.error()));
        auto meta = migration_meta(*key);
        if (!meta) return fail(std::move(meta.error()));
        auto rebuilt = vault->unlock_cloud_first(std::move(*key), *meta, timeout_minutes);
        if (!rebuilt) return fail(std::move(rebuilt.error()));
        return std::pair{std::move(*meta), *rebuilt};
    };
    auto done = co_await rt::spawn_blocking(std::move(job));
    if (!done) co_return fail(std::move(done.error()));
    auto& [meta, rebuilt] = *done;
    log::info("[Vault] vault_unlock_with_sample ok vault_id:{} rebuilt:{}", meta.vault_id, rebuilt);
    if (auto published = co_await sync_service::publish_vault_meta(state->sync, meta, ""); !published)
        log::warn("[Vault] migration publish_vault_meta failed error:{}", published.error().display());
    co_await post_rebuild_pull(app, rebuilt);
    co_return std::move(meta);
}

namespace {

// The mark a pull leaves when the account's command coverage reached this device before its vault key did.
bool coverage_waits_for_key(const SyncService& sync) {
    auto marker = vault_rotation::sibling_path(*sync.db(), "coverage-unadopted");
    std::error_code ec;
    return marker && std::filesystem::exists(*marker, ec);
}

}  // namespace

rt::Task<void> post_rebuild_pull(App app, bool rebuilt) {
    co_await track_unlocked(app);
    auto sync = app.state->sync;
    if (rebuilt) {
        auto pulled = co_await sync_service::force_pull(sync, "");
        if (!pulled) {
            log::warn("[Vault] post-rebuild pull failed error:{}", pulled.error().display());
            co_return;
        }
        if (auto settings = sync->db()->list_user_settings())
            sync_service::emit_logged(*sync, "settings:changed", sync_service::settings_changed_payload(*settings));
        sync_service::emit_logged(*sync, "sync:pullCompleted", json::Value{{"forced", true}});
    }
    rt::spawn(post_unlock_upgrade(app));
    // A device that heard of the account's command coverage before it had the key holds every sync until a
    // generation check under the key adopts it: the cycle run now does that and then syncs, without a restart.
    // So does a cycle that met the locked vault, which left its pull owed.
    const bool owed = auto_sync::take_pull_waiting_for_key();
    const bool cycle_asked = owed || coverage_waits_for_key(*sync);
    if (cycle_asked) auto_sync::run_soon(*app.state);
    rt::spawn(push_what_waited_for_key(app.state, cycle_asked));
}

rt::Task<void> push_what_waited_for_key(std::shared_ptr<AppState> state, bool cycle_asked) {
    if (state->mesh) co_await mesh_service::self_push_after_unlock(state->mesh);
    if (cycle_asked || !state->sync) co_return;
    // An error the locked vault caused is not the state after the unlock: a cycle under the key replaces it.
    auto error = state->sync->state().error;
    if (error && sync_error_waits_for_key(*error)) co_await auto_sync::run_now(*state);
}

rt::Task<void> post_unlock_generation_check(std::shared_ptr<SyncService> sync) {
    // A failed probe is not the unlock's failure: the next sync operation probes again.
    auto probed = co_await vault_rotation::probe_generation(std::move(sync));
    if (!probed) log::info("[Vault] post-unlock generation check failed code:{}", probed.error().code_name());
}

rt::Task<void> post_unlock_upgrade(App app) {
    auto counts = co_await sync_service::upgrade_plaintext_credentials(app.state->sync, "");
    if (!counts) {
        log::warn("[Vault] post-unlock upgrade failed error:{}", counts.error().display());
        co_return;
    }
    if (counts->hosts == 0 && counts->identities == 0) co_return;
    log::info("[Vault] post-unlock upgrade wrapped hosts:{} identities:{}", counts->hosts, counts->identities);
    json::Value payload = {{"hosts", counts->hosts}, {"identities", counts->identities}};
    app.handle.events->emit_to("main", "vault:plaintextUpgraded", payload);
}

}  // namespace orv::vault
