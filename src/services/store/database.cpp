// The database handle: opening, keying, switching and relocking the one connection.
#include "services/store/database.hpp"

#include <openssl/crypto.h>

#include <filesystem>
#include <system_error>

#include "filelog/log.hpp"
#include "paths/paths.hpp"

namespace orv {
namespace {

// SQLite reads the file lazily, so opening it or setting a key succeeds even when the key is
// wrong. Counting the schema table forces a real read and brings the error out.
constexpr std::string_view kProbe = "SELECT count(*) FROM sqlite_master";

// A plain file path (not ":memory:" and not a URI), which we create ourselves so that it is private.
bool is_plain_file_path(const std::string& path) {
    // SQLite treats an empty name as a temporary database, so it is excluded too; creating a file
    // for any of these names would leave a stray one on disk.
    return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

// The database holds credentials before a vault exists: the file, and with it its -wal and -shm companions,
// is readable by its owner only, also when an earlier release left it open to others.
std::expected<sql::Connection, sql::Error> open_connection(const std::string& path) {
    if (is_plain_file_path(path)) ensure_private_file(path);
    return sql::Connection::open(path);
}

// Sets the write-ahead journal and enforced foreign keys on a connection.
std::expected<void, KeyApplyError> set_up_pragmas(sql::Connection& conn) {
    // Foreign key enforcement belongs to the connection, not the file, so every newly opened
    // connection that is to be used needs this again.
    if (auto r = conn.exec_checked("PRAGMA journal_mode = 'WAL'"); !r)
        return std::unexpected(KeyApplyError{KeyApplyError::Kind::Failed, "Failed to set WAL mode: " + r.error().text});
    if (auto r = conn.exec_checked("PRAGMA foreign_keys = 'ON'"); !r)
        return std::unexpected(
            KeyApplyError{KeyApplyError::Kind::Failed, "Failed to enable foreign keys: " + r.error().text});
    return {};
}

// Applies the raw key on a new connection; the statement text holding the key is wiped afterwards.
std::expected<void, sql::Error> apply_key_statement(sql::Connection& conn, const DbKey& key) {
    std::string hex = database::hex_key(key);
    // The x'...' form hands SQLCipher the 64 digits as the raw key, without passphrase derivation.
    std::string stmt = "PRAGMA key = \"x'" + hex + "'\";";
    auto r = conn.exec_checked(stmt);
    OPENSSL_cleanse(stmt.data(), stmt.size());
    OPENSSL_cleanse(hex.data(), hex.size());
    return r;
}

void remove_plaintext_backup(const std::string& db_path) {
    const std::string backup = db_path + ".preencrypted.bak";
    std::error_code ec;
    // `remove` also returns false when there was no backup, which is the normal case and is not
    // logged.
    if (std::filesystem::remove(backup, ec)) {
        log::info("[DB] Removed plaintext pre-encryption backup path:{}", backup);
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
        log::warn("[DB] Failed to remove plaintext backup path:{} error:{}", backup, ec.message());
    }
}

}  // namespace

Database::Database(std::string path, sql::Connection conn) : path_(std::move(path)), conn_(std::move(conn)) {}

std::string Database::path() const {
    std::lock_guard lock(path_mutex_);
    return path_;
}

void Database::install(sql::Connection conn) {
    // Takes the guard directly instead of going through `with_connection`, so the connection is
    // replaced even on a poisoned handle; the poison mark itself stays.
    Guard guard(*this);
    guard.conn() = std::move(conn);
}

Status Database::open_plain() {
    auto st = with_connection([](sql::Connection& conn) -> Status {
        if (auto r = set_up_pragmas(conn); !r) return fail(r.error().message);
        return conn.exec(kProbe);
    });
    // On failure the connection stays installed. `init_open` and `switch_db` rely on this: an
    // encrypted file fails here and waits for `apply_db_key`.
    if (!st) return st;
    return init_schema();
}

bool Database::is_readable() {
    auto st = with_connection([](sql::Connection& conn) -> Status { return conn.exec(kProbe); });
    return st.has_value();
}

std::expected<void, KeyApplyError> Database::apply_db_key(const DbKey& key) {
    using Kind = KeyApplyError::Kind;
    const std::string db_path = path();
    auto conn = open_connection(db_path);
    if (!conn)
        return std::unexpected(KeyApplyError{Kind::Failed, "Failed to reopen DB for key apply: " + conn.error().text});
    if (auto r = apply_key_statement(*conn, key); !r)
        return std::unexpected(KeyApplyError{Kind::Failed, "Failed to apply SQLCipher key: " + r.error().text});
    if (auto r = conn->exec_checked(kProbe); !r) {
        // Extended result codes keep the primary code in the low byte: 282 & 0xff = 26, which is
        // SQLITE_NOTADB. Only that code counts as a wrong key; others, such as a busy file, are
        // reported as Failed.
        auto kind = (r.error().code & 0xff) == SQLITE_NOTADB ? Kind::WrongKey : Kind::Failed;
        return std::unexpected(KeyApplyError{kind, "DB unlock failed (wrong key?): " + r.error().text});
    }
    if (auto r = set_up_pragmas(*conn); !r) return std::unexpected(r.error());
    // Installed before `init_schema`, which works on the handle's own connection; a schema error
    // therefore leaves the keyed connection in place.
    install(std::move(*conn));
    if (auto st = init_schema(); !st) return std::unexpected(KeyApplyError{Kind::Failed, st.error()});
    // Comes last, so the plaintext backup survives any earlier failure.
    remove_plaintext_backup(db_path);
    log::info("[DB] SQLCipher key applied path:{}", db_path);
    return {};
}

Status Database::relock() {
    // The new connection gets no key and is not probed, since an encrypted file cannot be read
    // until `apply_db_key` runs. If opening fails, the old connection, possibly keyed, is still
    // installed.
    auto conn = open_connection(path());
    if (!conn) return fail("Failed to reopen DB for relock: " + conn.error().text);
    install(std::move(*conn));
    return {};
}

Status Database::close_and_relock() {
    auto st = relock();
    // Replacing it with an empty connection closes the keyed one even though the file could not be
    // reopened.
    if (!st) install(sql::Connection{});
    return st;
}

Status Database::switch_db(const std::string& new_path) {
    // Opened before anything changes, so a failure leaves both the old connection and the old path
    // in use.
    auto conn = open_connection(new_path);
    if (!conn) return fail("Failed to open per-user database: " + conn.error().text);
    install(std::move(*conn));
    {
        // The path has its own mutex and follows the connection; later calls to `apply_db_key` and
        // `relock` reopen whatever it names.
        std::lock_guard lock(path_mutex_);
        path_ = new_path;
    }
    // A setup failure is logged and the switch still succeeds, so success does not mean the file
    // is readable; `is_readable` tells.
    if (auto st = open_plain(); !st)
        log::info("[DB] switch_db: init_open deferred (DB may be SQLCipher-encrypted): {}", st.error());
    log::info("[DB] Switched to per-user database path:{}", new_path);
    return {};
}

Result<std::shared_ptr<Database>> init_open(const std::string& path) {
    auto conn = open_connection(path);
    if (!conn) return fail("Failed to open database: " + conn.error().text);
    auto db = std::make_shared<Database>(path, std::move(*conn));
    if (auto st = db->open_plain(); !st)
        log::info("[DB] init_open deferred (DB may be SQLCipher-encrypted): {}", st.error());
    return db;
}

std::expected<void, KeyApplyError> apply_db_key(Database& db, const DbKey& key) { return db.apply_db_key(key); }

Status switch_db(Database& db, const std::string& new_path) { return db.switch_db(new_path); }

namespace database {

std::string hex_key(const DbKey& key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : key) {
        // High half first: 0xa7 becomes "a7", and 32 bytes fill the 64 reserved characters.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

}  // namespace database
}  // namespace orv
