// Rows of groups, identities and snippets, the recents list, agent workspaces and command notes, and the
// decoders that turn their rows into records.
#include <fmt/format.h>

#include "services/store/database.hpp"
#include "services/store/database_internal.hpp"

namespace orv {
namespace {

constexpr std::int64_t kClosedTabsKept = 20;

// A user's edit of a registry record: the local-edit mark first, then the statement, under one lock hold
// but not in one transaction, so a failing statement leaves the mark applied.
template <typename... Args>
Status local_edit(Database& db, std::string_view sql_text, const Args&... args) {
    return db.with_connection([&](sql::Connection& conn) -> Status {
        ORV_DB_CHECK(database::note_local_edit_locked(conn));
        ORV_DB_CHECK(sql::execute(conn, sql_text, args...));
        return {};
    });
}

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

std::optional<json::Value> parse_any(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

constexpr std::string_view kWorkspaceColumns =
    "SELECT id, label, path, settings_json, created_at, last_used_at\n                 FROM opencode_workspaces";

}  // namespace

// ---- Groups ----

Status Database::insert_group(const Group& g) {
    return local_edit(*this,
                      "INSERT INTO groups (id, label, parent_id, color, icon, created_at, updated_at)\n"
                      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                      g.id, g.label, g.parent_id, g.color, g.icon, g.created_at, g.updated_at);
}

Status Database::delete_group(std::string_view id) {
    return local_edit(*this, "DELETE FROM groups WHERE id = ?1", id);
}

Result<std::vector<Group>> Database::list_groups() {
    return lenient_list<Group>(*this, "SELECT id, label, parent_id, color, icon, created_at, updated_at FROM groups",
                               database::db_map_group_row);
}

// ---- Identities ----

Status Database::insert_identity(const Identity& i) {
    return local_edit(*this,
                      "INSERT INTO identities (id, label, username, password, private_key, passphrase, created_at, "
                      "updated_at)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                      i.id, i.label, i.username, i.password, i.private_key, i.passphrase, i.created_at,
                      i.updated_at);
}

Status Database::update_identity(const Identity& i) {
    return local_edit(*this,
                      "UPDATE identities SET\n                label = ?1, username = ?2, password = ?3, "
                      "private_key = ?4,\n                passphrase = ?5, updated_at = ?6\n             WHERE id = ?7",
                      i.label, i.username, i.password, i.private_key, i.passphrase, i.updated_at, i.id);
}

Status Database::delete_identity(std::string_view id) {
    return local_edit(*this, "DELETE FROM identities WHERE id = ?1", id);
}

Result<std::vector<Identity>> Database::list_identities() {
    return lenient_list<Identity>(
        *this,
        "SELECT id, label, username, password, private_key, passphrase, created_at, updated_at\n"
        "             FROM identities",
        database::db_map_identity_row);
}

// ---- Snippets ----

Status Database::delete_snippet(std::string_view id) {
    return local_edit(*this, "DELETE FROM snippets WHERE id = ?1", id);
}

Result<std::vector<Snippet>> Database::list_snippets() {
    return lenient_list<Snippet>(
        *this,
        "SELECT id, label, command, description, group_id, package_id, target_host_ids, created_at, updated_at\n"
        "             FROM snippets",
        database::db_map_snippet_row);
}

// ---- Recents ----

Result<std::vector<ClosedTab>> Database::list_closed_tabs() {
    return strict_list<ClosedTab>(*this,
                                  "SELECT id, type, label, cwd, host_id, host_address, host_port,\n"
                                  "                    tab_color, closed_at, extra\n"
                                  "             FROM closed_tabs ORDER BY closed_at DESC",
                                  database::db_map_closed_tab_row);
}

Status Database::add_closed_tab(const ClosedTab& t) {
    std::optional<std::string> extra;
    if (t.extra) extra = json::compact(*t.extra);
    return with_connection([&](sql::Connection& conn) -> Status {
        // Nothing references closed_tabs, so replacing a row whole is safe here.
        ORV_DB_CHECK(sql::execute(conn,
                                  "INSERT OR REPLACE INTO closed_tabs\n"
                                  "             (id, type, label, cwd, host_id, host_address, host_port, tab_color, "
                                  "closed_at, extra)\n"
                                  "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                                  t.id, t.type, t.label, t.cwd, t.host_id, t.host_address, t.host_port, t.tab_color,
                                  t.closed_at, extra));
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
    return plain_write(*this,
                       "INSERT INTO opencode_workspaces\n"
                       "             (id, label, path, settings_json, created_at, last_used_at)\n"
                       "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       w.id, w.label, w.path, w.settings_json, w.created_at, w.last_used_at);
}

Result<std::optional<OpencodeWorkspace>> Database::get_workspace(std::string_view id) {
    return first_row<OpencodeWorkspace>(*this, fmt::format("{} WHERE id = ?1", kWorkspaceColumns),
                                        database::db_map_workspace_row, id);
}

Result<std::optional<OpencodeWorkspace>> Database::get_workspace_by_path(std::string_view path) {
    return first_row<OpencodeWorkspace>(*this, fmt::format("{} WHERE path = ?1", kWorkspaceColumns),
                                        database::db_map_workspace_row, path);
}

Result<std::vector<OpencodeWorkspace>> Database::list_workspaces() {
    return strict_list<OpencodeWorkspace>(
        *this, fmt::format("{}\n                 ORDER BY COALESCE(last_used_at, created_at) DESC", kWorkspaceColumns),
        database::db_map_workspace_row);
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

std::vector<std::string> parse_string_list(const std::optional<std::string>& text) {
    if (!text) return {};
    auto v = parse_any(*text);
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
    auto v = parse_any(*text);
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

Result<Group> db_map_group_row(const sql::Statement& row) {
    ORV_DB_TRY(id, row.text(0));
    ORV_DB_TRY(label, row.text(1));
    ORV_DB_TRY(parent, row.opt_text(2));
    ORV_DB_TRY(color, row.opt_text(3));
    ORV_DB_TRY(icon, row.opt_text(4));
    ORV_DB_TRY(created, row.integer(5));
    ORV_DB_TRY(updated, row.integer(6));
    return Group{std::move(id), std::move(label), std::move(parent), std::move(color), std::move(icon), created,
                 updated};
}

Result<Identity> db_map_identity_row(const sql::Statement& row) {
    ORV_DB_TRY(id, row.text(0));
    ORV_DB_TRY(label, row.text(1));
    ORV_DB_TRY(username, row.text(2));
    ORV_DB_TRY(password, row.opt_text(3));
    ORV_DB_TRY(private_key, row.opt_text(4));
    ORV_DB_TRY(passphrase, row.opt_text(5));
    ORV_DB_TRY(created, row.integer(6));
    ORV_DB_TRY(updated, row.integer(7));
    return Identity{std::move(id),          std::move(label),      std::move(username), std::move(password),
                    std::move(private_key), std::move(passphrase), created,             updated};
}

Result<Snippet> db_map_snippet_row(const sql::Statement& row) {
    ORV_DB_TRY(id, row.text(0));
    ORV_DB_TRY(label, row.text(1));
    ORV_DB_TRY(command, row.text(2));
    ORV_DB_TRY(description, row.opt_text(3));
    ORV_DB_TRY(group_id, row.opt_text(4));
    ORV_DB_TRY(package_id, row.opt_text(5));
    ORV_DB_TRY(targets, row.opt_text(6));
    ORV_DB_TRY(created, row.integer(7));
    ORV_DB_TRY(updated, row.integer(8));
    return Snippet{std::move(id),         std::move(label),      std::move(command),
                   std::move(description), std::move(group_id), std::move(package_id),
                   parse_string_list(targets), created,          updated};
}

Result<ClosedTab> db_map_closed_tab_row(const sql::Statement& row) {
    ORV_DB_TRY(id, row.text(0));
    ORV_DB_TRY(type, row.text(1));
    ORV_DB_TRY(label, row.text(2));
    ORV_DB_TRY(cwd, row.opt_text(3));
    ORV_DB_TRY(host_id, row.opt_text(4));
    ORV_DB_TRY(host_address, row.opt_text(5));
    ORV_DB_TRY(host_port, row.opt_int32(6));
    ORV_DB_TRY(tab_color, row.opt_text(7));
    ORV_DB_TRY(closed_at, row.integer(8));
    ORV_DB_TRY(extra_text, row.opt_text(9));
    std::optional<json::Value> extra;
    if (extra_text) extra = parse_any(*extra_text);
    return ClosedTab{std::move(id),        std::move(type),      std::move(label), std::move(cwd),
                     std::move(host_id),   std::move(host_address), host_port,     std::move(tab_color),
                     closed_at,            std::move(extra)};
}

Result<OpencodeWorkspace> db_map_workspace_row(const sql::Statement& row) {
    ORV_DB_TRY(id, row.text(0));
    ORV_DB_TRY(label, row.text(1));
    ORV_DB_TRY(path, row.text(2));
    ORV_DB_TRY(settings, row.opt_text(3));
    ORV_DB_TRY(created, row.integer(4));
    ORV_DB_TRY(last_used, row.opt_integer(5));
    return OpencodeWorkspace{std::move(id), std::move(label), std::move(path), std::move(settings), created,
                             last_used};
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
        if (auto v = parse_any(*extra_text); v && v->is_object()) extra = std::move(*v);
    }
    return CommandNote{std::move(id),       std::move(host_id), std::move(command_id), std::move(text),
                       std::move(color),    std::move(sort_key), updated,              status,
                       base,                std::move(extra)};
}

}  // namespace database
}  // namespace orv
