/*
 * Wraps SQLite handles in owning, move-only objects and turns result codes into error values. A
 * Connection prepares Statements, and a Statement is bound, stepped and then read column by column
 * while it stands on a row. exec_checked and step_checked keep the result code; exec and step pass
 * on the text alone. StatementCache and Transaction borrow a Connection, which must outlive them
 * and must not be moved while they are in use.
 */
#include "services/store/sqlite_connection.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/utf8.hpp"

namespace orv::sql {
namespace {

// With NOMUTEX SQLite does no locking of its own on the handle, so a connection and its statements
// must not be used by two threads at once.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_NULL:
            return "Null";
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        default:
            return "Blob";
    }
}

// A handle left without a connection (the lock could not reopen the file) refuses every statement.
Error closed_error() { return Error{SQLITE_MISUSE, "database connection is closed"}; }

}  // namespace

// Extended codes keep the primary code in their low byte, hence the mask: 517
// (SQLITE_BUSY_SNAPSHOT) & 0xff is 5 (SQLITE_BUSY).
std::string code_text(int rc) {
    if ((rc & 0xff) == SQLITE_NOTADB) return "file is not a database";
    return sqlite3_errstr(rc);
}

std::string error_text(sqlite3* db, int rc) {
    if ((rc & 0xff) == SQLITE_NOTADB) return "file is not a database";
    if (db == nullptr) return sqlite3_errstr(rc);
    const char* msg = sqlite3_errmsg(db);
    return msg ? std::string(msg) : std::string(sqlite3_errstr(rc));
}

// ---- Connection ----

Connection::~Connection() {
    // The v2 close tolerates statements that are not finalized yet; SQLite frees the connection
    // once the last of them is gone.
    if (db_) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

std::expected<Connection, Error> Connection::open(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still hand back a handle. The message is read from it first, and it
        // must be closed all the same.
        Error err{rc, error_text(db, rc)};
        if (db) sqlite3_close_v2(db);
        return std::unexpected(std::move(err));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Opening does not read the file's contents, so a missing or wrong key shows up later, at the
    // first statement that touches the file.
    return Connection(db);
}

std::expected<void, Error> Connection::exec_checked(std::string_view sql) {
    if (!db_) return std::unexpected(closed_error());
    std::string text(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    std::string why = ((rc & 0xff) == SQLITE_NOTADB || msg == nullptr) ? error_text(db_, rc) : std::string(msg);
    // SQLite allocated msg, so it is freed here, after why has copied it; freeing null does
    // nothing.
    sqlite3_free(msg);
    return std::unexpected(Error{rc, std::move(why)});
}

Status Connection::exec(std::string_view sql) {
    auto r = exec_checked(sql);
    if (!r) return fail(std::move(r.error().text));
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (!db_) return fail(closed_error().text);
    sqlite3_stmt* stmt = nullptr;
    // The length is passed because the view may lack a terminating NUL. With no tail pointer, the
    // first statement in sql is compiled and the rest is ignored.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return fail(error_text(db_, rc));
    }
    return Statement(stmt, db_);
}

std::int64_t Connection::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

// Autocommit is off between BEGIN and its COMMIT or ROLLBACK. SQLite turns it back on when an
// error makes it roll back by itself, and Transaction relies on seeing that.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// ---- Statement ----

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Status Statement::bind(int index, std::nullptr_t) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return fail(error_text(db_, rc));
    return {};
}

Status Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so value may go away before
    // the statement runs. Parameter indexes start at 1, column indexes at 0.
    int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return fail(error_text(db_, rc));
    return {};
}

Status Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return fail(error_text(db_, rc));
    return {};
}

// sqlite3_reset alone would keep the old values bound, and a parameter left unbound in the next
// run would silently reuse them.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::expected<bool, Error> Statement::step_checked() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(Error{rc, error_text(db_, rc)});
}

Result<bool> Statement::step() {
    auto r = step_checked();
    if (!r) return fail(std::move(r.error().text));
    return *r;
}

// Rows are stepped over and dropped. sqlite3_changes reports the latest INSERT, UPDATE or DELETE
// on the connection, so the count has no meaning after a SELECT.
Result<std::int64_t> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return fail(r.error());
        if (!*r) break;
    }
    return static_cast<std::int64_t>(sqlite3_changes(db_));
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

std::string Statement::wrong_type(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(column_type(index)), index,
                       name ? name : "");
}

Result<std::string> Statement::text(int index) const {
    if (column_type(index) != SQLITE_TEXT) return fail(wrong_type(index));
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
    std::string value = p ? std::string(p, n) : std::string();
    if (!utf8::is_valid(value))
        return fail(fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", index));
    return value;
}

Result<std::optional<std::string>> Statement::opt_text(int index) const {
    if (column_type(index) == SQLITE_NULL) return std::optional<std::string>{};
    auto r = text(index);
    if (!r) return fail(r.error());
    return std::optional<std::string>(std::move(*r));
}

Result<std::int64_t> Statement::integer(int index) const {
    if (column_type(index) != SQLITE_INTEGER) return fail(wrong_type(index));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<std::int64_t>> Statement::opt_integer(int index) const {
    if (column_type(index) == SQLITE_NULL) return std::optional<std::int64_t>{};
    auto r = integer(index);
    if (!r) return fail(r.error());
    return std::optional<std::int64_t>(*r);
}

Result<std::optional<std::int32_t>> Statement::opt_int32(int index) const {
    auto r = opt_integer(index);
    if (!r) return fail(r.error());
    if (!*r) return std::optional<std::int32_t>{};
    auto v = **r;
    // 2147483647 passes; 2147483648 fails instead of wrapping to a negative number.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return fail(fmt::format("Integer {} is out of range at index {}", v, index));
    return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
}

// ---- StatementCache ----

Result<Statement*> StatementCache::get(std::string_view sql) {
    if (auto it = prepared_.find(sql); it != prepared_.end()) {
        it->second.reset();
        return &it->second;
    }
    auto stmt = conn_.prepare(sql);
    if (!stmt) return fail(stmt.error());
    // Map nodes do not move, so the pointer stays valid as later statements are added. Asking
    // again for the same SQL resets that very statement, which ends a read still in progress on
    // it.
    return &prepared_.emplace(std::string(sql), std::move(*stmt)).first->second;
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
    if (auto st = conn.exec("BEGIN DEFERRED"); !st) return fail(st.error());
    return Transaction(&conn);
}

// conn_ is null after a commit or a move, so it is the last owner of an unfinished transaction
// that rolls back.
Transaction::~Transaction() {
    if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
    auto st = conn_->exec("COMMIT");
    // A COMMIT refused as busy leaves the transaction open; without this rollback the connection
    // would stay inside it. conn_ is cleared on success and failure alike, so commit must be
    // called no more than once.
    if (!st && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
    conn_ = nullptr;
    return st;
}

}  // namespace orv::sql
