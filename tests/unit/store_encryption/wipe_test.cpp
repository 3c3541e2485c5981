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

TEST_F(WipeTest, ClearOnLockedFileRecreatesWithTheVaultRow) {
    fill();
    auto key = test_key(7);
    ASSERT_TRUE(migrate_to_sqlcipher(db(), key).has_value());
    ASSERT_TRUE(db().relock().has_value());
    write_file(path_ + ".vault-transition", "{}");
    ASSERT_TRUE(db().clear_user_data().has_value());
    EXPECT_TRUE(db().is_readable());
    auto config = db().load_vault_config();
    ASSERT_TRUE(config.has_value() && config->has_value());
    EXPECT_EQ((*config)->verifier, "ver");
    EXPECT_EQ((*config)->vault_id, "vid");
    EXPECT_FALSE(fs::exists(path_ + ".vault-transition"));
    EXPECT_EQ(query_one(db(), "SELECT COUNT(*) FROM hosts"), "0");
    EXPECT_EQ(query_one(db(), "SELECT COUNT(*) FROM opencode_workspaces"), "0");  // a new file
    // Plaintext again: the CLI reads it without a key.
    std::string out;
    EXPECT_EQ(sqlcipher_cli(path_, "SELECT verifier FROM vault_config;\n", &out), 0);
    EXPECT_NE(out.find("ver"), std::string::npos) << out;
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
