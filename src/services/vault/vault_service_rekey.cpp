// Moving the database and the vault from one key to another after a password change: the file is re-keyed,
// every sealed text is re-sealed, pending local changes are held back for the user's decision, and the new
// configuration and key are installed. Calling it again with the same keys finishes an interrupted run.
#include <fmt/format.h>

#include "core/vault_text.hpp"
#include "filelog/log.hpp"
#include "services/store/database.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault/vault_service_internal.hpp"
#include "services/vault_crypto/vault_format_floor.hpp"

namespace orv {

using vault_service::detail::database_key;

namespace {

constexpr std::string_view kUntransformable = "Untransformable local vault text; rotation cannot safely continue";

vault::FieldContext extended(const vault::FieldContext& ctx, vault::PathSegment seg) {
    auto out = ctx;
    out.path.push_back(std::move(seg));
    return out;
}

bool holds_sealed(std::string_view text) {
    return text.find(kVaultSealV1) != std::string_view::npos || text.find(kVaultSealV2) != std::string_view::npos;
}

// A value that already opens with the new key stays as it is, so that a re-key cut off after the texts were
// re-sealed finishes when it runs again.
Result<std::string> reseal_if_needed(const vault::VaultKey& old_key, const vault::VaultKey& new_key,
                                     std::string_view text, const vault::FieldContext& ctx) {
    if (auto current = vault::decrypt_field(new_key, text, ctx)) {
        vault::wipe(*current);
        return std::string(text);
    }
    return vault_service::reseal_value(old_key, new_key, text, ctx);
}

Status reseal_json(const vault::VaultKey& old_key, const vault::VaultKey& new_key, json::Value& v,
                   const vault::FieldContext& ctx);

// A string that is not sealed whole but holds a sealed value is a JSON text of its own; its values are bound
// under the nested-text marker.
Status reseal_nested_text(const vault::VaultKey& old_key, const vault::VaultKey& new_key, json::Value& v,
                          const vault::FieldContext& ctx) {
    auto nested = json::parse_strict(v.get_ref<const std::string&>());
    if (!nested) return fail(std::string(kUntransformable));
    if (auto st = reseal_json(old_key, new_key, *nested, extended(ctx, vault::PathSegment::null())); !st) return st;
    v = nested->dump();
    return {};
}

// Re-seals every sealed string inside a JSON value, its place extended by the keys and indexes leading to it.
Status reseal_json(const vault::VaultKey& old_key, const vault::VaultKey& new_key, json::Value& v,
                   const vault::FieldContext& ctx) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (!holds_sealed(s)) return {};
        if (!is_sealed(std::string_view(s))) return reseal_nested_text(old_key, new_key, v, ctx);
        auto re = reseal_if_needed(old_key, new_key, s, ctx);
        if (!re) return fail(re.error());
        v = std::move(*re);
    } else if (v.is_object()) {
        for (auto& [k, member] : v.items()) {
            auto st = reseal_json(old_key, new_key, member, extended(ctx, vault::PathSegment::key(k)));
            if (!st) return st;
        }
    } else if (v.is_array()) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto st = reseal_json(old_key, new_key, v[i], extended(ctx, vault::PathSegment::index(i)));
            if (!st) return st;
        }
    }
    return {};
}

// Pending local changes made under the old key wait for the user; settings move aside. One transaction, so a
// failure leaves none of it applied.
Status quarantine(Database& db) {
    return db.with_connection([](sql::Connection& conn) -> Status {
        auto tx = sql::Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        auto st = conn.exec(
            "CREATE TABLE IF NOT EXISTS vault_rotation_local_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "INSERT OR IGNORE INTO vault_rotation_local_settings (key, value) "
            "SELECT key, value FROM settings WHERE key != 'cloud_settings_v1';"
            "UPDATE hosts SET sync_status = CASE sync_status WHEN 2 THEN 4 ELSE 3 END WHERE sync_status IN (1, 2);"
            "UPDATE command_notes SET sync_status = CASE sync_status WHEN 2 THEN 4 ELSE 3 END "
            "WHERE sync_status IN (1, 2);"
            "DELETE FROM command_note_conflicts;"
            "DELETE FROM settings WHERE key = 'cloud_settings_v1';");
        if (!st) return st;
        return tx->commit();
    });
}

Status rekey_file(Database& db, const vault_service::detail::DbKeyCopy& old_db_key,
                  const vault_service::detail::DbKeyCopy& new_db_key) {
    if (auto keyed = apply_db_key(db, old_db_key.bytes); !keyed) return fail(keyed.error().message);
    if (auto st = ::orv::rekey_database(db, new_db_key.bytes); !st) return fail("Database rekey failed: " + st.error());
    return db.with_connection(
        [](sql::Connection& conn) -> Status { return conn.exec("SELECT count(*) FROM sqlite_master"); });
}

}  // namespace

Result<std::string> vault_service::reseal_value(const vault::VaultKey& old_key, const vault::VaultKey& new_key,
                                                std::string_view text, const vault::FieldContext& ctx) {
    if (!is_sealed(text)) return fail("Opaque vault-containing text");
    auto opened = vault::decrypt_field(old_key, text, ctx);
    if (!opened) return fail(std::move(opened.error()));
    auto sealed = vault::encrypt_field(new_key, *opened, ctx);
    vault::wipe(*opened);
    if (!sealed) return fail(std::move(sealed.error()));
    const std::size_t limit = new_key.format() >= 2 ? 24576 : 8192;
    if (sealed->size() > limit) return fail("Rotated field exceeds server limit");
    return sealed;
}

Result<std::string> vault_service::transform_text(const vault::VaultKey& old_key, const vault::VaultKey& new_key,
                                                  std::string_view text, const vault::FieldContext& ctx) {
    if (is_sealed(text)) return reseal_if_needed(old_key, new_key, text, ctx);
    if (!holds_sealed(text)) return std::string(text);
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail(std::string(kUntransformable));
    if (auto st = reseal_json(old_key, new_key, *parsed, ctx); !st) return fail(st.error());
    return parsed->dump();
}

Status VaultService::rekey_database(const vault::VaultKey& old_key, vault::VaultKey new_key,
                                    const vault::VaultMeta& meta) {
    std::lock_guard op(op_mutex_);
    auto floor_file = floor_file_path();
    if (!floor_file) return fail("Database error: Database path lock poisoned");
    if (auto st = vault_format_floor::check_meta_at(*floor_file, meta); !st) return fail(st.error());

    auto new_db_key = database_key(new_key);
    auto opened = apply_db_key(*db_, new_db_key.bytes);
    if (!opened) {
        if (opened.error().kind == KeyApplyError::Kind::Failed) return fail(opened.error().message);
        auto old_db_key = database_key(old_key);
        if (auto st = rekey_file(*db_, old_db_key, new_db_key); !st) return st;
    }

    VaultTextTransform transform = [&](std::string_view text, const vault::FieldContext& ctx) {
        return vault_service::transform_text(old_key, new_key, text, ctx);
    };
    if (auto st = db_->transform_vault_texts(transform, false); !st) return st;
    if (auto st = quarantine(*db_); !st) return st;

    auto cfg = vault_service::config_from_meta(meta, 15);
    if (auto st = db_->save_vault_config(cfg); !st) return st;

    if (!config_.write([&](auto& c) { c = std::move(cfg); })) return fail(std::string(kVaultLockPoisoned));
    if (!key_.write([&](auto& k) { k = std::move(new_key); })) return fail(std::string(kVaultLockPoisoned));
    if (!retained_.write([](auto& r) { r.reset(); })) return fail(std::string(kVaultLockPoisoned));
    if (!status_.write([](auto& s) { s = VaultStatus::Unlocked; })) return fail(std::string(kVaultLockPoisoned));
    log::info("[Vault] Local database re-keyed to the new vault generation");
    return {};
}

}  // namespace orv
