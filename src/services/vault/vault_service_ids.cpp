// The vault id, the local metadata, and the opening of host credentials for the host list.
#include <chrono>

#include "core/vault_text.hpp"
#include "filelog/log.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault_crypto/vault_format_floor.hpp"
#include "services/vault_crypto/vault_key_material.hpp"

namespace orv::vault_service {

vault::VaultConfig config_from_meta(const vault::VaultMeta& meta, std::uint32_t timeout_minutes) {
    vault::VaultConfig c;
    c.verifier = meta.verifier;
    c.timeout_minutes = timeout_minutes;
    c.created_at =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    c.vault_id = meta.vault_id;
    // Either marker above 1 selects format 2, so verifier_v 2 with format 1 gives 2. Higher values
    // also end as 2, and only when both are at most 1 is the result 1.
    c.format = (meta.verifier_v > 1 || meta.format > 1) ? 2 : 1;
    c.kdf = meta.kdf;
    c.wrapped_dek = meta.wrapped_dek;
    return c;
}

Result<std::string> ensure_vault_id(VaultService& vault) {
    // Held from the lookup to the store, so two callers cannot both find no id and each store a
    // different one.
    std::lock_guard op(vault.operation_mutex());
    // The lookup falls back to the vault-meta file, so an id found only there also ends the call
    // without a new one being made.
    if (auto id = vault.vault_id()) return *id;
    auto id = vault::new_uuid_v4();
    if (auto st = vault.set_vault_id(id); !st) return fail(st.error());
    log::info("[Vault] Backfilled vault_id during ensure (legacy upgrade)");
    return id;
}

Result<bool> try_adopt_cloud_vault_id(VaultService& vault, const vault::VaultMeta& meta) {
    auto floor = vault.floor_file_path();
    if (!floor) return fail("Database error: Database path lock poisoned");
    // Runs before the format test, so metadata the floor check refuses gives an error and not a
    // plain false.
    if (auto st = vault_format_floor::check_unproven_at(*floor, meta); !st) return fail(st.error());
    if (!(meta.format < 2 && meta.verifier_v == 1)) return false;
    auto key = vault.held_key();
    if (!key) return fail(key.error());
    if (key->format() != 1) return false;
    // The verifier opening under the held key ties the record to this vault's key. Without this
    // test the local vault could take the id of a vault with another key.
    if (!vault::check_value_opens(meta.verifier, key->material())) return false;
    if (auto st = vault.set_vault_id(meta.vault_id); !st) return fail(st.error());
    log::info("[Vault] Adopted cloud vault_id during unlock vault_id:{}", meta.vault_id);
    return true;
}

Result<vault::VaultMeta> require_local_vault(VaultService& vault) {
    // Comes before the configuration is copied, so that an id made here is already stored when the
    // metadata is built from that copy.
    if (auto id = ensure_vault_id(vault); !id) return fail(id.error());
    auto config = vault.config();
    if (!config) return fail("Local vault not set up");
    auto meta = vault::VaultMeta::from_config(*config);
    if (!meta) return fail("Local vault not set up");
    return std::move(*meta);
}

std::string decrypt_credential(const VaultService& vault, std::string_view host_id, std::string_view field,
                               const std::string& stored) {
    if (!is_sealed(std::string_view(stored))) return stored;
    auto key = vault.held_key();
    if (!key) {
        log::debug("[Vault] decrypt_credential skipped: vault locked");
        return stored;
    }
    vault::FieldContext ctx{"hosts",
                            std::string(host_id),
                            {vault::PathSegment::key("ssh_config"), vault::PathSegment::key(std::string(field))}};
    // A failed open is only logged and the sealed text goes back, which lets the caller recognise
    // the failure by testing the result with is_sealed.
    auto opened = vault::decrypt_field(*key, stored, ctx);
    if (!opened) {
        log::warn("[Vault] decrypt_credential failed error:{}", opened.error());
        return stored;
    }
    return std::move(*opened);
}

Host open_host_credentials(const VaultService& vault, Host host) {
    auto& ssh = host.ssh_config;
    const std::pair<std::optional<std::string>*, std::string_view> fields[] = {
        {&ssh.password, "password"}, {&ssh.private_key, "private_key"}, {&ssh.passphrase, "passphrase"}};
    bool locked = false;
    for (auto& [value, name] : fields) {
        if (!*value) continue;
        **value = decrypt_credential(vault, host.id, name, **value);
        // Judges the text after the attempt, which covers both a missing key and a failed open. If
        // the password opens but the private key does not, the password is returned in the clear
        // and the host still counts as locked; absent or unsealed values never set the flag.
        locked = locked || is_sealed(*value);
    }
    host.credentials_locked = locked;
    return host;
}

}  // namespace orv::vault_service
