// Command-note writes of the sync engine: the offline queue, compare-and-set settlement of pushes and the
// parked conflicts the server refused.
#include <fmt/format.h>

#include "services/store/database.hpp"
#include "services/store/database_conflicts.hpp"
#include "services/store/database_internal.hpp"

namespace orv {
namespace {

template <typename... Args>
Result<std::int64_t> run(sql::Connection& conn, std::string_view sql_text, const Args&... args) {
    return sql::execute(conn, sql_text, args...);
}

}  // namespace

namespace database {
std::optional<std::string> note_extra_text(const json::Value& extra) {
    if (!extra.is_object() || extra.empty()) return std::nullopt;
    try {
        return json::compact(extra);
    } catch (...) {
        return std::nullopt;  // e.g. text that is not UTF-8
    }
}
}  // namespace database

Result<std::optional<CommandNote>> Database::get_command_note(std::string_view id) {
    auto sql_text = fmt::format("SELECT {} FROM command_notes WHERE id = ?1", database::NOTE_COLUMNS);
    return with_connection([&](sql::Connection& conn) -> Result<std::optional<CommandNote>> {
        ORV_DB_TRY(stmt, conn.prepare(sql_text));
        ORV_DB_CHECK(stmt.bind_all(id));
        ORV_DB_TRY(has_row, stmt.step());
        if (!has_row) return std::optional<CommandNote>{};
        ORV_DB_TRY(note, database::db_map_note_row(stmt));
        return std::optional<CommandNote>(std::move(note));
    });
}

Status Database::upsert_command_note(const CommandNote& n) {
    const auto extra = database::note_extra_text(n.extra);
    return with_connection([&](sql::Connection& conn) -> Status {
        // No ON CONFLICT ... DO UPDATE in this SQLite: update, then insert when no row changed.
        return sql::atomically(conn, [&]() -> Status {
            ORV_DB_TRY(changed, run(conn,
                                    "UPDATE command_notes SET host_id = ?2, command_id = ?3, text = ?4, color = ?5, "
                                    "sort_key = ?6, updated_at = ?7, sync_status = ?8, base_updated_at = ?9, "
                                    "extra = ?10 WHERE id = ?1",
                                    n.id, n.host_id, n.command_id, n.text, n.color, n.sort_key, n.updated_at,
                                    n.sync_status, n.base_updated_at, extra));
            if (changed > 0) return {};
            ORV_DB_CHECK(run(conn,
                             "INSERT INTO command_notes (id, host_id, command_id, text, color, sort_key, updated_at, "
                             "sync_status, base_updated_at, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                             n.id, n.host_id, n.command_id, n.text, n.color, n.sort_key, n.updated_at, n.sync_status,
                             n.base_updated_at, extra));
            return {};
        });
    });
}

Status Database::delete_command_note(std::string_view id) {
    return with_connection([&](sql::Connection& conn) -> Status {
        ORV_DB_CHECK(run(conn, "DELETE FROM command_notes WHERE id = ?1", id));
        ORV_DB_CHECK(run(conn, "DELETE FROM command_note_conflicts WHERE id = ?1", id));
        return {};
    });
}

Status Database::settle_deleted_note(std::string_view id) {
    return with_connection([&](sql::Connection& conn) -> Status {
        ORV_DB_TRY(removed, run(conn, "DELETE FROM command_notes WHERE id = ?1 AND sync_status = 2", id));
        if (removed > 0) ORV_DB_CHECK(run(conn, "DELETE FROM command_note_conflicts WHERE id = ?1", id));
        return {};
    });
}

Status Database::ack_pushed_note(const CommandNote& p, std::int64_t server_token) {
    const auto extra = database::note_extra_text(p.extra);
    return with_connection([&](sql::Connection& conn) -> Status {
        ORV_DB_TRY(changed, run(conn,
                                "UPDATE command_notes SET updated_at = ?2, sync_status = 0, base_updated_at = 0 "
                                "WHERE id = ?1 AND sync_status = 1 AND text = ?3 AND color IS ?4 AND sort_key = ?5 "
                                "AND base_updated_at = ?6 AND extra IS ?7",
                                p.id, server_token, p.text, p.color, p.sort_key, p.base_updated_at, extra));
        if (changed > 0) return {};
        ORV_DB_CHECK(run(conn,
                         "UPDATE command_notes SET base_updated_at = ?2, updated_at = ?2 WHERE id = ?1 AND "
                         "sync_status = 1",
                         p.id, server_token));
        return {};
    });
}

Status Database::adopt_server_note(const CommandNote& p, const CommandNote& v) {
    const auto extra = database::note_extra_text(v.extra);
    return with_connection([&](sql::Connection& conn) -> Status {
        ORV_DB_TRY(changed,
                   run(conn,
                       "UPDATE command_notes SET host_id = ?2, command_id = ?3, text = ?4, color = ?5, sort_key = ?6, "
                       "updated_at = ?7, sync_status = 0, base_updated_at = 0, extra = ?8 WHERE id = ?1 AND "
                       "sync_status = 1 AND text = ?9 AND color IS ?10 AND sort_key = ?11 AND base_updated_at = ?12",
                       p.id, v.host_id, v.command_id, v.text, v.color, v.sort_key, v.updated_at, extra, p.text, p.color,
                       p.sort_key, p.base_updated_at));
        if (changed > 0) return {};
        ORV_DB_CHECK(run(conn,
                         "UPDATE command_notes SET base_updated_at = ?2, updated_at = ?2 WHERE id = ?1 AND "
                         "sync_status = 1",
                         p.id, v.updated_at));
        return {};
    });
}

Status Database::park_note_conflict(std::string_view id, std::string_view code,
                                    const std::optional<std::string>& theirs,
                                    const std::optional<std::string>& message) {
    return with_connection([&](sql::Connection& conn) -> Status {
        return sql::atomically(conn, [&]() -> Status {
            ORV_DB_TRY(changed, run(conn,
                                    "UPDATE command_note_conflicts SET code = ?2, theirs = ?3, message = ?4 "
                                    "WHERE id = ?1",
                                    id, code, theirs, message));
            if (changed > 0) return {};
            ORV_DB_CHECK(run(conn,
                             "INSERT INTO command_note_conflicts (id, code, theirs, message) VALUES (?1, ?2, ?3, ?4)",
                             id, code, theirs, message));
            return {};
        });
    });
}

Status Database::drop_note_conflict(std::string_view id) {
    return with_connection([&](sql::Connection& conn) -> Status {
        ORV_DB_CHECK(run(conn, "DELETE FROM command_note_conflicts WHERE id = ?1", id));
        return {};
    });
}

Result<std::optional<NoteConflict>> Database::note_conflicts(std::string_view id) {
    ORV_DB_TRY(all, list_note_conflicts());
    for (auto& c : all) {
        if (c.note.id == id) return std::optional<NoteConflict>(std::move(c));
    }
    return std::optional<NoteConflict>{};
}

}  // namespace orv
