// A thin layer over the SQLCipher C API for the database handle: connections opened one way, prepared
// statements with typed binding, and column reads that are strict about storage classes.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace orv::sql {

// A failure with SQLite's result code, for the few callers that must tell a wrong key from other faults.
struct Error {
    int code = SQLITE_ERROR;
    std::string text;
};

// The text callers see for a result code on a connection. A file that needs a key reads as "file is not a
// database" (this SQLite build words it "file is encrypted or is not a database").
std::string error_text(sqlite3* db, int rc);
std::string code_text(int rc);

class Statement;

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Read-write, created when missing, URI names allowed, no SQLite-internal mutex; extended result codes
    // and a 5000 ms busy timeout. No key.
    static std::expected<Connection, Error> open(const std::string& path);

    bool is_open() const { return db_ != nullptr; }
    sqlite3* raw() const { return db_; }

    // Runs a batch of statements; rows they return are ignored.
    std::expected<void, Error> exec_checked(std::string_view sql);
    Status exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    std::int64_t changes() const;
    bool in_transaction() const;

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Status bind(int index, std::nullptr_t);
    Status bind(int index, std::string_view value);
    Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Status bind(int index, std::int64_t value);
    Status bind(int index, std::int32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
    Status bind(int index, bool value) = delete;
    template <typename T>
    Status bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }

    // Binds ?1, ?2, ... in order.
    template <typename... Args>
    Status bind_all(const Args&... args) {
        int index = 0;
        Status st;
        ((st = st ? bind(++index, args) : st), ...);
        (void)index;
        return st;
    }

    // Back to before its first step, with no value bound: ready to run again.
    void reset();

    // Steps once: true with a row, false when done.
    Result<bool> step();
    std::expected<bool, Error> step_checked();
    // Steps to the end; gives the rows the statement changed.
    Result<std::int64_t> run();
    // The largest parameter index the statement names (?1 ... ?N).
    int parameter_count() const;

    int column_type(int index) const;
    // Strict reads: text must be TEXT holding UTF-8, integers INTEGER; the optional forms also take NULL.
    Result<std::string> text(int index) const;
    Result<std::optional<std::string>> opt_text(int index) const;
    Result<std::int64_t> integer(int index) const;
    Result<std::optional<std::int64_t>> opt_integer(int index) const;
    // An INTEGER in the signed 32-bit range, or NULL.
    Result<std::optional<std::int32_t>> opt_int32(int index) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    std::string wrong_type(int index) const;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// Statements prepared once and run again and again on one connection, as a run of like writes does: preparing
// costs more than running a small statement. Dropped before its connection.
class StatementCache {
public:
    explicit StatementCache(Connection& conn) : conn_(conn) {}
    Connection& connection() const { return conn_; }
    // The statement of `sql`, prepared on first use and reset on every later one.
    Result<Statement*> get(std::string_view sql);

private:
    Connection& conn_;
    std::map<std::string, Statement, std::less<>> prepared_;
};

// "BEGIN DEFERRED" ... "COMMIT"; rolled back when dropped while the connection is still inside it.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn);
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Status commit();

private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_ = nullptr;
};

// Runs `f` inside a transaction unless the connection is inside one already, so that a pair of statements
// standing in for one statement stays atomic.
template <typename F>
Status atomically(Connection& conn, F&& f) {
    if (conn.in_transaction()) return f();
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    if (auto st = f(); !st) return st;
    return tx->commit();
}

// Prepares, binds and runs one statement; gives the changed rows.
template <typename... Args>
Result<std::int64_t> execute(Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind_all(args...); !st) return fail(st.error());
    return stmt->run();
}

// The same with the cache's statement of `sql`.
template <typename... Args>
Result<std::int64_t> execute(StatementCache& cache, std::string_view sql, const Args&... args) {
    auto stmt = cache.get(sql);
    if (!stmt) return fail(stmt.error());
    if (auto st = (*stmt)->bind_all(args...); !st) return fail(st.error());
    return (*stmt)->run();
}

}  // namespace orv::sql
