// The vault configuration row and its "vault-meta" copy beside the database file, which the vault reads
// while the encrypted file is still locked.
#include <fmt/format.h>

#include "paths/paths.hpp"
#include "services/store/database.hpp"
#include "services/store/database_internal.hpp"
#include "services/vault_crypto/vault_meta.hpp"

namespace orv {
namespace {

// The column numbers follow the SELECT list in load_vault_config, so the two must change together.
// Verifier, timeout and creation time must be present, as text and integer refuse NULL; vault_id
// and v2_meta may be NULL.
Result<vault::VaultConfig> map_vault_config_row(const sql::Statement& row) {
    ORV_DB_TRY(verifier, row.text(0));
    ORV_DB_TRY(timeout, row.integer(1));
    ORV_DB_TRY(created_at, row.integer(2));
    ORV_DB_TRY(vault_id, row.opt_text(3));
    ORV_DB_TRY(v2_meta, row.opt_text(4));
    vault::VaultConfig config;
    config.verifier = std::move(verifier);
    config.timeout_minutes = static_cast<std::uint32_t>(static_cast<std::uint64_t>(timeout));
    config.created_at = created_at;
    config.vault_id = std::move(vault_id);
    // A row without v2_meta leaves format, kdf and wrapped_dek at the defaults of VaultConfig.
    if (v2_meta) {
        auto meta = vault::read_v2_meta(std::string_view(*v2_meta));
        config.format = meta.format;
        config.kdf = std::move(meta.kdf);
        config.wrapped_dek = std::move(meta.wrapped_dek);
    }
    return config;
}

}  // namespace

namespace database {
// The copy's place: the database file's path with ".vault-meta" appended.
std::string vault_meta_path(std::string_view db_path) { return std::string(db_path) + ".vault-meta"; }
}  // namespace database

Result<std::optional<vault::VaultConfig>> Database::load_vault_config() {
    return with_connection([](sql::Connection& conn) -> Result<std::optional<vault::VaultConfig>> {
        ORV_DB_TRY(
            stmt,
            conn.prepare(
                "SELECT verifier, timeout_minutes, created_at, vault_id, v2_meta FROM vault_config WHERE id = 1"));
        ORV_DB_TRY(has_row, stmt.step());
        // No row with id 1 is a success holding an empty optional, so callers can tell it from a
        // failed read.
        if (!has_row) return std::optional<vault::VaultConfig>{};
        ORV_DB_TRY(config, map_vault_config_row(stmt));
        return std::optional<vault::VaultConfig>(std::move(config));
    });
}

// The fixed id 1 with INSERT OR REPLACE makes a save overwrite the previous configuration. The
// salt column is written as an empty string, and load_vault_config does not read it.
Status Database::save_vault_config(const vault::VaultConfig& config) {
    auto v2_meta = vault::v2_meta_text(config);
    auto written = with_connection([&](sql::Connection& conn) -> Status {
        ORV_DB_CHECK(sql::execute(conn,
                                  "INSERT OR REPLACE INTO vault_config (id, salt, verifier, timeout_minutes, "
                                  "created_at, vault_id, v2_meta)\n             VALUES (1, '', ?1, ?2, ?3, ?4, ?5)",
                                  config.verifier, static_cast<std::int64_t>(config.timeout_minutes), config.created_at,
                                  config.vault_id, v2_meta));
        return {};
    });
    // The row goes first: if that write fails, the file is left as it was. If the file write fails
    // afterwards, its error is returned although the new row is already stored.
    if (!written) return written;
    auto copy_path = database::vault_meta_path(path());
    // An in-memory database has no file to sit beside: ":memory:" gives ":memory:.vault-meta",
    // which the prefix test catches before anything is written.
    if (copy_path.starts_with(":memory:")) return {};
    return write_private_file_atomic(copy_path, config.serialize());
}

}  // namespace orv
