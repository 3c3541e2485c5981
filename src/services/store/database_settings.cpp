// The settings store and the coverage bookkeeping kept in it. This SQLite has no UPSERT: each "insert or
// update" is an UPDATE followed by an INSERT when no row changed, inside one transaction.
#include <fmt/format.h>

#include "services/store/database.hpp"
#include "services/store/database_rows.hpp"

namespace orv {
namespace {

// Keeps key/value settings, and in the same table the sync's state under "coverage_" keys: a
// freshness flag, an edit epoch and queues of pending changes. A local edit sets the flag to
// 'false' and raises the epoch; mark_fresh_pull and clear_settings_pending take an epoch and do
// nothing if the stored one differs, so an edit made in between is not lost. Snippet changes wait
// in one queue row per snippet until settle_snippet_pending removes it, and coverage_is_clean
// combines flag, queues and row states into one answer. The free functions at the end work on a
// connection the caller already holds.
constexpr std::string_view kSnippetPendingPrefix = "coverage_snippet_pending:";
constexpr std::string_view kLastGoodPrefix = "coverage_last_good:";
// Returned as the whole error text when a stored row cannot be decoded: this one for the snippet
// queue, the next for the last-good rows.
constexpr std::string_view kQueueInvalid = "COVERAGE_QUEUE_INVALID";
constexpr std::string_view kBaselineInvalid = "COVERAGE_BASELINE_INVALID";

// Sets a settings row to a constant unless the UPDATE found it.
Status set_constant(sql::Connection& conn, std::string_view update_sql, std::string_view insert_sql) {
    // SQLite counts a matched row as changed even if the new value equals the old one. A flag that
    // is already 'false' therefore gives 1 and skips the INSERT, which would otherwise break the
    // primary key on settings.key.
    return sql::atomically(conn, [&]() -> Status {
        auto n = sql::execute(conn, update_sql);
        if (!n) return fail(n.error());
        if (*n > 0) return {};
        auto m = sql::execute(conn, insert_sql);
        if (!m) return fail(m.error());
        return {};
    });
}

// Forces the flag to 'false' whatever it was; mark_fresh_pull is the way back to 'true'.
Status mark_not_fresh(sql::Connection& conn) {
    return set_constant(conn, "UPDATE settings SET value='false' WHERE key='coverage_fresh_pull'",
                        "INSERT INTO settings(key,value) VALUES('coverage_fresh_pull','false')");
}

// A value that is not a number counts as 0, so it restarts at "1".
Status bump_epoch(sql::Connection& conn) {
    // The epoch is stored as text and raised in SQL: '7' is cast to 7, becomes 8 and is written as
    // '8'. Casting back to TEXT matters because the epoch checks compare it as a string.
    return set_constant(
        conn, "UPDATE settings SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT) WHERE key='coverage_edit_epoch'",
        "INSERT INTO settings(key,value) VALUES('coverage_edit_epoch','1')");
}

// Any parse error becomes nullopt. The JSON text "null" does parse and gives a Value holding null,
// so callers can tell a queued deletion from a damaged row.
std::optional<json::Value> parse_json(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

}  // namespace

// ---- Settings ----

Result<std::optional<std::string>> Database::get_setting(std::string_view key) {
    // A missing key is a success holding nullopt; a key stored with empty text gives an engaged,
    // empty string.
    return with_connection([&](sql::Connection& conn) -> Result<std::optional<std::string>> {
        auto stmt = conn.prepare("SELECT value FROM settings WHERE key = ?1");
        if (!stmt) return fail(stmt.error());
        if (auto st = stmt->bind_all(key); !st) return fail(st.error());
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return std::optional<std::string>{};
        auto value = stmt->text(0);
        if (!value) return fail(value.error());
        return std::optional<std::string>(std::move(*value));
    });
}

Status Database::set_setting(std::string_view key, std::string_view value) {
    // Leaves the edit epoch and the freshness flag alone; a caller whose change counts as a local
    // edit has to record that itself.
    return with_connection([&](sql::Connection& conn) { return database::upsert_setting(conn, key, value); });
}

Status Database::delete_setting(std::string_view key) {
    return with_connection([&](sql::Connection& conn) -> Status {
        // The number of deleted rows is ignored, so deleting a key that does not exist succeeds.
        auto n = sql::execute(conn, "DELETE FROM settings WHERE key=?1", key);
        if (!n) return fail(n.error());
        return {};
    });
}

Status Database::delete_setting_if(std::string_view key, std::string_view value) {
    return with_connection([&](sql::Connection& conn) -> Status {
        // Compare and delete in one statement: if the value was replaced since the caller read it,
        // the row stays. The result is success in both cases and does not tell them apart.
        auto n = sql::execute(conn, "DELETE FROM settings WHERE key=?1 AND value=?2", key, value);
        if (!n) return fail(n.error());
        return {};
    });
}

Result<std::map<std::string, std::string>> Database::list_user_settings() {
    return with_connection([](sql::Connection& conn) -> Result<std::map<std::string, std::string>> {
        // The keys outside "coverage_*", as two ranges of the key's index: the sync keeps a copy of every pulled
        // record under that prefix, which a scan of the whole table would read and drop.
        auto stmt = conn.prepare(
            "SELECT key, value FROM settings WHERE key < 'coverage_' UNION ALL SELECT key, value FROM settings WHERE "
            "key >= 'coverage`'");
        if (!stmt) return fail(stmt.error());
        auto rows = database::collect_lenient<std::pair<std::string, std::string>>(
            *stmt, [](const sql::Statement& row) -> Result<std::pair<std::string, std::string>> {
                auto k = row.text(0);
                if (!k) return fail(k.error());
                auto v = row.text(1);
                if (!v) return fail(v.error());
                return std::pair{std::move(*k), std::move(*v)};
            });
        // Keys are unique in the table and the ranges do not overlap, so the map drops no entry.
        // The strings are moved out of `rows`, which is not used afterwards.
        return std::map<std::string, std::string>(std::make_move_iterator(rows.begin()),
                                                  std::make_move_iterator(rows.end()));
    });
}

// ---- Local edit marks and the epoch compare-and-set ----

Status Database::note_local_edit() {
    return with_connection([](sql::Connection& conn) -> Status {
        // One transaction covers both marks, so the new epoch and the 'false' flag become visible
        // together. Each helper calls sql::atomically inside it, so that call has to work within
        // an open transaction.
        auto tx = sql::Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        if (auto st = bump_epoch(conn); !st) return st;
        if (auto st = mark_not_fresh(conn); !st) return st;
        return tx->commit();
    });
}

Status Database::mark_fresh_pull(std::string_view epoch) {
    return with_connection([&](sql::Connection& conn) -> Status {
        // Succeeds without changing anything when the epoch has moved. If the caller passes "4"
        // and an edit has made it '5', neither statement matches and the flag stays 'false'. A
        // database without an epoch row counts as '0'.
        return sql::atomically(conn, [&]() -> Status {
            auto n = sql::execute(conn,
                                  "UPDATE settings SET value='true' WHERE key='coverage_fresh_pull' AND "
                                  "COALESCE((SELECT value FROM settings WHERE key='coverage_edit_epoch'),'0')=?1",
                                  epoch);
            if (!n) return fail(n.error());
            if (*n > 0) return {};
            // Zero changed rows means either that the flag has no row yet or that the epoch
            // differs, so the INSERT repeats the epoch test. Without it, a stale pull could create
            // the flag as 'true'.
            auto m = sql::execute(conn,
                                  "INSERT INTO settings(key,value) SELECT 'coverage_fresh_pull','true' WHERE "
                                  "COALESCE((SELECT value FROM settings WHERE key='coverage_edit_epoch'),'0')=?1 "
                                  "AND NOT EXISTS(SELECT 1 FROM settings WHERE key='coverage_fresh_pull')",
                                  epoch);
            if (!m) return fail(m.error());
            return {};
        });
    });
}

Status Database::clear_settings_pending(std::string_view epoch) {
    return with_connection([&](sql::Connection& conn) -> Status {
        // The epoch test and the delete are one statement, so no transaction is needed. With a
        // different epoch the pending mark stays and the call still succeeds.
        auto n = sql::execute(conn,
                              "DELETE FROM settings WHERE key='coverage_settings_pending' AND "
                              "COALESCE((SELECT value FROM settings WHERE key='coverage_edit_epoch'),'0')=?1",
                              epoch);
        if (!n) return fail(n.error());
        return {};
    });
}

Result<bool> Database::coverage_is_clean() {
    // Every condition must hold. COALESCE turns a missing flag row into 0, so a database that was
    // never marked fresh is not clean. Hosts and notes are judged by sync_status, snippets by
    // their queue rows in settings.
    static constexpr std::string_view kSql =
        "SELECT COALESCE((SELECT value='true' FROM settings WHERE key='coverage_fresh_pull'),0)\n"
        "            AND NOT EXISTS(SELECT 1 FROM hosts WHERE sync_status != 0)\n"
        "            AND NOT EXISTS(SELECT 1 FROM command_notes WHERE sync_status != 0)\n"
        "            AND NOT EXISTS(SELECT 1 FROM settings WHERE key GLOB 'coverage_snippet_pending:*')\n"
        "            AND NOT EXISTS(SELECT 1 FROM settings WHERE key GLOB 'coverage_entity_pending:*')\n"
        "            AND NOT EXISTS(SELECT 1 FROM settings WHERE key='coverage_recovery_required' AND "
        "value='true')\n"
        "            AND NOT EXISTS(SELECT 1 FROM settings WHERE key='coverage_settings_pending' AND "
        "value='true')";
    return with_connection([](sql::Connection& conn) -> Result<bool> {
        auto stmt = conn.prepare(kSql);
        if (!stmt) return fail(stmt.error());
        auto row = stmt->step();
        if (!row) return fail(row.error());
        // A SELECT without FROM yields one row, so its absence is reported as an error and not as
        // "not clean".
        if (!*row) return fail(std::string(database::kNoRows));
        auto v = stmt->integer(0);
        if (!v) return fail(v.error());
        return *v != 0;
    });
}

// ---- Queue listings ----

Result<std::vector<std::pair<std::string, std::string>>> Database::list_entity_pending() {
    using Pair = std::pair<std::string, std::string>;
    return with_connection([](sql::Connection& conn) -> Result<std::vector<Pair>> {
        // In GLOB the underscore is an ordinary character and only the star is a wildcard. The
        // keys are returned with their prefix and the values as raw text, unlike the snippet list
        // below.
        auto stmt = conn.prepare("SELECT key,value FROM settings WHERE key GLOB 'coverage_entity_pending:*'");
        if (!stmt) return fail(stmt.error());
        return database::collect_strict<Pair>(*stmt, [](const sql::Statement& row) -> Result<Pair> {
            auto k = row.text(0);
            if (!k) return fail(k.error());
            auto v = row.text(1);
            if (!v) return fail(v.error());
            return Pair{std::move(*k), std::move(*v)};
        });
    });
}

Result<std::vector<std::pair<std::string, std::optional<json::Value>>>> Database::list_snippet_pending() {
    using Pair = std::pair<std::string, std::optional<json::Value>>;
    // Each pair is the snippet id without the prefix and the queued record, or nullopt for a
    // queued deletion.
    return with_connection([](sql::Connection& conn) -> Result<std::vector<Pair>> {
        auto stmt = conn.prepare("SELECT key,value FROM settings WHERE key LIKE 'coverage_snippet_pending:%'");
        if (!stmt) return fail(stmt.error());
        return database::collect_strict<Pair>(*stmt, database::db_map_snippet_pending_row);
    });
}

Result<std::vector<json::Value>> Database::list_last_good() {
    return with_connection([](sql::Connection& conn) -> Result<std::vector<json::Value>> {
        auto stmt = conn.prepare("SELECT key,value FROM settings WHERE key GLOB 'coverage_last_good:*'");
        if (!stmt) return fail(stmt.error());
        return database::collect_strict<json::Value>(*stmt, database::db_map_last_good_row);
    });
}

Result<std::vector<json::Value>> Database::pending_summary() {
    // ?1 and ?2 appear in both halves, so two bound values serve four places. A note has no label
    // of its own and gets one from its ids: host "h1" and command "c2" give "h1 / c2".
    static constexpr std::string_view kSql =
        "SELECT 'host', id, label, sync_status FROM hosts WHERE sync_status IN (?1,?2)\n"
        "            UNION ALL SELECT 'note', id, host_id || ' / ' || command_id, sync_status FROM command_notes "
        "WHERE sync_status IN (?1,?2)";
    return with_connection([](sql::Connection& conn) -> Result<std::vector<json::Value>> {
        auto stmt = conn.prepare(kSql);
        if (!stmt) return fail(stmt.error());
        // Only the states 3 and 4 are listed; the row mapper reports 4 as deleted.
        if (auto st = stmt->bind_all(std::int64_t{3}, std::int64_t{4}); !st) return fail(st.error());
        return database::collect_strict<json::Value>(*stmt, database::db_map_pending_summary_row);
    });
}

// ---- Snippet queue writes ----

Status Database::settle_snippet_pending(std::string_view snippet_id, const std::optional<json::Value>& pushed) {
    const std::string key = fmt::format("{}{}", kSnippetPendingPrefix, snippet_id);
    // An absent `pushed` becomes the text "null", the same text delete_snippet_queued stores, so a
    // pushed deletion can match its queue row.
    const std::string text = json::compact(pushed ? *pushed : json::Value(nullptr));
    return with_connection([&](sql::Connection& conn) -> Status {
        auto tx = sql::Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        // The row goes only if it still holds exactly the pushed text. An edit queued during the
        // push has other text, stays queued, and the raw copy below is left alone. This relies on
        // queue values being written in json::compact form, as restore_snippet does.
        auto n = sql::execute(conn, "DELETE FROM settings WHERE key=?1 AND value=?2", key, text);
        if (!n) return fail(n.error());
        if (*n > 0) {
            // Written in the same transaction as the delete, so the queue entry cannot vanish
            // without the pushed text being kept; for a deletion that text is "null".
            auto st = database::upsert_setting(conn, fmt::format("coverage_raw:snippets:{}", snippet_id), text);
            if (!st) return st;
        }
        return tx->commit();
    });
}

Status Database::restore_snippet(const Snippet& s, const json::Value& pending) {
    const std::string pending_text = json::compact(pending);
    return with_connection([&](sql::Connection& conn) -> Status {
        auto tx = sql::Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        // The edit mark is part of this transaction, so it is committed only together with the
        // snippet and its queue row.
        if (auto st = database::note_local_edit_locked(conn); !st) return st;
        // An existing row keeps its created_at and the columns the record does not carry.
        if (auto st = database::update_or_insert(conn, "snippets", s, {"created_at"}); !st) return st;
        auto key = fmt::format("{}{}", kSnippetPendingPrefix, s.id);
        // There is one queue row per snippet, so this replaces whatever was waiting, including the
        // "null" of an earlier deletion.
        if (auto st = database::upsert_setting(conn, key, pending_text); !st) return st;
        return tx->commit();
    });
}

Status Database::delete_snippet_queued(std::string_view snippet_id) {
    return with_connection([&](sql::Connection& conn) -> Status {
        auto tx = sql::Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        if (auto st = database::note_local_edit_locked(conn); !st) return st;
        // The count is not checked: a snippet that is already gone still gets its deletion queued.
        auto n = sql::execute(conn, "DELETE FROM snippets WHERE id=?1", snippet_id);
        if (!n) return fail(n.error());
        auto key = fmt::format("{}{}", kSnippetPendingPrefix, snippet_id);
        // JSON null as text, which db_map_snippet_pending_row turns into an empty optional.
        if (auto st = database::upsert_setting(conn, key, "null"); !st) return st;
        return tx->commit();
    });
}

// Takes the connection instead of locking one, for use inside a caller's with_connection block. A
// missing receipt is the kNoRows error, not an empty value.
Result<std::string> Database::recovery_receipt(sql::Connection& conn) {
    auto stmt = conn.prepare("SELECT value FROM settings WHERE key='coverage_recovery_receipt'");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(std::string(database::kNoRows));
    return stmt->text(0);
}

namespace database {

// Opens no transaction spanning the two writes; a caller that needs them to stand or fall with its
// own change begins one first, as restore_snippet does.
Status note_local_edit_locked(sql::Connection& conn) {
    if (auto st = mark_not_fresh(conn); !st) return st;
    return bump_epoch(conn);
}

// The counterpart of get_setting for a connection already in use: it sees the caller's uncommitted
// writes, and a missing key is the kNoRows error.
Result<std::string> setting_in_tx(sql::Connection& conn, std::string_view key) {
    auto stmt = conn.prepare("SELECT value FROM settings WHERE key=?1");
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind_all(key); !st) return fail(st.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(std::string(kNoRows));
    return stmt->text(0);
}

Status upsert_setting(sql::Connection& conn, std::string_view key, std::string_view value) {
    // A cache living for this one call; callers that write many settings can pass their own to the
    // overload below and reuse its statements.
    sql::StatementCache once(conn);
    return upsert_setting(once, key, value);
}

Status upsert_setting(sql::StatementCache& cache, std::string_view key, std::string_view value) {
    // Also called from within open transactions, for example by settle_snippet_pending, where the
    // write then belongs to the outer one.
    return sql::atomically(cache.connection(), [&]() -> Status {
        auto n = sql::execute(cache, "UPDATE settings SET value = ?2 WHERE key = ?1", key, value);
        if (!n) return fail(n.error());
        if (*n > 0) return {};
        auto m = sql::execute(cache, "INSERT INTO settings (key, value) VALUES (?1, ?2)", key, value);
        if (!m) return fail(m.error());
        return {};
    });
}

Result<std::pair<std::string, std::optional<json::Value>>> db_map_snippet_pending_row(const sql::Statement& row) {
    auto key = row.text(0);
    if (!key) return fail(key.error());
    auto value = row.text(1);
    if (!value) return fail(value.error());
    // `id` is a view into *key and is copied into a string only at the return, so `key` must live
    // until then. The loop strips a repeated prefix too: "coverage_snippet_pending:s1" gives "s1",
    // and so does the same key with the prefix doubled.
    std::string_view id = *key;
    while (id.starts_with(kSnippetPendingPrefix)) id.remove_prefix(kSnippetPendingPrefix.size());
    auto parsed = parse_json(*value);
    if (!parsed) return fail(std::string(kQueueInvalid));
    // Stays empty for JSON null, which means deletion; text that does not parse has already failed
    // above.
    std::optional<json::Value> queued;
    if (!parsed->is_null()) queued = std::move(*parsed);
    return std::pair{std::string(id), std::move(queued)};
}

Result<json::Value> db_map_last_good_row(const sql::Statement& row) {
    auto key = row.text(0);
    if (!key) return fail(key.error());
    auto value = row.text(1);
    if (!value) return fail(value.error());
    std::string_view rest = *key;
    if (!rest.starts_with(kLastGoodPrefix)) return fail(std::string(kBaselineInvalid));
    rest.remove_prefix(kLastGoodPrefix.size());
    // Only the first colon separates store from id, so an id may contain colons:
    // "coverage_last_good:hosts:a:b" gives store "hosts" and id "a:b". A key without this colon is
    // an error.
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return fail(std::string(kBaselineInvalid));
    auto parsed = parse_json(*value);
    if (!parsed) return fail(std::string(kBaselineInvalid));
    // Remains null when the stored value is not an object or has no "label"; neither case is an
    // error.
    json::Value label = nullptr;
    if (parsed->is_object()) {
        if (auto it = parsed->find("label"); it != parsed->end()) label = *it;
    }
    json::Value out = json::Value::object();
    out["store"] = std::string(rest.substr(0, colon));
    out["id"] = std::string(rest.substr(colon + 1));
    out["label"] = std::move(label);
    return out;
}

// Reads by position, so the order of kind, id, label and sync_status has to match both halves of
// the query in pending_summary.
Result<json::Value> db_map_pending_summary_row(const sql::Statement& row) {
    auto kind = row.text(0);
    if (!kind) return fail(kind.error());
    auto id = row.text(1);
    if (!id) return fail(id.error());
    auto label = row.text(2);
    if (!label) return fail(label.error());
    auto status = row.integer(3);
    if (!status) return fail(status.error());
    json::Value out = json::Value::object();
    out["kind"] = std::move(*kind);
    out["id"] = std::move(*id);
    out["label"] = std::move(*label);
    // True for state 4, false for state 3, the other state the query lets through.
    out["deleted"] = *status == 4;
    return out;
}

}  // namespace database
}  // namespace orv
