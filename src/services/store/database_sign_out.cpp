// The sign-out wipe. A row whose change the sync service has not confirmed is the only copy of that change,
// so it stays in the account's own file (to be pushed at the account's next sign-in); what the service holds
// goes. Unconfirmed: a host or note with a sync state other than 0, a host parked by a coverage conflict,
// and every queued identity, group or snippet change (a settings marker, also for a delete).
#include <optional>

#include "filelog/log.hpp"
#include "services/store/database.hpp"
#include "services/store/database_internal.hpp"

namespace orv {
namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::database";

constexpr std::string_view kWipeAll =
    "DELETE FROM snippets;\n             DELETE FROM snippet_packages;\n             DELETE FROM hosts;\n"
    "             DELETE FROM identities;\n             DELETE FROM groups;\n             DELETE FROM "
    "settings;\n"
    "             DELETE FROM closed_tabs;\n             DELETE FROM command_note_conflicts;\n"
    "             DELETE FROM command_notes;\n             DROP TABLE IF EXISTS "
    "vault_rotation_local_settings;";

// One unconfirmed change per row or queue marker; a marker and the row it queues count once.
constexpr std::string_view kCountUnsynced = R"SQL(SELECT
    (SELECT COUNT(*) FROM hosts WHERE sync_status != 0
        OR EXISTS(SELECT 1 FROM settings WHERE key = 'coverage_parked_host:' || hosts.id))
  + (SELECT COUNT(*) FROM command_notes WHERE sync_status != 0)
  + (SELECT COUNT(*) FROM settings WHERE key GLOB 'coverage_entity_pending:*' OR key GLOB 'coverage_snippet_pending:*')
  + (SELECT COUNT(*) FROM identities WHERE sync_status != 0
        AND NOT EXISTS(SELECT 1 FROM settings WHERE key = 'coverage_entity_pending:identity:' || identities.id))
  + (SELECT COUNT(*) FROM groups WHERE sync_status != 0
        AND NOT EXISTS(SELECT 1 FROM settings WHERE key = 'coverage_entity_pending:group:' || groups.id))
  + (SELECT COUNT(*) FROM snippets WHERE sync_status != 0
        AND NOT EXISTS(SELECT 1 FROM settings WHERE key = 'coverage_snippet_pending:' || snippets.id)))SQL";

// Local changes the settings bookkeeping still owes the service (a setting edit, a settings push, a recovery).
constexpr std::string_view kLocalEditsOwed = R"SQL(SELECT
    EXISTS(SELECT 1 FROM settings WHERE key = 'coverage_fresh_pull' AND value = 'false')
    OR EXISTS(SELECT 1 FROM settings WHERE key IN ('coverage_settings_pending', 'coverage_recovery_required')
              AND value = 'true'))SQL";

// The confirmed rows, children first. A confirmed group, identity or package that a kept row points at stays
// with it, so the kept row comes back whole; settings and recents are the account's local state and stay.
constexpr std::string_view kWipeConfirmed = R"SQL(
DELETE FROM command_notes WHERE sync_status = 0;
DELETE FROM command_note_conflicts WHERE id NOT IN (SELECT id FROM command_notes);
DELETE FROM hosts WHERE sync_status = 0
    AND NOT EXISTS(SELECT 1 FROM settings WHERE key = 'coverage_parked_host:' || hosts.id);
DELETE FROM snippets WHERE sync_status = 0
    AND NOT EXISTS(SELECT 1 FROM settings WHERE key = 'coverage_snippet_pending:' || snippets.id);
DELETE FROM snippet_packages WHERE id NOT IN (SELECT package_id FROM snippets WHERE package_id IS NOT NULL);
DELETE FROM identities WHERE sync_status = 0
    AND NOT EXISTS(SELECT 1 FROM settings WHERE key = 'coverage_entity_pending:identity:' || identities.id)
    AND id NOT IN (SELECT identity_id FROM hosts WHERE identity_id IS NOT NULL);
DELETE FROM groups WHERE id NOT IN (
    WITH RECURSIVE kept(id) AS (
        SELECT id FROM groups WHERE sync_status != 0
            OR EXISTS(SELECT 1 FROM settings WHERE key = 'coverage_entity_pending:group:' || groups.id)
            OR id IN (SELECT group_id FROM hosts) OR id IN (SELECT group_id FROM snippets)
        UNION SELECT g.parent_id FROM groups g JOIN kept ON g.id = kept.id WHERE g.parent_id IS NOT NULL)
    SELECT id FROM kept);
DELETE FROM settings WHERE (key GLOB 'coverage_raw:hosts:*' OR key GLOB 'coverage_last_good:hosts:*')
    AND substr(key, instr(substr(key, 10), ':') + 10) NOT IN (SELECT 'hosts:' || id FROM hosts);
DELETE FROM settings WHERE (key GLOB 'coverage_raw:snippets:*' OR key GLOB 'coverage_last_good:snippets:*')
    AND substr(key, instr(substr(key, 10), ':') + 10) NOT IN (
        SELECT 'snippets:' || id FROM snippets
        UNION SELECT 'snippets:' || substr(key, 26) FROM settings WHERE key GLOB 'coverage_snippet_pending:*');
DROP TABLE IF EXISTS vault_rotation_local_settings;
)SQL";

Result<std::int64_t> single_integer(sql::Connection& conn, std::string_view query) {
    ORV_DB_TRY(stmt, conn.prepare(query));
    ORV_DB_TRY(has_row, stmt.step());
    if (!has_row) return fail(std::string(database::kNoRows));
    return stmt.integer(0);
}

// The count of unconfirmed changes, and whether anything at all of the account's local state is owed.
struct Owed {
    std::int64_t unsynced = 0;
    bool any = false;
};

Result<Owed> owed_changes(sql::Connection& conn) {
    ORV_DB_TRY(unsynced, single_integer(conn, kCountUnsynced));
    ORV_DB_TRY(edits, single_integer(conn, kLocalEditsOwed));
    return Owed{unsynced, unsynced > 0 || edits != 0};
}

}  // namespace

Result<std::int64_t> Database::count_unsynced_records() {
    return with_connection([](sql::Connection& conn) -> Result<std::int64_t> {
        ORV_DB_TRY(owed, owed_changes(conn));
        return owed.unsynced;
    });
}

Status Database::wipe_user_tables() {
    std::optional<Owed> owed_before;
    auto st = with_connection([&](sql::Connection& conn) -> Status {
        return sql::atomically(conn, [&]() -> Status {
            ORV_DB_TRY(owed, owed_changes(conn));
            owed_before = owed;
            return conn.exec(owed.any ? kWipeConfirmed : kWipeAll);
        });
    });
    if (!st) return fail("Failed to clear user data: " + st.error());
    if (!owed_before->any) {
        log::at(log::Level::Info, kTarget, "[DB] All user data cleared (logout cleanup)");
    } else {
        log::at(log::Level::Info, kTarget, "[DB] Synced user data cleared, unsynced records kept count:{}",
                owed_before->unsynced);
    }
    return {};
}

}  // namespace orv
