// The database handle and its schema: new files, files of older releases, encrypted files and their key,
// switching files, relocking, the connection lock.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "db_fixture.hpp"
#include "services/store/database_tasks.hpp"
#include "support/log_capture.hpp"

namespace orv::testing {
namespace {

namespace fs = std::filesystem;

// Gives the permission bits without the file type. A failed stat gives 0, so a missing file shows
// up as a mismatch against 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Compared as a whole, so order counts. It holds for new files and for upgraded ones: the columns
// after updated_at are those the older release lacks, and ALTER TABLE appends in the order they
// are added.
const std::vector<std::string> kHostColumns = {"id",
                                               "label",
                                               "address",
                                               "port",
                                               "group_id",
                                               "identity_id",
                                               "ssh_username",
                                               "ssh_password",
                                               "ssh_private_key",
                                               "ssh_passphrase",
                                               "ssh_keepalive",
                                               "tags",
                                               "notes",
                                               "created_at",
                                               "updated_at",
                                               "startup_snippet_id",
                                               "startup_command",
                                               "os",
                                               "vault_protected",
                                               "host_type",
                                               "sync_status",
                                               "extra"};

// The tables as an older release created them, with a row in each.
const char* kOldRelease = R"SQL(
CREATE TABLE groups (id TEXT PRIMARY KEY, label TEXT NOT NULL, parent_id TEXT, color TEXT, icon TEXT,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE identities (id TEXT PRIMARY KEY, label TEXT NOT NULL, username TEXT NOT NULL, password TEXT,
    private_key TEXT, passphrase TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE hosts (id TEXT PRIMARY KEY, label TEXT NOT NULL, address TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 22, group_id TEXT REFERENCES groups(id) ON DELETE SET NULL,
    identity_id TEXT REFERENCES identities(id) ON DELETE SET NULL, ssh_username TEXT NOT NULL DEFAULT '',
    ssh_password TEXT, ssh_private_key TEXT, ssh_passphrase TEXT, ssh_keepalive INTEGER, tags TEXT, notes TEXT,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE snippets (id TEXT PRIMARY KEY, label TEXT NOT NULL, command TEXT NOT NULL, description TEXT,
    group_id TEXT REFERENCES groups(id) ON DELETE SET NULL, created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE vault_config (id INTEGER PRIMARY KEY CHECK (id = 1), salt TEXT NOT NULL, verifier TEXT NOT NULL,
    timeout_minutes INTEGER NOT NULL DEFAULT 15, created_at INTEGER NOT NULL);
INSERT INTO groups VALUES ('g1', 'Prod', NULL, '#f00', NULL, 1, 2);
INSERT INTO identities VALUES ('i1', 'Ops', 'root', 'pw', NULL, NULL, 3, 4);
INSERT INTO hosts (id, label, address, port, group_id, identity_id, ssh_username, tags, created_at, updated_at)
    VALUES ('h1', 'Web', '10.0.0.1', 2222, 'g1', 'i1', 'deploy', '["a","b"]', 5, 6);
INSERT INTO snippets VALUES ('s1', 'Disk', 'df -h', NULL, 'g1', 7, 8);
INSERT INTO settings VALUES ('close_to_tray', 'true');
INSERT INTO vault_config (id, salt, verifier, created_at) VALUES (1, 'salt', 'vault:AES256:xyz', 9);
)SQL";

// Adds nothing to DbTest; it gives these tests their own suite name. A test starts with a freshly
// created, open database in its own temp folder.
class HandleTest : public DbTest {};

TEST_F(HandleTest, NewFileGetsEveryTableIndexAndColumnAndIsPrivate) {
    // The inner query sorts the names so that the joined text can be compared exactly. A table too
    // many fails this as surely as a missing one.
    auto tables = query_one(db(),
                            "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                            "WHERE type='table' ORDER BY name)");
    EXPECT_EQ(tables,
              "closed_tabs,command_note_conflicts,command_notes,groups,hosts,identities,opencode_workspaces,"
              "settings,snippet_packages,snippets,vault_config");
    EXPECT_EQ(query_one(db(), "SELECT tbl_name FROM sqlite_master WHERE name='idx_command_notes_host_cmd'"),
              "command_notes");
    EXPECT_EQ(column_names(db(), "hosts"), kHostColumns);
    EXPECT_EQ(column_names(db(), "snippets"),
              (std::vector<std::string>{"id", "label", "command", "description", "group_id", "package_id",
                                        "target_host_ids", "created_at", "updated_at", "sync_status", "extra"}));
    for (auto table : {"groups", "identities"}) {
        auto cols = column_names(db(), table);
        // Guards the subtraction below: column_names gives an empty list for an unknown table, and
        // size() - 2 would then wrap to a huge index.
        ASSERT_GE(cols.size(), 2u);
        EXPECT_EQ(cols[cols.size() - 2], "sync_status") << table;
        EXPECT_EQ(cols.back(), "extra") << table;
    }
    EXPECT_EQ(column_names(db(), "vault_config"), (std::vector<std::string>{"id", "salt", "verifier", "timeout_minutes",
                                                                            "created_at", "vault_id", "v2_meta"}));
    // WAL mode is stored in the file, but foreign_keys belongs to the connection. Both are
    // therefore read through the handle's own connection.
    EXPECT_EQ(query_one(db(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_one(db(), "PRAGMA foreign_keys"), "1");

    // The write comes before the mode checks so that the -wal file exists; without it mode_of
    // would give 0.
    ASSERT_TRUE(db().set_setting("k", "v"));
    EXPECT_EQ(mode_of(path_), 0600u);
    EXPECT_EQ(mode_of(path_ + "-wal"), 0600u);
}

TEST_F(HandleTest, OpeningAgainRunsNoAlterTable) {
    // SQLite raises schema_version whenever the schema changes, so an equal number afterwards
    // shows that no CREATE or ALTER took effect.
    auto version = query_one(db(), "PRAGMA schema_version");
    // Drops the fixture's reference, the last one, so that the file is closed and then really
    // opened anew.
    db_.reset();
    auto again = init_open(path_);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(query_one(**again, "PRAGMA schema_version"), version);
    // init_schema has already run during init_open; running it again on the same handle must
    // change nothing either.
    ASSERT_TRUE((*again)->init_schema());
    EXPECT_EQ(query_one(**again, "PRAGMA schema_version"), version);
}

TEST(HandleOldRelease, FileOfAnOlderReleaseConvergesAndReadsWithDefaults) {
    TempDir dir;
    auto path = dir / "data.db";
    ASSERT_EQ(sqlcipher_cli(path, kOldRelease), 0);

    auto opened = init_open(path.string());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    Database& db = **opened;
    EXPECT_EQ(column_names(db, "hosts"), kHostColumns);
    // Unlike hosts, snippets ends up in a different order from that of a new file: package_id and
    // target_host_ids stand after updated_at here, but before created_at in a new file. A column's
    // position in snippets therefore depends on the file's age, and code that reads it has to name
    // its columns.
    EXPECT_EQ(column_names(db, "snippets"),
              (std::vector<std::string>{"id", "label", "command", "description", "group_id", "created_at", "updated_at",
                                        "package_id", "target_host_ids", "sync_status", "extra"}));

    auto hosts = db.get_all_hosts();
    ASSERT_TRUE(hosts.has_value());
    ASSERT_EQ(hosts->size(), 1u);
    const Host& h = hosts->front();
    // The row was inserted before these columns existed, so the values come from the defaults
    // applied on upgrade or on reading.
    EXPECT_EQ(h.host_type, "ssh");
    EXPECT_FALSE(h.vault_protected);
    EXPECT_EQ(h.sync_status, 0);
    // One stored port feeds both fields. 2222 differs from the column default of 22, so a value
    // lost on the way would show.
    EXPECT_EQ(h.port, 2222);
    EXPECT_EQ(h.ssh_config.port, 2222);
    // Stored as the JSON text ["a","b"] and split into a list on reading.
    EXPECT_EQ(h.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(h.extra.empty());
    EXPECT_FALSE(h.startup_command.has_value());
    EXPECT_FALSE(h.os.has_value());

    auto snippets = db.list_snippets();
    ASSERT_TRUE(snippets.has_value());
    ASSERT_EQ(snippets->size(), 1u);
    EXPECT_TRUE(snippets->front().target_hosts.empty());
    EXPECT_FALSE(snippets->front().package_id.has_value());
    // Read with raw SQL to show that the column itself holds 0; a NULL would come back as
    // "<null>".
    EXPECT_EQ(query_one(db, "SELECT sync_status FROM snippets"), "0");

    EXPECT_EQ(db.list_groups()->size(), 1u);
    EXPECT_EQ(db.list_identities()->front().password, "pw");
    // quote() turns a NULL into the word NULL. Without it, one NULL operand of || would make the
    // whole result NULL and hide the verifier.
    EXPECT_EQ(query_one(db, "SELECT verifier || '|' || quote(vault_id) || '|' || quote(v2_meta) FROM vault_config"),
              "vault:AES256:xyz|NULL|NULL");
    EXPECT_EQ(db.get_setting("close_to_tray")->value_or(""), "true");
    // Tables the older release did not have exist now.
    EXPECT_TRUE(db.list_closed_tabs().has_value());
    EXPECT_TRUE(db.list_workspaces().has_value());
}

TEST(HandleOldRelease, AColumnDifferingOnlyInLetterCaseIsNotTakenAsPresent) {
    TempDir dir;
    auto path = dir / "data.db";
    // SQLite compares column names without regard to case, while the schema code looks for the
    // exact name. It finds no "os", tries to add it, and SQLite rejects it as a duplicate of "OS".
    ASSERT_EQ(sqlcipher_cli(path, std::string(kOldRelease) + "ALTER TABLE hosts ADD COLUMN OS TEXT;\n"), 0);
    LogCapture logs;
    auto opened = init_open(path.string());
    ASSERT_TRUE(opened.has_value());
    // A schema step that fails does not fail init_open: the handle is returned and the reason is
    // logged. The same wording is used for an encrypted file, so this line in a log does not prove
    // encryption.
    EXPECT_TRUE(
        logs.contains("INFO [DB] init_open deferred (DB may be SQLCipher-encrypted): Failed to add column "
                      "hosts.os: duplicate column name: os"));
    // Called directly, init_schema returns the error that init_open merely logged.
    auto st = (*opened)->init_schema();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "Failed to add column hosts.os: duplicate column name: os");
    // The columns before it were added, the ones after it were not attempted.
    auto cols = column_names(**opened, "hosts");
    // 15 columns of the older release, then OS, startup_snippet_id and startup_command: 18. OS
    // sits at index 15 because the tool added it before the upgrade ran.
    ASSERT_EQ(cols.size(), 18u);
    EXPECT_EQ(cols[15], "OS");
    EXPECT_EQ(cols.back(), "startup_command");
    // The schema code has run twice by now. The second run saw the column of the first and got as
    // far as os again.
    EXPECT_EQ(std::count(cols.begin(), cols.end(), "startup_command"), 1);
    EXPECT_EQ(std::count(cols.begin(), cols.end(), "vault_protected"), 0);
}

TEST(HandleOpen, AMissingFolderFailsTheOpen) {
    TempDir dir;
    // The missing parent folder is not created. Unlike a file that cannot be read, one that cannot
    // be opened at all makes init_open itself fail.
    auto r = init_open((dir / "missing" / "data.db").string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to open database: unable to open database file");
}

// Provides an encrypted file and its key but no open handle, so a test decides when to open the
// file and what lies beside it first.
class EncryptedTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (dir_ / "data.db").string();
        ASSERT_EQ(sqlcipher_cli(path_, key_pragma(key_) + "CREATE TABLE legacy(a);\nINSERT INTO legacy VALUES(1);\n"),
                  0);
    }
    TempDir dir_;
    std::string path_;
    DbKey key_ = test_key(0x5a);
};

TEST_F(EncryptedTest, StartUpDefersAndTheRightKeyOpensTheFile) {
    LogCapture logs;
    auto opened = init_open(path_);
    ASSERT_TRUE(opened.has_value());
    Database& db = **opened;
    EXPECT_TRUE(logs.contains("INFO [DB] init_open deferred (DB may be SQLCipher-encrypted): "));
    EXPECT_TRUE(logs.contains("file is not a database"));
    // Opening succeeded although nothing can be read: without its key, SQLCipher's file looks like
    // random bytes to SQLite, which reports that it is not a database.
    EXPECT_FALSE(db.is_readable());
    auto hosts = db.get_all_hosts();
    ASSERT_FALSE(hosts.has_value());
    EXPECT_EQ(hosts.error(), "file is not a database");

    // A wrong key must leave the handle fit for another attempt, which the right key then makes on
    // the same object.
    auto wrong = apply_db_key(db, test_key(0x01));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind, KeyApplyError::Kind::WrongKey);
    EXPECT_EQ(wrong.error().message, "DB unlock failed (wrong key?): file is not a database");
    EXPECT_FALSE(db.is_readable());

    auto right = apply_db_key(db, key_);
    ASSERT_TRUE(right.has_value()) << right.error().message;
    EXPECT_TRUE(logs.contains("INFO [DB] SQLCipher key applied path:" + path_));
    // There is no plain backup beside this file, so no removal may be reported.
    EXPECT_FALSE(logs.contains("Removed plaintext"));
    ASSERT_TRUE(db.set_setting("theme", "dark"));
    EXPECT_EQ(query_one(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_one(db, "PRAGMA foreign_keys"), "1");

    // The schema went into the encrypted file: the tool reads it with the key and not without.
    std::string out;
    ASSERT_EQ(sqlcipher_cli(path_, key_pragma(key_) + "SELECT count(*) FROM hosts;\n", &out), 0);
    EXPECT_EQ(out, "0\n");
    EXPECT_NE(sqlcipher_cli(path_, "SELECT count(*) FROM hosts;\n", &out), 0);

    // Relock drops the key; the same key works again.
    ASSERT_TRUE(db.relock());
    auto locked = db.get_setting("theme");
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error(), "file is not a database");
    ASSERT_TRUE(apply_db_key(db, key_).has_value());
    EXPECT_EQ(db.get_setting("theme")->value_or(""), "dark");
}

TEST_F(EncryptedTest, KeyApplyRemovesOnlyThePlainBackup) {
    // Two files with nearly the same name: the backup itself must go, and the one with -wal added
    // must stay. This pins the removal to one exact path instead of a prefix.
    write_file(path_ + ".preencrypted.bak", "plain copy");
    write_file(path_ + ".preencrypted.bak-wal", "wal");
    auto opened = init_open(path_);
    ASSERT_TRUE(opened.has_value());
    LogCapture logs;
    ASSERT_TRUE(apply_db_key(**opened, key_).has_value());
    EXPECT_FALSE(fs::exists(path_ + ".preencrypted.bak"));
    EXPECT_TRUE(fs::exists(path_ + ".preencrypted.bak-wal"));
    EXPECT_TRUE(logs.contains("INFO [DB] Removed plaintext pre-encryption backup path:" + path_ + ".preencrypted.bak"));
}

TEST_F(EncryptedTest, RelockKeepsTheKeyedConnectionWhenTheFileCannotBeReopened) {
    TempDir other;
    auto sub = other / "acct";
    fs::create_directories(sub);
    auto moved = (sub / "data.db").string();
    // Works on a copy in a folder of its own, so that the folder can be deleted while the
    // fixture's file stays.
    fs::copy_file(path_, moved);
    auto opened = init_open(moved);
    ASSERT_TRUE(opened.has_value());
    Database& db = **opened;
    ASSERT_TRUE(apply_db_key(db, key_).has_value());
    // On POSIX systems a deleted file lives on for whoever has it open. The keyed connection can
    // therefore still read and write, while opening the path again fails.
    fs::remove_all(sub);
    auto st = db.relock();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "Failed to reopen DB for relock: unable to open database file");
    // relock gives up the old connection only once the new one is open, so after a failure the
    // handle is still keyed and readable. Callers cannot take a failed relock for a lock;
    // close_and_relock, tested next, behaves the other way round.
    EXPECT_TRUE(db.set_setting("still", "keyed"));
    EXPECT_EQ(db.get_setting("still")->value_or(""), "keyed");
}

// The lock's reopen: the keyed connection goes whatever happens; until the file is opened again every
// statement fails, and nothing lands in memory only.
TEST_F(EncryptedTest, CloseAndRelockLeavesNothingReadableWhenTheFileCannotBeReopened) {
    TempDir other;
    auto sub = other / "acct";
    fs::create_directories(sub);
    fs::copy_file(path_, sub / "data.db");
    auto opened = init_open((sub / "data.db").string());
    ASSERT_TRUE(opened.has_value());
    Database& db = **opened;
    ASSERT_TRUE(apply_db_key(db, key_).has_value());
    ASSERT_TRUE(db.set_setting("theme", "dark"));
    auto away = other / "away";
    // Renamed rather than deleted, so that the same file can come back later. The path no longer
    // opens, but a connection kept by mistake would still work and be caught by the checks below.
    fs::rename(sub, away);
    auto st = db.close_and_relock();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "Failed to reopen DB for relock: unable to open database file");
    EXPECT_FALSE(db.is_readable());
    EXPECT_FALSE(db.get_setting("theme").has_value());
    EXPECT_FALSE(db.set_setting("lost", "in memory"));
    EXPECT_FALSE(db.get_all_hosts().has_value());

    // Back in place: a lock that succeeds, then the key opens the file again.
    fs::rename(away, sub);
    // The same call succeeds once the path exists again, so the earlier failure has not left the
    // handle unusable. Data written before the lock is still there after the key is applied.
    ASSERT_TRUE(db.close_and_relock().has_value());
    EXPECT_EQ(db.get_setting("theme").error(), "file is not a database");
    ASSERT_TRUE(apply_db_key(db, key_).has_value());
    EXPECT_EQ(db.get_setting("theme")->value_or(""), "dark");
    // get_setting has two layers: the outer result says whether the query ran, the inner optional
    // whether the key exists. Here the query runs and finds no row.
    EXPECT_FALSE(db.get_setting("lost")->has_value());
}

TEST(HandleKey, KeyOnAPlainFileIsAWrongKeyAndLeavesThePlainConnection) {
    TempDir dir;
    auto opened = init_open((dir / "data.db").string());
    ASSERT_TRUE(opened.has_value());
    Database& db = **opened;
    ASSERT_TRUE(db.set_setting("a", "1"));
    // Read with a key, a plain file makes no sense as a database, so the outcome is the same kind
    // as for a wrong key. The setting read afterwards shows that the unkeyed connection is kept.
    auto r = apply_db_key(db, test_key(0x33));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, KeyApplyError::Kind::WrongKey);
    EXPECT_EQ(db.get_setting("a")->value_or(""), "1");
}

TEST(HandleSwitch, SwitchingFiles) {
    TempDir dir;
    auto first = (dir / "data.db").string();
    auto opened = init_open(first);
    ASSERT_TRUE(opened.has_value());
    Database& db = **opened;
    ASSERT_TRUE(db.set_setting("where", "root"));

    // The folder users/nobody does not exist, so the open fails. Path and connection must both
    // stay on the first file, which means that neither may change before the new file is open.
    auto bad = switch_db(db, (dir / "users" / "nobody" / "data.db").string());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Failed to open per-user database: unable to open database file");
    EXPECT_EQ(db.path(), first);
    EXPECT_EQ(db.get_setting("where")->value_or(""), "root");

    // A plain per-account file: created private, with the schema.
    fs::create_directories(dir / "users" / "acct");
    auto plain = (dir / "users" / "acct" / "data.db").string();
    LogCapture logs;
    ASSERT_TRUE(switch_db(db, plain).has_value());
    EXPECT_TRUE(logs.contains("INFO [DB] Switched to per-user database path:" + plain));
    EXPECT_EQ(db.path(), plain);
    EXPECT_EQ(mode_of(plain), 0600u);
    // The setting from the first file is absent: the new file starts empty and is not a copy.
    EXPECT_FALSE(db.get_setting("where")->has_value());
    EXPECT_TRUE(db.get_all_hosts().has_value());

    // An encrypted per-account file: switched, deferred, waiting for its key.
    fs::create_directories(dir / "users" / "enc");
    auto enc = (dir / "users" / "enc" / "data.db").string();
    // The tool makes the file with key 7, and the same key has to be applied below.
    ASSERT_EQ(sqlcipher_cli(enc, key_pragma(test_key(7)) + "CREATE TABLE t(a);\n"), 0);
    ASSERT_TRUE(switch_db(db, enc).has_value());
    EXPECT_TRUE(logs.contains("INFO [DB] switch_db: init_open deferred (DB may be SQLCipher-encrypted): "));
    // The switch counts as done even though the schema could not be set up. From here on the
    // handle refers to the encrypted file, and reads fail instead of answering from the previous
    // account's data.
    EXPECT_EQ(db.path(), enc);
    EXPECT_EQ(db.get_all_hosts().error(), "file is not a database");
    ASSERT_TRUE(apply_db_key(db, test_key(7)).has_value());
    EXPECT_TRUE(db.get_all_hosts().has_value());
}

TEST_F(HandleTest, AnOperationThatFailsAbnormallyPoisonsTheLock) {
    // with_connection catches the exception and returns its text as an error. The handle's lock is
    // then marked as poisoned, and the operations below are refused because of it.
    auto boom = db().with_connection([](sql::Connection&) -> Status { throw std::runtime_error("boom"); });
    ASSERT_FALSE(boom.has_value());
    EXPECT_EQ(boom.error(), "boom");

    Identity id{"i1", "Ops", "root", std::nullopt, std::nullopt, std::nullopt, 1, 1};
    EXPECT_EQ(db().insert_identity(id).error(), "Database lock poisoned");
    EXPECT_EQ(db().delete_setting("x").error(), "Database lock poisoned");
    EXPECT_EQ(db().get_all_hosts().error(), "Database lock poisoned");
    // This operation reports the same condition with a small d, so code that matches the text has
    // to allow for both spellings.
    EXPECT_EQ(db().list_mesh_hosts("me").error(), "database lock poisoned");
    EXPECT_FALSE(db().get_host_label("h").has_value());
    // get_host_extra shows no error here: with the lock poisoned it gives an empty result, just as
    // if there were nothing stored.
    EXPECT_TRUE(db().get_host_extra("h").empty());

    // Nothing ran: neither the identity nor its local-edit mark reached the file.
    auto other = init_open(path_);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(query_one(**other, "SELECT count(*) FROM identities"), "0");
    // A local edit is counted in the settings table, so an empty table shows that insert_identity
    // was refused before it marked the edit. It also shows that a new file starts without
    // settings.
    EXPECT_EQ(query_one(**other, "SELECT count(*) FROM settings"), "0");
}

TEST_F(HandleTest, ConcurrentOperationsAreSerialisedByTheLock) {
    constexpr int kThreads = 4, kEach = 10;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. Failures are
        // counted in an atomic and checked after the join, as a failed ASSERT inside the lambda
        // would leave that thread's function and not the test.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                if (!db().note_local_edit()) ++failures;
                if (!db().set_setting("t" + std::to_string(t), std::to_string(i))) ++failures;
                if (!db().list_user_settings()) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads with 10 edits apiece give 40. If two edits read the same old count before writing,
    // one would be lost and the total would fall short.
    EXPECT_EQ(epoch(), std::to_string(kThreads * kEach));
}

TEST_F(HandleTest, BlockingUnitsRunOffTheRuntimeAndGiveTheOperationsResult) {
    ASSERT_TRUE(db().set_setting("close_to_tray", "true"));
    ASSERT_TRUE(db().set_setting("coverage_edit_epoch", "3"));
    ASSERT_TRUE(db().insert_workspace({"w1", "Repo", "/src/repo", std::nullopt, 10, std::nullopt}));

    // The callback reports whether it runs on a runtime worker thread. False means that slow
    // database work does not hold up the coroutines there.
    auto where = rt::block_on(database::run_blocking(db_, [](Database&) { return rt::Runtime::global().on_worker(); }));
    EXPECT_FALSE(where);
    auto settings = rt::block_on(database::user_settings_unit(db_));
    ASSERT_TRUE(settings.has_value()) << settings.error();
    // Two settings were stored but one comes back: the edit counter is internal and is left out of
    // the user's settings.
    EXPECT_EQ(*settings, (std::map<std::string, std::string>{{"close_to_tray", "true"}}));
    // Compares with a successful result holding false, so an error would not pass for it.
    EXPECT_EQ(rt::block_on(database::coverage_clean_unit(db_)), Result<bool>(false));
    EXPECT_EQ(rt::block_on(database::workspace_list_unit(db_))->size(), 1u);
    // The text argument is the edit count that the caller last saw. The stored count is 3, so "2"
    // is refused as outdated and "3" goes through.
    EXPECT_EQ(rt::block_on(database::coverage_recovery_unit(db_, {}, "2")).error(), "COVERAGE_EDITS_CHANGED");
    EXPECT_TRUE(rt::block_on(database::coverage_recovery_unit(db_, {}, "3")).has_value());
    EXPECT_TRUE(rt::block_on(database::mesh_host_keys_unit(db_, "me"))->devices.empty());

    // An unknown id is a normal outcome carried in the value, not an error of the unit, so callers
    // have to look at both.
    EXPECT_EQ(*rt::block_on(database::workspace_rename_unit(db_, "nope", "X")), database::WorkspaceRename::NotFound);
    EXPECT_EQ(*rt::block_on(database::workspace_rename_unit(db_, "w1", "Renamed")), database::WorkspaceRename::Renamed);
    EXPECT_EQ((*db().get_workspace("w1"))->label, "Renamed");
    // The unit dropped its reference.
    EXPECT_EQ(db_.use_count(), 1);
}

}  // namespace
}  // namespace orv::testing
