// The vault's state, its loading and the key hand-out.
#include "services/vault/vault_service.hpp"

#include <cstdlib>
#include <iterator>

#include "core/fd_io.hpp"
#include "filelog/log.hpp"
#include "services/store/database.hpp"
#include "services/vault_crypto/vault_format_floor.hpp"

namespace orv {

namespace {

// For functions whose return type has no room for an error. Those that return a Result or Status
// report kVaultLockPoisoned to the caller instead.
[[noreturn]] void poisoned_stop() {
    log::error("[Vault] vault state lock poisoned");
    std::abort();
}

}  // namespace

std::string_view vault_status_text(VaultStatus s) {
    switch (s) {
        case VaultStatus::NotSetup:
            return "not_setup";
        case VaultStatus::Locked:
            return "locked";
        case VaultStatus::Unlocked:
            return "unlocked";
    }
    return "not_setup";
}

// Loading never unlocks: the state comes out as NotSetup or Locked, and no key is set here.
VaultService::VaultService(std::shared_ptr<Database> db) : db_(std::move(db)) {
    if (!db_) return;
    auto loaded = load_status(*db_);
    config_.write([&](auto& c) { c = std::move(loaded.config); });
    status_.write([&](auto& s) { s = loaded.status; });
}

// An unreadable database counts as Locked, not as missing a vault, since encryption is the likely
// reason. No configuration is loaded in that case, which is why vault_id and key_for_password can
// fall back to the meta file.
VaultService::Loaded VaultService::load_status(Database& db) {
    if (!db.is_readable()) {
        log::info("[Vault] DB unreadable (likely SQLCipher-encrypted) status:locked");
        return {std::nullopt, VaultStatus::Locked};
    }
    auto row = db.load_vault_config();
    if (!row) {
        log::warn("[Vault] Failed to load vault config from DB error:{}", row.error());
        return {std::nullopt, VaultStatus::NotSetup};
    }
    if (!*row) {
        log::info("[Vault] No vault config in DB status:not_setup");
        return {std::nullopt, VaultStatus::NotSetup};
    }
    log::info("[Vault] Loaded vault config from DB status:locked");
    return {std::move(**row), VaultStatus::Locked};
}

void VaultService::reload_for_user() {
    // The same mutex is held by set_vault_id, so its read, save and write cannot straddle a change
    // of user and put the former user's configuration back.
    std::lock_guard op(op_mutex_);
    retained_.write([](auto& k) { k.reset(); });
    auto loaded = load_status(*db_);
    if (!config_.write([&](auto& c) { c = std::move(loaded.config); })) poisoned_stop();
    if (!status_.write([&](auto& s) { s = loaded.status; })) poisoned_stop();
    // The held key belongs to the vault loaded before, so it is dropped like the retained one
    // above. The new user's vault has to be unlocked afresh.
    if (!key_.write([](auto& k) { k.reset(); })) poisoned_stop();
    log::info("[Vault] Reloaded vault config from per-user DB");
}

VaultStatus VaultService::status() const {
    auto s = status_.read([](const VaultStatus& v) { return v; });
    if (!s) poisoned_stop();
    return *s;
}

std::optional<vault::VaultConfig> VaultService::config() const {
    auto c = config_.read([](const auto& v) { return v; });
    if (!c) poisoned_stop();
    return *c;
}

// Gives three answers: the key when one is held, an empty value when no vault is set up, and an
// error when the vault is locked. Callers must keep the empty value apart from the error.
Result<std::optional<vault::VaultKey>> VaultService::key_snapshot() const {
    auto key = key_.read([](const auto& k) { return k; });
    if (!key) return fail(std::string(kVaultLockPoisoned));
    if (*key) return std::move(*key);
    auto s = status_.read([](const VaultStatus& v) { return v; });
    if (!s) return fail(std::string(kVaultLockPoisoned));
    if (*s == VaultStatus::NotSetup) return std::optional<vault::VaultKey>{};
    return fail(std::string(kVaultIsLocked));
}

// Stricter than key_snapshot: without a key it fails with kVaultIsLocked, even when no vault has
// been set up.
Result<vault::VaultKey> VaultService::held_key() const {
    auto key = key_.read([](const auto& k) { return k; });
    if (!key) return fail(std::string(kVaultLockPoisoned));
    if (!*key) return fail(std::string(kVaultIsLocked));
    return std::move(**key);
}

// Only the presence is read under the lock, so no further copy of the key is made.
bool VaultService::key_held() const {
    auto held = key_.read([](const auto& k) { return k.has_value(); });
    if (!held) poisoned_stop();
    return *held;
}

// Goes by the held key alone, so a vault that is not set up gives false here but true in
// not_locked_or_unset.
rt::Task<bool> VaultService::is_not_locked() const { co_return key_held(); }

rt::Task<bool> VaultService::is_unlocked() const { co_return key_held(); }

bool VaultService::not_locked_or_unset() const { return key_held() || status() != VaultStatus::Locked; }

Result<std::optional<vault::VaultKey>> VaultService::retained_key() const {
    auto key = retained_.read([](const auto& k) { return k; });
    if (!key) return fail(std::string(kVaultLockPoisoned));
    return std::move(*key);
}

// The id in the loaded configuration wins, and the meta file is read only when that has none. The
// outer optional tells whether the lock could be read, the inner one whether there is an id.
std::optional<std::string> VaultService::vault_id() const {
    auto id = config_.read([this](const auto& c) -> std::optional<std::string> {
        if (c && c->vault_id) return c->vault_id;
        // Still under the read lock, so a configuration write waits for this file read.
        auto file = read_meta_file();
        return file ? file->vault_id : std::nullopt;
    });
    if (!id) poisoned_stop();
    return *id;
}

// Uses the loaded configuration only. Unlike vault_id it does not turn to the meta file, so it
// gives none while the database is still unreadable.
std::optional<std::string> VaultService::verifier() const {
    auto v = config_.read([](const auto& c) -> std::optional<std::string> {
        if (!c) return std::nullopt;
        return c->verifier;
    });
    if (!v) poisoned_stop();
    return *v;
}

// Without a held key this fails, so the value is never handed back unsealed.
Result<std::string> VaultService::seal_field(std::string_view value, const vault::FieldContext& ctx) const {
    auto key = held_key();
    if (!key) return fail(key.error());
    return vault::encrypt_field(*key, value, ctx);
}

Result<vault::VaultKey> VaultService::key_for_password(std::string_view password) const {
    auto found = config_.read([this](const auto& c) -> std::optional<vault::VaultConfig> {
        if (c) return c;
        return read_meta_file();
    });
    if (!found) return fail(std::string(kVaultLockPoisoned));
    // From format 2 on, the password unwraps a stored data key. An older format, a configuration
    // without usable metadata or no configuration at all leads to the legacy key, which is made
    // from the password alone.
    if (*found && (*found)->format >= 2) {
        if (auto meta = vault::VaultMeta::from_config(**found)) return vault::unwrap_data_key(password, *meta);
    }
    return vault::legacy_v1_key(password);
}

// A locked vault is an error because there is no held key to compare with. A password from which
// no key can be derived is simply not the current one, so that failure becomes false.
Result<bool> VaultService::is_current_password(std::string_view password) const {
    auto held = held_key();
    if (!held) return fail(held.error());
    auto derived = key_for_password(password);
    if (!derived) return false;
    return held->same_as(*derived);
}

Status VaultService::set_vault_id(std::string id) {
    std::lock_guard op(op_mutex_);
    // The change is made on a copy, so readers are not held up during the database write. The
    // operation mutex keeps reload_for_user out in the meantime.
    auto copy = config_.read([](const auto& c) { return c; });
    if (!copy) return fail(std::string(kVaultLockPoisoned));
    if (!*copy) return fail("Vault not set up");
    auto updated = std::move(**copy);
    updated.vault_id = std::move(id);
    // The database is written before the memory: if the save fails, the loaded configuration still
    // has the old id and agrees with what is stored.
    if (auto st = db_->save_vault_config(updated); !st) return fail("Failed to persist vault_id: " + st.error());
    if (!config_.write([&](auto& c) { c = std::move(updated); })) return fail(std::string(kVaultLockPoisoned));
    return {};
}

std::optional<std::filesystem::path> VaultService::meta_file_path() const {
    auto path = db_->path();
    // A database without a path or held in memory has no folder to keep a meta file in.
    if (path.empty() || path.starts_with(":memory:")) return std::nullopt;
    return std::filesystem::path(database::vault_meta_path(path));
}

std::optional<std::filesystem::path> VaultService::floor_file_path() const {
    auto path = db_->path();
    if (path.empty()) return std::nullopt;
    return vault_format_floor::floor_path_for_database(path);
}

// No path, an unreadable file and text that does not parse all give none, so callers carry on as
// if there were no file.
std::optional<vault::VaultConfig> VaultService::read_meta_file() const {
    auto path = meta_file_path();
    if (!path) return std::nullopt;
    auto text = read_whole_file(*path);
    if (!text) return std::nullopt;
    auto parsed = vault::VaultConfig::deserialize(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The file has to parse, not merely be there: a damaged one counts as absent.
bool VaultService::meta_file_exists() const { return read_meta_file().has_value(); }

// Lets tests reach the poisoned branches. The effect depends on the reader: with Key poisoned,
// held_key returns an error while key_held ends the process.
void VaultService::poison_for_test(LockName which) {
    switch (which) {
        case LockName::Key:
            key_.poison_for_test();
            break;
        case LockName::Config:
            config_.poison_for_test();
            break;
        case LockName::Retained:
            retained_.poison_for_test();
            break;
        case LockName::Status:
            status_.poison_for_test();
            break;
    }
}

}  // namespace orv
