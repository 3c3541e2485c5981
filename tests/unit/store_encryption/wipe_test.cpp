// Re-keying, recreating the file, the sign-out wipe and the read-only switch.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/store/database.hpp"
#include "services/vault_crypto/vault_meta.hpp"
#include "support/log_capture.hpp"
#include "unit/store/db_fixture.hpp"

namespace orv::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWipedTables[] = {"snippets",     "snippet_packages", "hosts",       "identities",
                                        "groups",       "settings",         "closed_tabs", "command_note_conflicts",
                                        "command_notes"};

class WipeTest : public DbTest {
protected:
    void fill() {
        exec_sql(db(), R"(
            INSERT INTO groups (id, label, created_at, updated_at) VALUES ('g', 'G', 1, 1);
            INSERT INTO identities (id, label, username, created_at, updated_at) VALUES ('i', 'I', 'u', 1, 1);
            INSERT INTO snippet_packages (id, label, created_at, updated_at) VALUES ('p', 'P', 1, 1);
            INSERT INTO snippets (id, label, command, created_at, updated_at) VALUES ('s', 'S', 'ls', 1, 1);
            INSERT INTO hosts (id, label, address, port, created_at, updated_at) VALUES ('h', 'H', 'a', 22, 1, 1);
            INSERT INTO settings (key, value) VALUES ('theme', 'dark');
            INSERT INTO closed_tabs (id, type, label, closed_at) VALUES ('t', 'local', 'T', 1);
            INSERT INTO command_notes (id, host_id, command_id) VALUES ('n', 'h', 'c');
            INSERT INTO command_note_conflicts (id, code) VALUES ('n', 'cas_conflict');
            INSERT INTO opencode_workspaces (id, label, path, created_at) VALUES ('w', 'W', '/w', 1);
            CREATE TABLE vault_rotation_local_settings (k TEXT);
        )");
        vault::VaultConfig c;
        c.verifier = "ver";
        c.created_at = 5;
        c.vault_id = "vid";
        ASSERT_TRUE(db().save_vault_config(c).has_value());
    }
    void expect_wiped() {
        for (const char* t : kWipedTables)
            EXPECT_EQ(query_one(db(), std::string("SELECT COUNT(*) FROM ") + t), "0") << t;
        EXPECT_EQ(query_one(db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'vault_rotation_local_settings'"),
                  "0");
    }
};

TEST_F(WipeTest, WipeKeepsVaultConfigAndWorkspaces) {
    fill();
    LogCapture logs;
    ASSERT_TRUE(db().wipe_user_tables().has_value());
    expect_wiped();
    EXPECT_EQ(query_one(db(), "SELECT COUNT(*) FROM opencode_workspaces"), "1");
    EXPECT_EQ(query_one(db(), "SELECT verifier FROM vault_config"), "ver");
    EXPECT_TRUE(logs.contains("[DB] All user data cleared (logout cleanup)"));
}

TEST_F(WipeTest, WipeFailureIsReported) {
    exec_sql(db(), "DROP TABLE closed_tabs");
    auto st = db().wipe_user_tables();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().starts_with("Failed to clear user data: ")) << st.error();
}

TEST_F(WipeTest, ClearOnReadableFileWipes) {
    fill();
    ASSERT_TRUE(db().clear_user_data().has_value());
    expect_wiped();
    EXPECT_EQ(query_one(db(), "SELECT COUNT(*) FROM opencode_workspaces"), "1");
}

TEST_F(WipeTest, ClearOnLockedFileKeepsItWholeForItsAccount) {
    fill();
    auto key = test_key(7);
    ASSERT_TRUE(migrate_to_sqlcipher(db(), key).has_value());
    ASSERT_TRUE(db().relock().has_value());
    write_file(path_ + ".vault-transition", "{}");
    LogCapture logs;
    ASSERT_TRUE(db().clear_user_data().has_value());
    EXPECT_TRUE(logs.contains("[DB] Locked user data kept (logout cleanup) path:" + path_));
    EXPECT_FALSE(db().is_readable()) << "still the sealed file";
    EXPECT_TRUE(fs::exists(path_ + ".vault-transition"));
    ASSERT_TRUE(db().apply_db_key(key).has_value());
    EXPECT_EQ(query_one(db(), "SELECT COUNT(*) FROM hosts"), "1");
    EXPECT_EQ(query_one(db(), "SELECT value FROM settings WHERE key='theme'"), "dark");
    EXPECT_EQ(query_one(db(), "SELECT verifier FROM vault_config"), "ver");
}

// The ids left in a table, sorted and joined with commas.
std::string ids_in(Database& db, const std::string& table, const std::string& column = "id") {
    return query_one(db, "SELECT COALESCE(group_concat(" + column + "), '') FROM (SELECT " + column + " FROM " + table +
                             " ORDER BY " + column + ")");
}

TEST_F(WipeTest, WipeKeepsEveryUnconfirmedChangeAndWhatItPointsAt) {
    fill();
    exec_sql(db(), R"(
        INSERT INTO groups (id, label, parent_id, created_at, updated_at) VALUES ('g-parent', 'P', NULL, 1, 1);
        INSERT INTO groups (id, label, parent_id, created_at, updated_at) VALUES ('g1', 'G1', 'g-parent', 1, 1);
        INSERT INTO groups (id, label, created_at, updated_at) VALUES ('g-used', 'U', 1, 1);
        INSERT INTO identities (id, label, username, private_key, created_at, updated_at)
            VALUES ('i1', 'I1', 'u', '-----BEGIN OPENSSH PRIVATE KEY-----', 1, 1);
        INSERT INTO identities (id, label, username, created_at, updated_at) VALUES ('i-used', 'IU', 'u', 1, 1);
        INSERT INTO snippet_packages (id, label, created_at, updated_at) VALUES ('p1', 'P1', 1, 1);
        INSERT INTO snippets (id, label, command, package_id, created_at, updated_at) VALUES ('s1', 'S1', 'ls', 'p1', 1, 1);
        INSERT INTO hosts (id, label, address, port, group_id, identity_id, created_at, updated_at, sync_status)
            VALUES ('h1', 'H1', 'a', 22, 'g-used', 'i-used', 1, 1, 1);
        INSERT INTO hosts (id, label, address, port, created_at, updated_at, sync_status) VALUES ('h2', 'H2', 'a', 22, 1, 1, 2);
        INSERT INTO hosts (id, label, address, port, created_at, updated_at, sync_status) VALUES ('h3', 'H3', 'a', 22, 1, 1, 3);
        INSERT INTO hosts (id, label, address, port, created_at, updated_at) VALUES ('h4', 'H4', 'a', 22, 1, 1);
        INSERT INTO command_notes (id, host_id, command_id, sync_status) VALUES ('n1', 'h1', 'c', 1);
        INSERT INTO command_note_conflicts (id, code) VALUES ('n1', 'cas_conflict');
        INSERT INTO settings (key, value) VALUES
            ('coverage_entity_pending:identity:i1', '{}'), ('coverage_entity_pending:group:g1', '{}'),
            ('coverage_entity_pending:identity:i-gone', '{}'), ('coverage_snippet_pending:s1', '{}'),
            ('coverage_snippet_pending:s-gone', 'null'), ('coverage_parked_host:h4', '{}'),
            ('coverage_raw:hosts:h', '{}'), ('coverage_raw:hosts:h1', '{}'), ('coverage_last_good:hosts:h', '{}'),
            ('coverage_raw:snippets:s', '{}'), ('coverage_raw:snippets:s-gone', '{}'), ('coverage_edit_epoch', '9');
    )");
    // Four hosts, one note, five queued identity, group and snippet changes (two of them deletes).
    EXPECT_EQ(db().count_unsynced_records().value_or(-1), 10);
    LogCapture logs;
    ASSERT_TRUE(db().wipe_user_tables().has_value());
    EXPECT_TRUE(logs.contains("[DB] Synced user data cleared, unsynced records kept count:10"));
    EXPECT_FALSE(logs.contains("[DB] All user data cleared"));

    struct Left {
        const char* table;
        const char* ids;
    } expected[] = {
        {"hosts", "h1,h2,h3,h4"},         {"identities", "i-used,i1"},
        {"groups", "g-parent,g-used,g1"}, {"snippets", "s1"},
        {"snippet_packages", "p1"},       {"command_notes", "n1"},
        {"command_note_conflicts", "n1"}, {"closed_tabs", "t"},
        {"opencode_workspaces", "w"},
    };
    for (const auto& e : expected) EXPECT_EQ(ids_in(db(), e.table), e.ids) << e.table;
    EXPECT_EQ(ids_in(db(), "settings", "key"),
              "coverage_edit_epoch,coverage_entity_pending:group:g1,coverage_entity_pending:identity:i-gone,"
              "coverage_entity_pending:identity:i1,coverage_parked_host:h4,coverage_raw:hosts:h1,"
              "coverage_raw:snippets:s-gone,coverage_snippet_pending:s-gone,coverage_snippet_pending:s1,theme");
    EXPECT_EQ(query_one(db(), "SELECT private_key FROM identities WHERE id='i1'"),
              "-----BEGIN OPENSSH PRIVATE KEY-----");
    EXPECT_EQ(query_one(db(), "SELECT group_id || ',' || identity_id FROM hosts WHERE id='h1'"), "g-used,i-used");
    EXPECT_EQ(query_one(db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'vault_rotation_local_settings'"), "0");
    EXPECT_EQ(db().count_unsynced_records().value_or(-1), 10) << "the kept changes are still owed";
}

TEST_F(WipeTest, AnOwedSettingsEditKeepsSettingsAndRecentsButNotTheSyncedRecords) {
    for (const char* owed : {"INSERT INTO settings (key, value) VALUES ('coverage_fresh_pull', 'false')",
                             "INSERT INTO settings (key, value) VALUES ('coverage_settings_pending', 'true')"}) {
        SCOPED_TRACE(owed);
        fill();
        exec_sql(db(), owed);
        EXPECT_EQ(db().count_unsynced_records().value_or(-1), 0);
        ASSERT_TRUE(db().wipe_user_tables().has_value());
        for (const char* t : {"hosts", "identities", "groups", "snippets", "snippet_packages", "command_notes"})
            EXPECT_EQ(ids_in(db(), t), "") << t;
        EXPECT_EQ(query_one(db(), "SELECT value FROM settings WHERE key='theme'"), "dark");
        EXPECT_EQ(ids_in(db(), "closed_tabs"), "t");
        exec_sql(db(), "DELETE FROM settings; DELETE FROM closed_tabs; DELETE FROM opencode_workspaces;");
    }
}

TEST_F(WipeTest, RecreateLogsEachRemovedFile) {
    {
        LogCapture logs;
        ASSERT_TRUE(recreate_fresh(db()).has_value());
        int removed = 0;
        for (const auto& l : logs.lines()) removed += l.find("[DB] recreate_fresh removed path:") != std::string::npos;
        EXPECT_GE(removed, 1);  // the file itself, and its companions while open
        EXPECT_TRUE(logs.contains("[DB] recreate_fresh ok path:"));
    }
    write_file(path_ + ".encrypted.tmp", "x");
    write_file(path_ + ".preencrypted.bak", "x");
    ASSERT_TRUE(recreate_fresh(db()).has_value());
    EXPECT_FALSE(fs::exists(path_ + ".encrypted.tmp"));
    EXPECT_FALSE(fs::exists(path_ + ".preencrypted.bak"));
    EXPECT_TRUE(db().set_setting("x", "y").has_value());
}

TEST_F(WipeTest, RecreateStopsAtAFileItCannotRemove) {
    fs::create_directory(path_ + ".preencrypted.bak");
    write_file(fs::path(path_ + ".preencrypted.bak") / "x", "x");
    auto st = recreate_fresh(db());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().starts_with("Failed to remove " + path_ + ".preencrypted.bak: ")) << st.error();
}

// A file the new key does not open is kept under another name, with everything needed to open it again.
TEST_F(WipeTest, SetAsideKeepsTheOldFileAndItsCompanionsForTheOldKey) {
    exec_sql(db(), "INSERT INTO settings (key, value) VALUES ('keep', 'me')");
    auto old_key = test_key(1);
    ASSERT_TRUE(migrate_to_sqlcipher(db(), old_key).has_value());
    write_file(path_ + ".vault-meta", "old meta");
    write_file(path_ + ".encrypted.tmp", "half a conversion");
    LogCapture logs;
    auto aside = set_aside_and_recreate(db());
    ASSERT_TRUE(aside.has_value()) << aside.error();
    EXPECT_TRUE(aside->starts_with(path_ + ".mismatch-")) << *aside;
    EXPECT_TRUE(aside->ends_with(".bak")) << *aside;

    EXPECT_TRUE(fs::exists(*aside));
    EXPECT_EQ(read_file(*aside + ".vault-meta"), "old meta");
    EXPECT_FALSE(fs::exists(path_ + ".vault-meta"));
    EXPECT_FALSE(fs::exists(path_ + ".encrypted.tmp")) << "a half-made copy is no data";
    EXPECT_TRUE(logs.contains("[DB] mismatched database file kept aside from:" + path_ + " to:" + *aside));

    // The new file is empty and plain; the old one still opens with the old key.
    EXPECT_TRUE(db().set_setting("x", "y").has_value());
    EXPECT_EQ(db().get_setting("keep").value(), std::nullopt);
    std::string out;
    sqlcipher_cli(*aside, key_pragma(old_key) + "SELECT value FROM settings WHERE key='keep';\n", &out);
    EXPECT_NE(out.find("me"), std::string::npos) << out;
}

TEST_F(WipeTest, RekeyMovesTheFileToTheNewKey) {
    exec_sql(db(), "INSERT INTO settings (key, value) VALUES ('keep', 'me')");
    auto old_key = test_key(1), new_key = test_key(2);
    ASSERT_TRUE(migrate_to_sqlcipher(db(), old_key).has_value());
    ASSERT_TRUE(rekey_database(db(), new_key).has_value());
    db_.reset();
    std::string out;
    sqlcipher_cli(path_, key_pragma(old_key) + "SELECT value FROM settings WHERE key='keep';\n", &out);
    EXPECT_NE(out.find("not a database"), std::string::npos) << out;
    EXPECT_EQ(sqlcipher_cli(path_, key_pragma(new_key) + "SELECT value FROM settings WHERE key='keep';\n", &out), 0);
    EXPECT_NE(out.find("me"), std::string::npos) << out;
}

TEST_F(WipeTest, QueryOnlyRefusesWritesUntilSwitchedOff) {
    ASSERT_TRUE(db().set_query_only(true).has_value());
    auto st = db().set_setting("a", "b");
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().find("readonly"), std::string::npos) << st.error();
    ASSERT_TRUE(db().set_query_only(false).has_value());
    EXPECT_TRUE(db().set_setting("a", "b").has_value());
}

}  // namespace
}  // namespace orv::testing
