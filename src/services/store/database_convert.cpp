// File-level operations of the database: converting a plaintext file to an encrypted one, recreating an empty
// file, the sign-out clean-up of a locked file and the read-only switch of a key rotation.
#include <openssl/crypto.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "paths/paths.hpp"
#include "services/store/database.hpp"
#include "services/store/database_internal.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProbe = "SELECT count(*) FROM sqlite_master";
constexpr std::string_view kTarget = "orvantix_terminal::services::database";

std::string doubled_quotes(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

Result<std::int64_t> probe(sql::Connection& conn) {
    ORV_DB_TRY(stmt, conn.prepare(kProbe));
    ORV_DB_TRY(has_row, stmt.step());
    if (!has_row) return fail(std::string(database::kNoRows));
    return stmt.integer(0);
}

// A full TRUNCATE checkpoint: every frame of the log is in the file and the log is empty.
Status checkpoint(sql::Connection& conn) {
    ORV_DB_TRY(stmt, conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    ORV_DB_TRY(has_row, stmt.step());
    if (!has_row) return {};  // not in WAL mode: nothing to move
    ORV_DB_TRY(busy, stmt.integer(0));
    if (busy != 0) return fail("checkpoint could not finish (database busy)");
    return {};
}

Status export_encrypted(sql::Connection& conn, const std::string& tmp_path, const DbKey& key) {
    std::string hex = database::hex_key(key);
    std::string batch = fmt::format(
        "ATTACH DATABASE '{}' AS encrypted KEY \"x'{}'\";\n                 SELECT sqlcipher_export('encrypted');\n"
        "                 DETACH DATABASE encrypted;",
        doubled_quotes(tmp_path), hex);
    auto st = conn.exec(batch);
    OPENSSL_cleanse(batch.data(), batch.size());
    OPENSSL_cleanse(hex.data(), hex.size());
    if (!st) {
        (void)conn.exec("DETACH DATABASE encrypted");  // a half-done batch may leave it attached
        return fail("sqlcipher_export failed: " + st.error());
    }
    return {};
}

Result<sql::Connection> open_placeholder() {
    auto conn = sql::Connection::open(":memory:");
    if (!conn) return fail("placeholder open failed: " + conn.error().text);
    return std::move(*conn);
}

void swap_in(Database& db, sql::Connection conn) {
    (void)db.with_connection([&](sql::Connection& current) -> Status {
        current = std::move(conn);
        return {};
    });
}

void remove_quietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// After a failure behind the placeholder: reopen the file so that no write lands in memory and is lost. A
// plaintext file is set up for use; an encrypted one stays unreadable (every operation fails) until its key.
Status reopen_after_failure(Database& db, Status failure) {
    if (auto st = db.relock(); !st) {
        log::error("[DB] Reopening the database after a failed conversion failed: {}", st.error());
        return failure;
    }
    if (db.is_readable()) {
        if (auto st = db.open_plain(); !st) log::warn("[DB] Reopened database not set up: {}", st.error());
    }
    return failure;
}

Status move_files(Database& db, const std::string& path, const std::string& backup, const std::string& tmp,
                  const ConversionFaults& faults) {
    remove_quietly(path + "-wal");
    remove_quietly(path + "-shm");
    remove_quietly(backup);
    std::error_code ec;
    if (faults.fails("backup_move"))
        ec = std::make_error_code(std::errc::permission_denied);
    else
        fs::rename(path, backup, ec);
    if (ec) return reopen_after_failure(db, fail("Backup move failed: " + ec.message()));
    if (faults.fails("install_move"))
        ec = std::make_error_code(std::errc::permission_denied);
    else
        fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code back;
        fs::rename(backup, path, back);
        return reopen_after_failure(db,
                                    fail("Failed to install encrypted DB (recovered to plaintext): " + ec.message()));
    }
    return {};
}

}  // namespace

Status migrate_to_sqlcipher(Database& db, const DbKey& key, const ConversionFaults& faults) {
    const std::string path = db.path();
    const std::string backup = path + ".preencrypted.bak";
    const std::string tmp = path + ".encrypted.tmp";

    auto ready = db.with_connection([&](sql::Connection& conn) -> Status {
        if (auto n = probe(conn); !n) return fail("Cannot migrate: DB unreadable (already encrypted?): " + n.error());
        // Nothing may be left only in the log when the plaintext file is moved aside.
        auto st = faults.fails("checkpoint") ? Status(fail("injected")) : checkpoint(conn);
        if (!st) return fail("WAL checkpoint failed: " + st.error());
        return {};
    });
    if (!ready) return ready;

    remove_quietly(tmp);
    // Made private before SQLCipher fills it: the export becomes the database file when it is moved into place.
    ensure_private_file(tmp);
    auto exported = db.with_connection([&](sql::Connection& conn) { return export_encrypted(conn, tmp, key); });
    if (!exported) return exported;

    auto placeholder = faults.fails("placeholder") ? Result<sql::Connection>(fail("placeholder open failed: injected"))
                                                   : open_placeholder();
    if (!placeholder) return fail(placeholder.error());
    // Closes the plaintext connection before its files move.
    swap_in(db, std::move(*placeholder));

    if (auto st = move_files(db, path, backup, tmp, faults); !st) return st;

    auto applied = faults.fails("apply_key")
                       ? std::expected<void, KeyApplyError>(std::unexpected(KeyApplyError{{}, "injected"}))
                       : db.apply_db_key(key);
    // The backup stays; the reopened file is encrypted and refuses every statement until its key.
    if (!applied) return reopen_after_failure(db, fail(applied.error().message));
    log::at(log::Level::Info, kTarget, "[DB] DB migrated to SQLCipher path:{} backup:{}", path, backup);
    return {};
}

namespace {

Status remove_companion(const std::string& name) {
    std::error_code ec;
    if (fs::remove(name, ec)) {
        log::at(log::Level::Info, kTarget, "[DB] recreate_fresh removed path:{}", name);
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail(fmt::format("Failed to remove {}: {}", name, ec.message()));
    }
    return {};
}

Status rename_companion(const std::string& from, const std::string& to) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec))) return {};
    fs::rename(from, to, ec);
    if (ec) return fail(fmt::format("Failed to move {} aside: {}", from, ec.message()));
    log::at(log::Level::Warn, kTarget, "[DB] mismatched database file kept aside from:{} to:{}", from, to);
    return {};
}

// The connection is closed (a placeholder takes its place) before the files go, then a new plain file opens.
template <typename Clear>
Status replace_with_fresh(Database& db, const std::string& path, Clear clear) {
    ORV_DB_TRY(placeholder, open_placeholder());
    swap_in(db, std::move(placeholder));
    if (auto st = clear(); !st) return st;
    if (auto st = db.relock(); !st) return fail("Failed to recreate database: " + st.error());
    ORV_DB_CHECK(db.open_plain());
    log::at(log::Level::Info, kTarget, "[DB] recreate_fresh ok path:{}", path);
    return {};
}

}  // namespace

Status recreate_fresh(Database& db) {
    const std::string path = db.path();
    return replace_with_fresh(db, path, [&]() -> Status {
        for (const char* suffix : {"", "-wal", "-shm", ".preencrypted.bak", ".encrypted.tmp"})
            if (auto st = remove_companion(path + suffix); !st) return st;
        return {};
    });
}

Result<std::string> set_aside_and_recreate(Database& db) {
    const std::string path = db.path();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string aside = fmt::format("{}.mismatch-{}.bak", path, ms);
    auto st = replace_with_fresh(db, path, [&]() -> Status {
        // The vault-meta file goes too: a format-2 file cannot be opened without the wrapped key it holds.
        for (const char* suffix : {"", "-wal", "-shm", "-journal", ".vault-meta", ".preencrypted.bak"})
            if (auto moved = rename_companion(path + suffix, aside + suffix); !moved) return moved;
        return remove_companion(path + ".encrypted.tmp");
    });
    if (!st) return fail(st.error());
    return aside;
}

Status rekey_database(Database& db, const DbKey& new_key) {
    return db.with_connection([&](sql::Connection& conn) -> Status {
        std::string hex = database::hex_key(new_key);
        std::string batch = "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA rekey = \"x'" + hex + "'\";";
        auto st = conn.exec(batch);
        OPENSSL_cleanse(batch.data(), batch.size());
        OPENSSL_cleanse(hex.data(), hex.size());
        return st;
    });
}

Status Database::clear_user_data() {
    if (is_readable()) return wipe_user_tables();
    // Without the key nothing tells the service's rows from unsent ones; the sealed file (and a password change
    // under way beside it) stays whole in the account's folder.
    log::at(log::Level::Info, kTarget, "[DB] Locked user data kept (logout cleanup) path:{}", path());
    return {};
}

Status Database::set_query_only(bool on) {
    return with_connection([&](sql::Connection& conn) -> Status {
        return conn.exec(on ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0");
    });
}

}  // namespace orv
