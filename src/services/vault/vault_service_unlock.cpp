// Turning a password into an unlocked vault: the local password unlock, the unlock from given metadata and
// the cloud-first unlock. Disk first (key, encrypt or rebuild the file; save the configuration), the
// service's state last. Nothing is logged on a failure: the commands log and show the text.
#include <openssl/crypto.h>

#include "filelog/log.hpp"
#include "services/store/database.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault/vault_service_internal.hpp"
#include "services/vault_crypto/vault_format_floor.hpp"
#include "services/vault_crypto/vault_key_material.hpp"

namespace orv {

using vault_service::detail::database_key;

namespace {

// Metadata the password has not proven yet is only checked; proven metadata may raise the floor.
Status check_floor(const VaultService& vault, const vault::VaultMeta& meta, bool proven = true) {
    auto floor_file = vault.floor_file_path();
    if (!floor_file) return fail("Database error: Database path lock poisoned");
    if (!proven) return vault_format_floor::check_unproven_at(*floor_file, meta);
    return vault_format_floor::check_meta_at(*floor_file, meta);
}

}  // namespace

// Three routes lead from here. A configuration of format 2 or higher unwraps the data key and
// continues in unlock_v2. An older one is checked through its verifier. With no configuration at
// all, the legacy key is tried on the database itself.
Status VaultService::unlock(std::string password) {
    vault::WipeOnExit wipe_password(password);
    std::lock_guard op(op_mutex_);
    // The result is nested: the outer level is empty when the lock is poisoned, the inner one when
    // no usable configuration was found. A loaded configuration wins over the metadata file.
    auto found = config_.read([this](const auto& c) -> std::optional<vault::VaultConfig> {
        if (c) return c;
        // A format-1 copy in the file is not trusted as a proof: the database itself proves that key.
        auto file = read_meta_file();
        if (file && file->format >= 2) return file;
        return std::nullopt;
    });
    if (!found) return fail(std::string(kVaultLockPoisoned));

    if (*found && (*found)->format >= 2) {
        // Conversion fails for a configuration without a vault id, and without metadata there is
        // nothing to unwrap the data key from.
        auto meta = vault::VaultMeta::from_config(**found);
        if (!meta) return fail("Vault generation has no id");
        auto key = vault::unwrap_data_key(password, *meta);
        if (!key) return fail(key.error());
        // unlock_v2 locks op_mutex_ a second time on this thread, which relies on the mutex being
        // re-entrant.
        return unlock_v2(std::move(*key), std::move(**found));
    }

    auto key = vault::legacy_v1_key(password);
    if (!key) return fail(key.error());
    auto db_key = database_key(*key);

    // Nothing in memory can confirm the password, so a key that opens the file is the proof.
    // Nothing is written before that.
    if (!*found) {
        auto keyed = apply_db_key(*db_, db_key.bytes);
        if (!keyed) {
            // A Failed error is a problem with the operation itself and is passed on as it is. Any
            // other kind means the key did not fit, and the text then depends on whether a
            // metadata file exists.
            if (keyed.error().kind == KeyApplyError::Kind::Failed) return fail(keyed.error().message);
            return fail(meta_file_exists() ? "Invalid password" : "Local vault metadata is missing");
        }
        auto row = db_->load_vault_config();
        if (!row) return fail("Failed to read vault config after unlock: " + row.error());
        if (*row) {
            if (!config_.write([&](auto& c) { c = std::move(**row); })) return fail(std::string(kVaultLockPoisoned));
        } else {
            // The key has just opened the database, so a new verifier made from it is as good as
            // the lost one, and the next unlock can check against it.
            auto check = vault::make_check_value(key->material());
            if (!check) return fail(check.error());
            vault::VaultConfig rebuilt;
            rebuilt.verifier = std::move(*check);
            // The chosen timeout was lost with the row, so this falls back to 15 minutes, the
            // value unlock_with_meta also uses.
            rebuilt.timeout_minutes = 15;
            rebuilt.created_at = vault_service::detail::now_ms();
            rebuilt.format = 0;
            if (auto st = db_->save_vault_config(rebuilt); !st)
                return fail("Failed to rebuild vault config: " + st.error());
            if (!config_.write([&](auto& c) { c = std::move(rebuilt); })) return fail(std::string(kVaultLockPoisoned));
            log::warn("[Vault] vault_config row missing in keyed DB — rebuilt from the proven key");
        }
    } else {
        // A decryption error is returned with its own text; "Invalid password" is given when
        // decryption works but the text differs from kCheckText. The decrypted text is wiped
        // before either outcome of the comparison is acted on.
        auto opened = vault::decrypt_v1((*found)->verifier, key->material());
        if (!opened) return fail(opened.error());
        const bool matches = *opened == vault::kCheckText;
        vault::wipe(*opened);
        if (!matches) return fail("Invalid password");
        // The password is proven by now, which must come first: encrypting a plain file under a
        // mistyped password would shut out the right one.
        if (db_->is_readable()) {
            log::info("[Vault] Upgrading plaintext DB to SQLCipher with vault key");
            if (auto st = migrate_to_sqlcipher(*db_, db_key.bytes); !st)
                return fail("Failed to encrypt local DB: " + st.error());
        } else {
            auto keyed = apply_db_key(*db_, db_key.bytes);
            if (!keyed) return fail(keyed.error().message);
            auto row = db_->load_vault_config();
            // Writes only when the read succeeded and found no row. An existing row is left for
            // the save further down.
            if (row && !*row) {
                if (auto st = db_->save_vault_config(**found); !st)
                    return fail("Failed to re-persist vault config: " + st.error());
                log::warn("[Vault] vault_config row missing in keyed DB — re-persisted in-memory config");
            }
        }
    }

    // Both branches leave config_ filled: the first has just written it, and the second got its
    // configuration from there, as the metadata file supplies only format 2 and higher. The save
    // below therefore brings the row in line with memory.
    auto loaded = config_.read([](const auto& c) { return c; });
    if (!loaded) return fail(std::string(kVaultLockPoisoned));
    if (*loaded) {
        if (auto st = db_->save_vault_config(**loaded); !st) return fail(st.error());
    }
    // Reached only after all disk steps succeeded. An earlier failure leaves key_ and status_ as
    // they were, although config_ may already have been filled above.
    if (!key_.write([&](auto& k) { k = std::move(*key); })) return fail(std::string(kVaultLockPoisoned));
    if (!status_.write([](auto& s) { s = VaultStatus::Unlocked; })) return fail(std::string(kVaultLockPoisoned));
    log::info("[Vault] Vault unlocked");
    return {};
}

// Expects a key that has already been proven or unwrapped for this configuration. A file that does
// not accept the key is an error here; unlike unlock_cloud_first, nothing is set aside or rebuilt.
Status VaultService::unlock_v2(vault::VaultKey key, vault::VaultConfig config) {
    std::lock_guard op(op_mutex_);
    auto meta = vault::VaultMeta::from_config(config);
    if (!meta) return fail("Vault generation has no id");
    // Runs before the database is touched, and with proven metadata, so this is the call that may
    // raise the floor.
    if (auto st = check_floor(*this, *meta); !st) return fail(st.error());
    auto db_key = database_key(key);
    // The order of saving and keying differs by branch. A plain file takes the row first and is
    // then encrypted with it; an encrypted file cannot be written until the key has been applied.
    if (db_->is_readable()) {
        if (auto st = db_->save_vault_config(config); !st) return fail(st.error());
        if (auto st = migrate_to_sqlcipher(*db_, db_key.bytes); !st)
            return fail("Failed to encrypt local DB: " + st.error());
    } else {
        auto keyed = apply_db_key(*db_, db_key.bytes);
        if (!keyed) return fail(keyed.error().message);
        if (auto st = db_->save_vault_config(config); !st) return fail(st.error());
    }
    if (!key_.write([&](auto& k) { k = std::move(key); })) return fail(std::string(kVaultLockPoisoned));
    if (!config_.write([&](auto& c) { c = std::move(config); })) return fail(std::string(kVaultLockPoisoned));
    if (!status_.write([](auto& s) { s = VaultStatus::Unlocked; })) return fail(std::string(kVaultLockPoisoned));
    log::info("[Vault] Vault unlocked format:2");
    return {};
}

// Makes the local database fit a key the caller has already proven. Returns true only when the old
// file was set aside and a fresh one created, so the caller can tell that the local rows are gone
// from the active database.
Result<bool> VaultService::unlock_cloud_first(vault::VaultKey key, const vault::VaultMeta& meta,
                                              std::uint32_t timeout_minutes) {
    std::lock_guard op(op_mutex_);
    if (auto st = check_floor(*this, meta); !st) return fail(st.error());
    auto cfg = vault_service::config_from_meta(meta, timeout_minutes);
    // For a format-1 key the verifier is made anew from the key itself, in the form unlock()
    // checks later. For other formats the configuration stays as built from the metadata.
    if (key.format() == 1) {
        auto check = vault::make_check_value(key.material());
        if (!check) return fail(check.error());
        cfg.verifier = std::move(*check);
    }
    auto db_key = database_key(key);
    bool rebuilt = false;
    // While a key is held the open connection is keyed, so "readable" does not mean plain: the same database
    // key needs only the configuration, another one must meet the file locked so that it is kept aside.
    auto held_same = key_.read([&](const auto& k) -> std::optional<bool> {
        if (!k) return std::nullopt;
        auto held_db_key = database_key(*k);
        return CRYPTO_memcmp(held_db_key.bytes.data(), db_key.bytes.data(), db_key.bytes.size()) == 0;
    });
    if (!held_same) return fail(std::string(kVaultLockPoisoned));
    const bool same_key = held_same->value_or(false);
    // lock() also drops the retained key and sets the status to Locked. If a later step fails, the
    // service stays locked instead of returning to the previous key.
    if (held_same->has_value() && !same_key) {
        if (auto st = lock(); !st) return fail(st.error());
    }
    // Example: unlocking again with the held key saves just the configuration. With no key held
    // and a plain file, the row is saved and the file encrypted. With an encrypted file the key is
    // applied, and a mismatch leads to the rebuild.
    if (same_key) {
        if (auto st = db_->save_vault_config(cfg); !st) return fail("Failed to save vault config: " + st.error());
    } else if (db_->is_readable()) {
        if (auto st = db_->save_vault_config(cfg); !st) return fail("Failed to save vault config: " + st.error());
        log::info("[Vault] Migrating plaintext DB to SQLCipher (cloud-first unlock)");
        if (auto st = migrate_to_sqlcipher(*db_, db_key.bytes); !st)
            return fail("Failed to encrypt local DB: " + st.error());
    } else {
        auto keyed = apply_db_key(*db_, db_key.bytes);
        if (keyed) {
            // The save has to follow the keying, because the encrypted file is not open for
            // writing before it.
            if (auto st = db_->save_vault_config(cfg); !st) return fail("Failed to save vault config: " + st.error());
        } else if (keyed.error().kind == KeyApplyError::Kind::Failed) {
            // An operational failure does not show that the key is wrong, so it must not lead to
            // the rebuild below and put a good file aside.
            return fail("Failed to key local DB: " + keyed.error().message);
        } else {
            log::warn("[Vault] Local DB key mismatch after cloud verifier passed — rebuilding mirror");
            // Kept, not deleted: the file may hold edits that never reached the cloud, and its own password
            // still opens it.
            if (auto aside = set_aside_and_recreate(*db_); !aside) return fail(aside.error());
            // The recreated file is plain, so it follows the same sequence as the plaintext
            // branch: row first, then encryption.
            if (auto st = db_->save_vault_config(cfg); !st) return fail("Failed to save vault config: " + st.error());
            if (auto st = migrate_to_sqlcipher(*db_, db_key.bytes); !st)
                return fail("Failed to encrypt rebuilt DB: " + st.error());
            rebuilt = true;
        }
    }
    // The held key is replaced even when the database keys are equal, so that key_ and config_
    // come from the same call.
    if (!key_.write([&](auto& k) { k = std::move(key); })) return fail(std::string(kVaultLockPoisoned));
    if (!config_.write([&](auto& c) { c = std::move(cfg); })) return fail(std::string(kVaultLockPoisoned));
    if (!status_.write([](auto& s) { s = VaultStatus::Unlocked; })) return fail(std::string(kVaultLockPoisoned));
    log::info("[Vault] Vault unlocked (cloud-first) rebuilt:{}", rebuilt ? "true" : "false");
    return rebuilt;
}

// The floor is checked twice on purpose: here without raising it, and again in unlock_v2 once the
// password is proven. Otherwise metadata nobody has proven could move the floor.
Status VaultService::unlock_with_meta(std::string password, const vault::VaultMeta& meta) {
    vault::WipeOnExit wipe_password(password);
    std::lock_guard op(op_mutex_);
    if (auto st = check_floor(*this, meta, false); !st) return fail(st.error());
    auto key = vault::prove_password(meta, password);
    if (!key) return fail(key.error());
    return unlock_v2(std::move(*key), vault_service::config_from_meta(meta, 15));
}

// Differs from unlock_with_meta in what follows the proof: a local file under another key is set
// aside and rebuilt instead of ending in an error, and the caller chooses the timeout.
Result<bool> VaultService::unlock_with_cloud_meta(std::string password, const vault::VaultMeta& meta,
                                                  std::uint32_t timeout_minutes) {
    vault::WipeOnExit wipe_password(password);
    std::lock_guard op(op_mutex_);
    if (auto st = check_floor(*this, meta, false); !st) return fail(st.error());
    auto key = vault::prove_password(meta, password);
    if (!key) return fail(key.error());
    return unlock_cloud_first(std::move(*key), meta, timeout_minutes);
}

}  // namespace orv
