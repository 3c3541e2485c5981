// Setting a vault up, the two locks and installing a reset generation. Each changes the disk first and the
// service's state last; nothing is rolled back when a later step fails.
#include <chrono>
#include <cstdlib>

#include "filelog/log.hpp"
#include "services/store/database.hpp"
#include "services/vault/password_policy.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault/vault_service_internal.hpp"
#include "services/vault_crypto/vault_format_floor.hpp"
#include "services/vault_crypto/vault_key_material.hpp"

namespace orv {

namespace vault_service::detail {

// Copies byte by byte into the object's own buffer, which the destructor zeroes. The copy stays
// valid after the Key32 it was made from is gone.
DbKeyCopy::DbKeyCopy(const vault::Key32& k) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = k.data()[i];
}
DbKeyCopy::~DbKeyCopy() { vault::wipe(bytes.data(), bytes.size()); }

// The result is built in place in the caller's variable, so the key bytes live exactly as long as
// that variable. Callers put it in a narrow scope to have it wiped early.
DbKeyCopy database_key(const vault::VaultKey& key) { return DbKeyCopy(vault::sqlcipher_key_from(key)); }

[[noreturn]] void stop_on_poisoned_lock() {
    log::error("[Vault] vault state lock poisoned");
    std::abort();
}

// Wall-clock time, because the value is stored as created_at and must mean the same after a
// restart. It can jump when the system clock is set, so it does not suit measuring intervals.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace vault_service::detail

using vault_service::detail::database_key;
using vault_service::detail::stop_on_poisoned_lock;

// Takes one of two routes by the format floor. With a floor of 2 it makes new metadata and hands
// over to unlock_cloud_first; with a floor of 1 it writes a format-0 configuration under the
// legacy key. Both end with the database encrypted and the service unlocked.
Result<vault::VaultConfig> VaultService::create(std::string password, std::uint32_t timeout_minutes) {
    vault::WipeOnExit wipe_password(password);
    // unlock_cloud_first takes op_mutex_ again on this same thread, and may call lock(), which
    // takes it once more. The mutex must therefore stay re-entrant.
    std::lock_guard op(op_mutex_);
    // Setting up over an existing vault would re-key the file without re-sealing what it stores. Refused
    // first: a verdict on the new password would suggest that another one could succeed.
    if (config() || meta_file_exists() || !db_->is_readable())
        return fail("A vault is already set up on this device; unlock it instead");
    if (auto st = password_policy::check_password_policy(password); !st) return fail(st.error());
    auto floor_file = floor_file_path();
    if (!floor_file) return fail("Database path lock poisoned");
    auto floor = vault_format_floor::read_floor(*floor_file);
    if (!floor) return fail(floor.error());

    if (*floor > 1) {
        auto made = vault::create_vault_meta(password);
        if (!made) return fail(made.error());
        auto installed = unlock_cloud_first(std::move(made->second), made->first, timeout_minutes);
        if (!installed) return fail(installed.error());
        // Prefers the configuration the unlock has just installed; the one built from the metadata
        // is a fallback for an empty config_.
        if (auto c = config()) return std::move(*c);
        return vault_service::config_from_meta(made->first, timeout_minutes);
    }

    auto key = vault::legacy_v1_key(password);
    if (!key) return fail(key.error());
    // Seals a known text under the key. unlock() later decrypts this verifier and compares it with
    // kCheckText to tell a wrong password from the right one.
    auto check = vault::make_check_value(key->material());
    if (!check) return fail(check.error());
    vault::VaultConfig cfg;
    cfg.verifier = std::move(*check);
    cfg.timeout_minutes = timeout_minutes;
    cfg.created_at = vault_service::detail::now_ms();
    cfg.vault_id = vault::new_uuid_v4();
    cfg.format = 0;
    // Saved while the file is still plain, so the row is already there when the migration encrypts
    // the database.
    if (auto st = db_->save_vault_config(cfg); !st) return fail("Failed to save vault config: " + st.error());
    {
        // The inner scope wipes the database key copy as soon as the migration ends. It is derived
        // before key is moved into key_ below.
        auto db_key = database_key(*key);
        if (auto st = migrate_to_sqlcipher(*db_, db_key.bytes); !st)
            return fail("Failed to encrypt local DB: " + st.error());
    }
    // The file is already encrypted here, so an error return would leave the service without the
    // key it now needs. The status comes last, so Unlocked is not shown before key and
    // configuration are in place.
    if (!key_.write([&](auto& k) { k = std::move(*key); })) stop_on_poisoned_lock();
    if (!config_.write([&](auto& c) { c = cfg; })) stop_on_poisoned_lock();
    if (!status_.write([](auto& s) { s = VaultStatus::Unlocked; })) stop_on_poisoned_lock();
    log::info("[Vault] Vault created and local DB encrypted");
    return cfg;
}

// Forgets both the active and the retained key. If the reopen fails, the caller gets the error,
// yet the key is gone and the status is Locked all the same.
Status VaultService::lock() {
    std::lock_guard op(op_mutex_);
    if (!retained_.write([](auto& k) { k.reset(); })) return fail(std::string(kVaultLockPoisoned));
    if (!key_.write([](auto& k) { k.reset(); })) stop_on_poisoned_lock();
    // The keyed connection goes first, even when the file cannot be reopened, so "locked" is never said
    // while the rows can still be read.
    auto relocked = db_->close_and_relock();
    if (!status_.write([](auto& s) { s = VaultStatus::Locked; })) stop_on_poisoned_lock();
    if (!relocked) {
        log::warn("[Vault] db.relock failed during lock error:{}", relocked.error());
        return fail(relocked.error());
    }
    log::info("[Vault] Vault locked");
    return {};
}

// Unlike lock(), moves the active key into retained_ instead of dropping it, and reports a
// poisoned lock as an error instead of aborting.
Status VaultService::lock_blocking() {
    std::lock_guard op(op_mutex_);
    std::optional<vault::VaultKey> taken;
    if (!key_.write([&](auto& k) { taken = std::exchange(k, std::nullopt); }))
        return fail(std::string(kVaultLockPoisoned));
    // Without an active key retained_ is left alone, so a second call in a row does not overwrite
    // the key kept by the first.
    if (taken && !retained_.write([&](auto& r) { r = std::move(taken); })) return fail(std::string(kVaultLockPoisoned));
    auto relocked = db_->close_and_relock();
    if (!status_.write([](auto& s) { s = VaultStatus::Locked; })) return fail(std::string(kVaultLockPoisoned));
    return relocked;
}

// The key must belong to meta, since the two are not tested against each other here.
Status VaultService::install_reset_generation(vault::VaultKey key, vault::VaultMeta meta,
                                              std::uint32_t timeout_minutes) {
    std::lock_guard op(op_mutex_);
    auto floor_file = floor_file_path();
    if (!floor_file) return fail("Database error: Database path lock poisoned");
    // Comes before recreate_fresh, so metadata refused by the floor leaves the existing database
    // untouched.
    if (auto st = vault_format_floor::check_meta_at(*floor_file, meta); !st) return fail(st.error());
    if (auto st = recreate_fresh(*db_); !st) return fail(st.error());
    auto cfg = vault_service::config_from_meta(meta, timeout_minutes);
    if (auto st = db_->save_vault_config(cfg); !st) return fail("Failed to save vault config: " + st.error());
    {
        // Derived from key while it still holds its value; the move into key_ follows only after
        // the migration has succeeded.
        auto db_key = database_key(key);
        if (auto st = migrate_to_sqlcipher(*db_, db_key.bytes); !st)
            return fail("Failed to encrypt fresh DB: " + st.error());
    }
    if (!key_.write([&](auto& k) { k = std::move(key); })) stop_on_poisoned_lock();
    if (!config_.write([&](auto& c) { c = std::move(cfg); })) stop_on_poisoned_lock();
    if (!status_.write([](auto& s) { s = VaultStatus::Unlocked; })) stop_on_poisoned_lock();
    log::info("[Vault] Reset generation installed; fresh DB encrypted");
    return {};
}

}  // namespace orv
