// The credential vault's run-time state on this device: whether a vault exists, the loaded configuration,
// the unlocked key and the key a soft lock moved aside. Every component that seals or opens a value asks
// for a short-lived key copy instead of keeping one.
//
// The four fields each sit behind their own reader-writer lock and no operation holds two of them at once.
// Operations that change which key protects the database or which configuration is stored (set-up, the
// unlocks, lock, re-key, reset install, vault-id changes) also run one at a time under the operation mutex,
// so that two of them can never write back each other's stale configuration. Operations that derive a key,
// touch the database or read files block: call them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/records/records.hpp"
#include "services/vault_crypto/vault_crypto.hpp"
#include "services/vault_crypto/vault_meta.hpp"

namespace orv {

class Database;

enum class VaultStatus : std::uint8_t { NotSetup = 0, Locked = 1, Unlocked = 2 };
// "not_setup", "locked", "unlocked".
std::string_view vault_status_text(VaultStatus s);

inline constexpr std::string_view kVaultLockPoisoned = "Vault lock poisoned";
inline constexpr std::string_view kVaultIsLocked = "Vault is locked";

namespace vault_service::detail {
// A value behind a reader-writer lock that is marked poisoned when an update throws half-way.
template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T v) : v_(std::move(v)) {}

    // Runs f(const T&) under the read lock; none when the lock is poisoned.
    template <typename F>
    auto read(F&& f) const -> std::optional<decltype(f(std::declval<const T&>()))> {
        std::shared_lock l(m_);
        if (poisoned_) return std::nullopt;
        return f(v_);
    }
    // Runs f(T&) under the write lock; false when the lock is poisoned. An exception poisons it.
    template <typename F>
    bool write(F&& f) {
        std::unique_lock l(m_);
        if (poisoned_) return false;
        try {
            f(v_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
        return true;
    }
    void poison_for_test() {
        std::unique_lock l(m_);
        poisoned_ = true;
    }

private:
    mutable std::shared_mutex m_;
    bool poisoned_ = false;
    T v_{};
};
}  // namespace vault_service::detail

class VaultService {
public:
    explicit VaultService(std::shared_ptr<Database> db);
    VaultService(const VaultService&) = delete;
    VaultService& operator=(const VaultService&) = delete;

    struct Loaded {
        std::optional<vault::VaultConfig> config;
        VaultStatus status = VaultStatus::NotSetup;
    };
    // What the open database says: encrypted file -> locked, no row or a failed read -> not set up, a row ->
    // locked with that configuration. Logs its finding.
    static Loaded load_status(Database& db);
    // After the switch to the per-user database: reload, drop both keys. Never leaves the status unlocked.
    void reload_for_user();

    std::shared_ptr<Database> db() const { return db_; }

    // ---- State readers ----
    VaultStatus status() const;
    // A copy of the loaded configuration, or none.
    std::optional<vault::VaultConfig> config() const;
    // A copy of the unlocked key; none when no vault is set up; "Vault is locked" while locked;
    // "Vault lock poisoned".
    Result<std::optional<vault::VaultKey>> key_snapshot() const;
    // A copy of the held key; "Vault is locked" whenever no key is held (also with no vault set up).
    Result<vault::VaultKey> held_key() const;
    // True exactly while an unlocked key is held (false when locked or not set up).
    rt::Task<bool> is_not_locked() const;
    rt::Task<bool> is_unlocked() const;
    bool key_held() const;
    // False only while a vault exists and holds no key: a device without a vault passes. For the gates that
    // only need to know that nothing sealed is out of reach.
    bool not_locked_or_unset() const;
    // A copy of the key a soft lock moved aside, or none; "Vault lock poisoned".
    Result<std::optional<vault::VaultKey>> retained_key() const;
    // The loaded configuration's vault id, else the vault-meta file's.
    std::optional<std::string> vault_id() const;
    std::optional<std::string> verifier() const;

    // ---- Key hand-out ----
    // `encrypt_field` under a copy of the held key.
    Result<std::string> seal_field(std::string_view value, const vault::FieldContext& ctx) const;
    // The key the password gives under the stored metadata (format-2 unwrap, else the format-1 key).
    Result<vault::VaultKey> key_for_password(std::string_view password) const;
    // Whether the password gives the key that is unlocked now; "Vault is locked" when none is held.
    Result<bool> is_current_password(std::string_view password) const;

    // ---- Vault id ----
    Status set_vault_id(std::string id);

    // ---- The vault-meta file beside the database ----
    std::optional<std::filesystem::path> meta_file_path() const;
    std::optional<std::filesystem::path> floor_file_path() const;
    std::optional<vault::VaultConfig> read_meta_file() const;
    bool meta_file_exists() const;

    // ---- Set-up, lock, reset install (blocking) ----
    // Refuses when a vault already exists on this device (see the implementation).
    Result<vault::VaultConfig> create(std::string password, std::uint32_t timeout_minutes);
    Status lock();
    // The soft lock: the held key moves aside into the retained slot.
    Status lock_blocking();
    Status install_reset_generation(vault::VaultKey key, vault::VaultMeta meta, std::uint32_t timeout_minutes);

    // ---- Unlock (blocking) ----
    Status unlock(std::string password);
    Status unlock_v2(vault::VaultKey key, vault::VaultConfig config);
    Status unlock_with_meta(std::string password, const vault::VaultMeta& meta);
    // Gives whether the local database was thrown away and made anew under the proven key.
    Result<bool> unlock_with_cloud_meta(std::string password, const vault::VaultMeta& meta,
                                        std::uint32_t timeout_minutes);
    Result<bool> unlock_cloud_first(vault::VaultKey key, const vault::VaultMeta& meta, std::uint32_t timeout_minutes);

    // ---- Re-key (blocking) ----
    // Moves the database and the vault from `old_key` to `new_key` under `meta`; see the implementation.
    Status rekey_database(const vault::VaultKey& old_key, vault::VaultKey new_key, const vault::VaultMeta& meta);
    // After a password change on another device: proves the new password against the account's metadata and
    // moves the database from the old key (the soft lock's, else the old password's) to the new one. False when
    // no old key is at hand (nothing written): the caller restores from the cloud.
    Result<bool> receiver_rekey(const vault::VaultMeta& cloud_meta, std::string new_password,
                                std::optional<std::string> old_password, std::optional<std::string> account);
    // "<database file>.vault-transition"; none without a database file.
    std::optional<std::filesystem::path> transition_file_path() const;

    // The mutex that serialises configuration-changing operations (recursive: the public operations call
    // each other). Flows of other services that change the vault in several steps may hold it too.
    std::recursive_mutex& operation_mutex() { return op_mutex_; }

    // Test hooks: mark one of the four locks poisoned.
    enum class LockName { Key, Config, Retained, Status };
    void poison_for_test(LockName which);

private:
    friend struct VaultServiceAccess;
    std::shared_ptr<Database> db_;
    vault_service::detail::Guarded<std::optional<vault::VaultKey>> key_;
    vault_service::detail::Guarded<std::optional<vault::VaultConfig>> config_;
    vault_service::detail::Guarded<std::optional<vault::VaultKey>> retained_;
    vault_service::detail::Guarded<VaultStatus> status_;
    std::recursive_mutex op_mutex_;
};

namespace vault_service {

// Gives a configuration without a vault id a new random one; returns the id.
Result<std::string> ensure_vault_id(VaultService& vault);
// After an unlock: a format-1 vault whose key opens the account's published format-1 verifier takes that
// record's vault id. True when adopted.
Result<bool> try_adopt_cloud_vault_id(VaultService& vault, const vault::VaultMeta& meta);
// The local vault's metadata (after `ensure_vault_id`): "Local vault not set up" without a configuration.
Result<vault::VaultMeta> require_local_vault(VaultService& vault);
// The configuration this device saves for published metadata.
vault::VaultConfig config_from_meta(const vault::VaultMeta& meta, std::uint32_t timeout_minutes);

// One sealed value from the old key to the new under the same place; the new text must fit the service's
// limit (8192 bytes for a format-1 key, 24576 for format 2: "Rotated field exceeds server limit").
Result<std::string> reseal_value(const vault::VaultKey& old_key, const vault::VaultKey& new_key, std::string_view text,
                                 const vault::FieldContext& ctx);
// One stored text from the old key to the new: a sealed value directly (one already under the new key stays),
// a text without one unchanged, a JSON text with sealed values inside member by member (strings that are
// JSON texts themselves included) and written back compact with sorted keys; anything else stops the re-key
// ("Untransformable local vault text; ...").
Result<std::string> transform_text(const vault::VaultKey& old_key, const vault::VaultKey& new_key,
                                   std::string_view text, const vault::FieldContext& ctx);

// Opens one stored host credential (store "hosts", path ["ssh_config", field]); the stored text unchanged
// when it is not sealed, no key is held or it does not open. Never fails.
std::string decrypt_credential(const VaultService& vault, std::string_view host_id, std::string_view field,
                               const std::string& stored);
// The host with its password, private key and passphrase opened where possible and `credentials_locked` set.
Host open_host_credentials(const VaultService& vault, Host host);

}  // namespace vault_service

}  // namespace orv
