// The schema of data.db: created when missing and widened column by column, so that a file of any earlier
// release converges to the current layout. There is no version number.
#include <fmt/format.h>

#include "services/store/database.hpp"

namespace orv {
namespace {

// Creates the tables and the index a data file lacks, then adds the columns an existing table is
// short of. CREATE TABLE IF NOT EXISTS leaves a table that is already there untouched, so a column
// written only into this text reaches new files but not old ones; the list below carries columns
// to both. Database::init_schema runs the text first and the list second, because ALTER TABLE
// needs its table to exist. Each step skips what is already in place, so a run that stopped
// halfway can be repeated.
constexpr std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS groups (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    parent_id TEXT,
    color TEXT,
    icon TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS identities (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    username TEXT NOT NULL,
    password TEXT,
    private_key TEXT,
    passphrase TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS hosts (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    address TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 22,
    group_id TEXT REFERENCES groups(id) ON DELETE SET NULL,
    identity_id TEXT REFERENCES identities(id) ON DELETE SET NULL,
    ssh_username TEXT NOT NULL DEFAULT '',
    ssh_password TEXT,
    ssh_private_key TEXT,
    ssh_passphrase TEXT,
    ssh_keepalive INTEGER,
    tags TEXT,
    notes TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS snippets (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    command TEXT NOT NULL,
    description TEXT,
    group_id TEXT REFERENCES groups(id) ON DELETE SET NULL,
    package_id TEXT REFERENCES snippet_packages(id) ON DELETE SET NULL,
    target_host_ids TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS snippet_packages (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vault_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    salt TEXT NOT NULL,
    verifier TEXT NOT NULL,
    timeout_minutes INTEGER NOT NULL DEFAULT 15,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS closed_tabs (
    id TEXT PRIMARY KEY,
    type TEXT NOT NULL,
    label TEXT NOT NULL,
    cwd TEXT,
    host_id TEXT,
    host_address TEXT,
    host_port INTEGER,
    tab_color TEXT,
    closed_at INTEGER NOT NULL,
    extra TEXT,
    FOREIGN KEY (host_id) REFERENCES hosts(id) ON DELETE SET NULL
);
CREATE TABLE IF NOT EXISTS opencode_workspaces (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    path TEXT NOT NULL UNIQUE,
    settings_json TEXT,
    created_at INTEGER NOT NULL,
    last_used_at INTEGER
);
CREATE TABLE IF NOT EXISTS command_notes (
    id TEXT PRIMARY KEY,
    host_id TEXT NOT NULL,
    command_id TEXT NOT NULL,
    text TEXT NOT NULL DEFAULT '',
    color TEXT,
    sort_key TEXT NOT NULL DEFAULT '',
    updated_at INTEGER NOT NULL DEFAULT 0,
    sync_status INTEGER NOT NULL DEFAULT 0,
    base_updated_at INTEGER NOT NULL DEFAULT 0,
    extra TEXT
);
CREATE INDEX IF NOT EXISTS idx_command_notes_host_cmd ON command_notes(host_id, command_id);
CREATE TABLE IF NOT EXISTS command_note_conflicts (
    id TEXT PRIMARY KEY,
    code TEXT NOT NULL,
    theirs TEXT,
    message TEXT
);
)SQL";

// One pending ALTER TABLE, in pieces. The views point at string literals in the array below, so
// they stay valid for the whole run.
struct AddedColumn {
    std::string_view table;
    std::string_view column;
    // Goes into the SQL right after the column name. SQLite refuses to add a NOT NULL column
    // without a non-null DEFAULT; with one, existing rows read as that default, for example
    // host_type 'ssh'.
    std::string_view declaration;
};

// In this order; a file of an old release gains them in the table's final column order.
constexpr AddedColumn kAddedColumns[] = {
    {"hosts", "startup_snippet_id", "TEXT"},
    {"hosts", "startup_command", "TEXT"},
    {"hosts", "os", "TEXT"},
    {"hosts", "vault_protected", "INTEGER NOT NULL DEFAULT 0"},
    {"hosts", "host_type", "TEXT NOT NULL DEFAULT 'ssh'"},
    {"snippets", "package_id", "TEXT"},
    {"snippets", "target_host_ids", "TEXT"},
    {"hosts", "sync_status", "INTEGER NOT NULL DEFAULT 0"},
    {"identities", "sync_status", "INTEGER NOT NULL DEFAULT 0"},
    {"groups", "sync_status", "INTEGER NOT NULL DEFAULT 0"},
    {"snippets", "sync_status", "INTEGER NOT NULL DEFAULT 0"},
    {"hosts", "extra", "TEXT"},
    {"identities", "extra", "TEXT"},
    {"groups", "extra", "TEXT"},
    {"snippets", "extra", "TEXT"},
    {"vault_config", "vault_id", "TEXT"},
    {"vault_config", "v2_meta", "TEXT"},
};

}  // namespace

Status Database::init_schema() {
    return with_connection([](sql::Connection& conn) -> Status {
        // The text holds many statements for a single exec call. snippets may name
        // snippet_packages before that table is created, since SQLite does not look up a foreign
        // key's parent table at CREATE time.
        if (auto st = conn.exec(kSchema); !st) return fail("Failed to create tables: " + st.error());
        // The snippets columns package_id and target_host_ids are also in the CREATE text: a new
        // file has them already and the call returns early, while an older table gains them here,
        // package_id as plain TEXT without the foreign key.
        for (const auto& c : kAddedColumns) {
            if (auto st = database::add_column_if_missing(conn, c.table, c.column, c.declaration); !st) return st;
        }
        return {};
    });
}

namespace database {

// Reads the table's present columns and alters it only if the name is not among them. The
// comparison is exact, so the spelling and case must match the declared column.
Status add_column_if_missing(sql::Connection& conn, std::string_view table, std::string_view column,
                             std::string_view declaration) {
    // Identifiers cannot be bound as parameters, so the names are pasted into the SQL text and
    // have to be fixed names from the code. Field 1 of each table_info row is the column's name.
    auto stmt = conn.prepare(fmt::format("PRAGMA table_info({})", table));
    if (!stmt) return fail(stmt.error());
    auto names = collect_lenient<std::string>(*stmt, [](const sql::Statement& row) { return row.text(1); });
    for (const auto& name : names)
        if (name == column) return {};
    // SQLite has no ADD COLUMN IF NOT EXISTS, and adding a present column is an error, hence the
    // search first. The new column is appended after the existing ones.
    if (auto st = conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration)); !st)
        return fail(fmt::format("Failed to add column {}.{}: {}", table, column, st.error()));
    return {};
}

}  // namespace database
}  // namespace orv
