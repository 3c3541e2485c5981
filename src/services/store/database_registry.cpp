// Rows of groups, identities and snippets, the recents list, agent workspaces and command notes, and the
// decoders that turn their rows into records.
#include <fmt/format.h>

#include "services/store/database.hpp"
#include "services/store/database_internal.hpp"
#include "services/store/database_rows.hpp"

namespace orv {
namespace {

constexpr std::int64_t kClosedTabsKept = 20;

template <typename... Args>
Status plain_write(Database& db, std::string_view sql_text, const Args&... args) {
    return db.with_connection([&](sql::Connection& conn) -> Status {
        ORV_DB_CHECK(sql::execute(conn, sql_text, args...));
        return {};
    });
}

// A registry list: a bad row is left out and a stepping error ends the list.
template <typename T, typename Decode, typename... Args>
Result<std::vector<T>> lenient_list(Database& db, std::string_view sql_text, Decode decode, const Args&... args) {
    return db.with_connection([&](sql::Connection& conn) -> Result<std::vector<T>> {
        ORV_DB_TRY(stmt, conn.prepare(sql_text));
        ORV_DB_CHECK(stmt.bind_all(args...));
        return database::collect_lenient<T>(stmt, decode);
    });
}

template <typename T, typename Decode, typename... Args>
Result<std::vector<T>> strict_list(Database& db, std::string_view sql_text, Decode decode, const Args&... args) {
    return db.with_connection([&](sql::Connection& conn) -> Result<std::vector<T>> {
        ORV_DB_TRY(stmt, conn.prepare(sql_text));
        ORV_DB_CHECK(stmt.bind_all(args...));
        return database::collect_strict<T>(stmt, decode);
    });
}

// The first row, decoded; none without rows; a row that does not convert is an error.
template <typename T, typename Decode, typename... Args>
Result<std::optional<T>> first_row(Database& db, std::string_view sql_text, Decode decode, const Args&... args) {
    return db.with_connection([&](sql::Connection& conn) -> Result<std::optional<T>> {
        ORV_DB_TRY(stmt, conn.prepare(sql_text));
        ORV_DB_CHECK(stmt.bind_all(args...));
        ORV_DB_TRY(has_row, stmt.step());
        if (!has_row) return std::optional<T>{};
        ORV_DB_TRY(item, decode(stmt));
        return std::optional<T>(std::move(item));
    });
}

// "SELECT <columns> FROM <table>" for a record read with read_row.
template <record_fields::Tabled R>
std::string select_all(std::string_view table) {
    return fmt::format("SELECT {} FROM {}", database::column_list<R>(), table);
}

// Writes a whole row of `record`.
template <record_fields::Tabled R>
Status write_row(sql::Connection& conn, std::string_view verb, std::string_view table, const R& record) {
    ORV_DB_CHECK(database::write_row(conn, database::insert_sql<R>(verb, table), record));
    return {};
}

const std::string& workspace_select() {
    static const std::string text = select_all<OpencodeWorkspace>("opencode_workspaces");
    return text;
}

}  // namespace

// ---- Groups ----

Status Database::insert_group(const Group& g) {
    return database::local_edit_row(*this, database::insert_sql<Group>("INSERT", "groups"), g);
}

Status Database::delete_group(std::string_view id) {
    return database::local_edit_sql(*this, "DELETE FROM groups WHERE id = ?1", id);
}

Result<std::vector<Group>> Database::list_groups() {
    return lenient_list<Group>(*this, select_all<Group>("groups"), database::read_row<Group>);
}

// ---- Identities ----

Status Database::insert_identity(const Identity& i) {
    return database::local_edit_row(*this, database::insert_sql<Identity>("INSERT", "identities"), i);
}

Status Database::update_identity(const Identity& i) {
    // The creation time stays as first stored.
    return database::local_edit_row(*this, database::update_sql<Identity>("identities", {"created_at"}), i);
}

Status Database::delete_identity(std::string_view id) {
    return database::local_edit_sql(*this, "DELETE FROM identities WHERE id = ?1", id);
}

Result<std::vector<Identity>> Database::list_identities() {
    return lenient_list<Identity>(*this, select_all<Identity>("identities"), database::read_row<Identity>);
}

// ---- Snippets ----

Status Database::delete_snippet(std::string_view id) {
    return database::local_edit_sql(*this, "DELETE FROM snippets WHERE id = ?1", id);
}

Result<std::vector<Snippet>> Database::list_snippets() {
    return lenient_list<Snippet>(*this, select_all<Snippet>("snippets"), database::read_row<Snippet>);
}

// ---- Recents ----

Result<std::vector<ClosedTab>> Database::list_closed_tabs() {
    return strict_list<ClosedTab>(*this, select_all<ClosedTab>("closed_tabs") + " ORDER BY closed_at DESC",
                                  database::read_row<ClosedTab>);
}

Status Database::add_closed_tab(const ClosedTab& t) {
    return with_connection([&](sql::Connection& conn) -> Status {
        // Nothing references closed_tabs, so replacing a row whole is safe here.
        ORV_DB_CHECK(write_row(conn, "INSERT OR REPLACE", "closed_tabs", t));
        ORV_DB_CHECK(sql::execute(conn,
                                  "DELETE FROM closed_tabs WHERE id IN (\n"
                                  "                SELECT id FROM closed_tabs ORDER BY closed_at ASC\n"
                                  "                LIMIT MAX(0, (SELECT COUNT(*) FROM closed_tabs) - ?1)\n"
                                  "             )",
                                  kClosedTabsKept));
        return {};
    });
}

Status Database::delete_closed_tab(std::string_view id) {
    return plain_write(*this, "DELETE FROM closed_tabs WHERE id = ?1", id);
}

Status Database::clear_closed_tabs() { return plain_write(*this, "DELETE FROM closed_tabs"); }

// ---- Agent workspaces ----

Status Database::insert_workspace(const OpencodeWorkspace& w) {
    return with_connection(
        [&](sql::Connection& conn) -> Status { return write_row(conn, "INSERT", "opencode_workspaces", w); });
}

Result<std::optional<OpencodeWorkspace>> Database::get_workspace(std::string_view id) {
    return first_row<OpencodeWorkspace>(*this, workspace_select() + " WHERE id = ?1",
                                        database::read_row<OpencodeWorkspace>, id);
}

Result<std::optional<OpencodeWorkspace>> Database::get_workspace_by_path(std::string_view path) {
    return first_row<OpencodeWorkspace>(*this, workspace_select() + " WHERE path = ?1",
                                        database::read_row<OpencodeWorkspace>, path);
}

Result<std::vector<OpencodeWorkspace>> Database::list_workspaces() {
    return strict_list<OpencodeWorkspace>(*this,
                                          workspace_select() + " ORDER BY COALESCE(last_used_at, created_at) DESC",
                                          database::read_row<OpencodeWorkspace>);
}

Status Database::touch_workspace(std::string_view id, std::int64_t used_at) {
    return plain_write(*this, "UPDATE opencode_workspaces SET last_used_at = ?1 WHERE id = ?2", used_at, id);
}

Status Database::rename_workspace(std::string_view id, std::string_view label) {
    return plain_write(*this, "UPDATE opencode_workspaces SET label = ?1 WHERE id = ?2", label, id);
}

Status Database::delete_workspace(std::string_view id) {
    return plain_write(*this, "DELETE FROM opencode_workspaces WHERE id = ?1", id);
}

// ---- Command notes ----

Result<std::vector<CommandNote>> Database::list_command_notes(std::string_view host_id, std::string_view command_id) {
    return lenient_list<CommandNote>(
        *this,
        fmt::format("SELECT {} FROM command_notes WHERE host_id = ?1 AND command_id = ?2 AND sync_status NOT IN "
                    "(2,4) ORDER BY sort_key ASC, id ASC",
                    database::NOTE_COLUMNS),
        database::db_map_note_row, host_id, command_id);
}

Result<std::vector<CommandNote>> Database::all_command_notes() {
    return lenient_list<CommandNote>(*this, fmt::format("SELECT {} FROM command_notes", database::NOTE_COLUMNS),
                                     database::db_map_note_row);
}

Result<std::vector<CommandNote>> Database::pending_command_notes() {
    return lenient_list<CommandNote>(
        *this,
        fmt::format("SELECT {} FROM command_notes WHERE sync_status IN (1, 2) AND id NOT IN (SELECT id FROM "
                    "command_note_conflicts)",
                    database::NOTE_COLUMNS),
        database::db_map_note_row);
}

// ---- Decoders ----

namespace database {

std::optional<json::Value> parse_json_text(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

std::vector<std::string> parse_string_list(const std::optional<std::string>& text) {
    if (!text) return {};
    auto v = parse_json_text(*text);
    if (!v || !v->is_array()) return {};
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

ExtraMap parse_extra_object(const std::optional<std::string>& text) {
    if (!text) return {};
    auto v = parse_json_text(*text);
    if (!v || !v->is_object()) return {};
    ExtraMap out;
    for (auto& [k, item] : v->items()) out.emplace(k, item);
    return out;
}

std::optional<std::string> extra_to_json(const ExtraMap& extra) {
    if (extra.empty()) return std::nullopt;
    json::Value obj = json::Value::object();
    for (const auto& [k, v] : extra) obj[k] = v;
    return json::compact(obj);
}

Result<CommandNote> db_map_note_row(const sql::Statement& row) {
    ORV_DB_TRY(id, row.text(0));
    ORV_DB_TRY(host_id, row.text(1));
    ORV_DB_TRY(command_id, row.text(2));
    ORV_DB_TRY(text, row.text(3));
    ORV_DB_TRY(color, row.opt_text(4));
    ORV_DB_TRY(sort_key, row.text(5));
    ORV_DB_TRY(updated, row.integer(6));
    ORV_DB_TRY(status, row.integer(7));
    ORV_DB_TRY(base, row.integer(8));
    ORV_DB_TRY(extra_text, row.opt_text(9));
    json::Value extra = json::Value::object();
    if (extra_text) {
        if (auto v = parse_json_text(*extra_text); v && v->is_object()) extra = std::move(*v);
    }
    return CommandNote{std::move(id),
                       std::move(host_id),
                       std::move(command_id),
                       std::move(text),
                       std::move(color),
                       std::move(sort_key),
                       updated,
                       status,
                       base,
                       std::move(extra)};
}

}  // namespace database
}  // namespace orv
