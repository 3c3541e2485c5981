// The password unlock and its follow-up.
//
// The key rotation is not part of this build yet; where the unlock leans on it it uses the reduced forms
// below:
// - the cached cloud vault state is empty (no cloud metadata, no password required);
// - a persisted password change cannot be finished here: the unlock refuses while one is on disk;
// - without local vault metadata there is no cloud metadata to fall back to ("Invalid password");
// - the credential upgrade seals local plaintext credentials and leaves them pending for the next push.
#include "flows/vault_flows.hpp"

#include <fmt/format.h>

#include "core/vault_text.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/store/database.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/sync_gate.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::vault_flow {

CloudSnapshot cloud_state_snapshot(const AppState&) { return {}; }

Result<std::filesystem::path> transition_path(const Database& db) { return vault_rotation::transition_path(db); }

Status ensure_no_pending_transition(const AppState& state) {
    auto path = transition_path(*state.db);
    if (!path) return fail(path.error());
    std::error_code ec;
    if (std::filesystem::exists(*path, ec)) return fail("Finish or cancel the vault password change first");
    return {};
}

namespace {

// Seals one credential in place; an absent, empty or already sealed value stays.
Status seal_in_place(const VaultService& vault, std::optional<std::string>& value, vault::FieldContext ctx) {
    if (!value || value->empty() || is_sealed(value)) return {};
    auto sealed = vault.seal_field(*value, ctx);
    if (!sealed) return fail(sealed.error());
    vault::wipe(*value);
    value = std::move(*sealed);
    return {};
}

bool has_plaintext(const std::optional<std::string>& v) { return v && !v->empty() && !is_sealed(v); }

vault::FieldContext host_ctx(const std::string& id, const char* field) {
    return {"hosts", id, {vault::PathSegment::key("ssh_config"), vault::PathSegment::key(field)}};
}

vault::FieldContext identity_ctx(const std::string& id, const char* field) {
    return {"identities", id, {vault::PathSegment::key(field)}};
}

}  // namespace

Result<std::pair<std::size_t, std::size_t>> seal_plaintext_credentials(const AppState& state) {
    auto& vault = *state.vault;
    if (!vault.key_held()) return std::pair<std::size_t, std::size_t>{0, 0};
    auto hosts = state.db->get_all_hosts();
    if (!hosts) return fail("Database error: " + hosts.error());
    std::size_t sealed_hosts = 0;
    for (auto& h : *hosts) {
        if (h.sync_status == 3 || h.sync_status == 4) continue;
        auto& s = h.ssh_config;
        if (!has_plaintext(s.password) && !has_plaintext(s.private_key) && !has_plaintext(s.passphrase)) continue;
        for (auto [value, field] : {std::pair{&s.password, "password"}, std::pair{&s.private_key, "private_key"},
                                    std::pair{&s.passphrase, "passphrase"}}) {
            if (auto st = seal_in_place(vault, *value, host_ctx(h.id, field)); !st) return fail(st.error());
        }
        if (auto st = state.db->update_host(h); !st) return fail("Database error: " + st.error());
        ++sealed_hosts;
    }
    auto identities = state.db->list_identities();
    if (!identities) return fail("Database error: " + identities.error());
    std::size_t sealed_identities = 0;
    for (auto& i : *identities) {
        if (!has_plaintext(i.password) && !has_plaintext(i.private_key) && !has_plaintext(i.passphrase)) continue;
        for (auto [value, field] : {std::pair{&i.password, "password"}, std::pair{&i.private_key, "private_key"},
                                    std::pair{&i.passphrase, "passphrase"}}) {
            if (auto st = seal_in_place(vault, *value, identity_ctx(i.id, field)); !st) return fail(st.error());
        }
        if (auto st = state.db->update_identity(i); !st) return fail("Database error: " + st.error());
        ++sealed_identities;
    }
    if (sealed_hosts + sealed_identities > 0)
        log::warn("[Sync] upgrade_plaintext_credentials no auth token — local rows wrapped but push deferred");
    return std::pair{sealed_hosts, sealed_identities};
}

}  // namespace orv::vault_flow

namespace orv::vault {

namespace {

// A persisted password change that this password completes. Finishing one belongs to the key rotation,
// which this build does not have: nothing is completed here.
Result<bool> recover_transition(const AppState&, const std::string&) { return false; }

// The password unlock under the rotation gate; refused while a password change waits on disk.
rt::Task<Status> unlock_from_cloud_meta(std::shared_ptr<AppState> state, std::string password) {
    auto gate = co_await state->sync->rotation_gate().lock();
    if (auto st = vault_flow::ensure_no_pending_transition(*state); !st) co_return st;
    auto vault = state->vault;
    auto job = [vault, pw = std::move(password)]() mutable { return vault->unlock(std::move(pw)); };
    auto unlocked = co_await rt::spawn_blocking(std::move(job));
    if (!unlocked && unlocked.error() == "Local vault metadata is missing") {
        // Without the account's cloud metadata there is nothing else this password can be proven against.
        co_return fail("Invalid password");
    }
    co_return unlocked;
}

// Lines the local vault id up with the account's; failures are logged only.
rt::Task<void> settle_vault_id(std::shared_ptr<AppState> state) {
    auto meta = vault_flow::cloud_state_snapshot(*state).cloud_vault_meta;
    if (!meta) {
        auto text = state->db->get_setting("cloud_settings_v1");
        if (text && *text) meta = cloud_settings_vault_meta(**text);
    }
    auto vault = state->vault;
    auto job = [vault, meta]() -> Status {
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

}  // namespace

rt::Task<Status> unlock_with_password(App app, std::string password) {
    WipeOnExit wipe_password(password);
    auto state = app.state;
    auto guard = co_await auth_service::require_authenticated(state->auth);
    if (!guard) co_return fail(guard.error());
    auto recovered = recover_transition(*state, password);
    if (!recovered) co_return fail(recovered.error());
    log::info("[Vault] vault_unlock");
    auto unlocked = co_await unlock_from_cloud_meta(state, password);
    if (!unlocked) {
        log::warn("[Vault] vault_unlock failed error:{}", unlocked.error());
        co_return unlocked;
    }
    log::info("[Vault] vault_unlock ok");
    // The usage tracker of this build records nothing yet: the "vault_unlocked" event is skipped.
    co_await settle_vault_id(state);
    rt::spawn(post_unlock_generation_check(state->sync));
    rt::spawn(post_unlock_upgrade(app));
    co_return Status{};
}

rt::Task<void> post_unlock_generation_check(std::shared_ptr<SyncService> sync) {
    // A failed probe is not the unlock's failure: the next sync operation probes again.
    auto probed = co_await vault_rotation::probe_generation(std::move(sync));
    if (!probed) log::warn("[Vault] post-unlock generation check failed error:{}", probed.error().display());
}

rt::Task<void> post_unlock_upgrade(App app) {
    auto state = app.state;
    auto job = [state] { return vault_flow::seal_plaintext_credentials(*state); };
    auto counts = co_await rt::spawn_blocking(std::move(job));
    if (!counts) {
        log::warn("[Vault] post-unlock upgrade failed error:{}", counts.error());
        co_return;
    }
    if (counts->first == 0 && counts->second == 0) co_return;
    log::info("[Vault] post-unlock upgrade wrapped hosts:{} identities:{}", counts->first, counts->second);
    json::Value payload = {{"hosts", counts->first}, {"identities", counts->second}};
    app.handle.events->emit_to("main", "vault:plaintextUpgraded", payload);
}

}  // namespace orv::vault
