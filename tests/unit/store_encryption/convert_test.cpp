// Converting a plaintext database file to an encrypted one, and every way the conversion can fail.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/store/database.hpp"
#include "support/log_capture.hpp"
#include "unit/store/db_fixture.hpp"

namespace orv::testing {
namespace {

namespace fs = std::filesystem;

// Runs migrate_to_sqlcipher against real files in a temporary folder and judges it by the rows
// still readable, the side files left on disk and the exact error text. open_at() has to come
// first, because it sets the path and connection that db(), rows() and exists() work on and stores
// the fifty rows the counts refer to. Failures are provoked either through the ConversionFaults
// predicate, which is asked about a step by name, or by placing an obstacle on disk. Most tests
// then go on using the same connection, or reopen the file, to show which state the database was
// left in.
class ConvertTest : public ::testing::Test {
protected:
    // Can be called again within one test: path_ and db_ then move on to the new file. A failed
    // ASSERT here leaves this helper only, not the calling test.
    void open_at(const std::string& name) {
        path_ = (dir_ / name).string();
        auto db = init_open(path_);
        ASSERT_TRUE(db.has_value()) << db.error();
        db_ = *db;
        // Rows committed in WAL mode, some of them still only in the log.
        for (int i = 0; i < 50; ++i)
            exec_sql(*db_, "INSERT INTO settings (key, value) VALUES ('k" + std::to_string(i) + "', 'v')");
    }
    Database& db() { return *db_; }
    // Counts by key prefix, so a row named 'after' is left out while 'k-after' raises the result
    // from 50 to 51.
    std::string rows() { return query_one(*db_, "SELECT COUNT(*) FROM settings WHERE key LIKE 'k%'"); }
    bool exists(const std::string& suffix) { return fs::exists(path_ + suffix); }

    TempDir dir_;
    std::string path_;
    std::shared_ptr<Database> db_;
    DbKey key_ = test_key(0xab);
};

TEST(HexKey, LowercaseTwoDigitsPerByte) {
    DbKey k{};
    // Bytes run 1, 9, 17, 25 and so on, which is 01 09 11 19 in hex. The last three, for i = 29 to
    // 31, are 233, 241 and 249, hence e9f1f9 from character 58. The small first values show that
    // the leading zero is kept.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 8 + 1);
    auto hex = database::hex_key(k);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 8), "01091119");
    EXPECT_EQ(hex.substr(58), "e9f1f9");
}

TEST_F(ConvertTest, ConvertsInPlaceWithEveryRowAndNoLeftovers) {
    // The apostrophe would end an SQL string literal early if the path were put into a statement
    // without escaping.
    open_at("it's data.db");
    LogCapture logs;
    auto st = migrate_to_sqlcipher(db(), key_);
    ASSERT_TRUE(st.has_value()) << st.error();
    EXPECT_EQ(rows(), "50");
    EXPECT_FALSE(exists(".preencrypted.bak"));
    EXPECT_FALSE(exists(".encrypted.tmp"));
    EXPECT_TRUE(logs.contains("[DB] DB migrated to SQLCipher path:"));

    // Writes go to the encrypted file and survive a reopen under the key.
    exec_sql(db(), "INSERT INTO settings (key, value) VALUES ('after', 'x')");
    // Releases the fixture's handle so that the checks below read the file through separate
    // programs.
    db_.reset();
    // The command-line helper quotes with single quotes: reach the file through a plain name.
    const std::string quoted_path = path_;
    path_ = (dir_ / "plain-name.db").string();
    fs::create_symlink(quoted_path, path_);
    std::string out;
    EXPECT_EQ(
        sqlcipher_cli(path_, key_pragma(key_) + "PRAGMA integrity_check;\nSELECT COUNT(*) FROM settings;\n", &out), 0);
    EXPECT_NE(out.find("ok"), std::string::npos) << out;
    // The fifty rows from open_at() plus 'after'.
    EXPECT_NE(out.find("51"), std::string::npos) << out;
    // No key first, then a wrong key: both have to be rejected in the same way as a file that is
    // no database.
    sqlcipher_cli(path_, "SELECT COUNT(*) FROM settings;\n", &out);
    EXPECT_NE(out.find("not a database"), std::string::npos) << out;
    sqlcipher_cli(path_, key_pragma(test_key(0x01)) + "SELECT COUNT(*) FROM settings;\n", &out);
    EXPECT_NE(out.find("not a database"), std::string::npos) << out;
    // Plain sqlite3 prints its error on stderr, and popen captures stdout alone, so the two are
    // merged.
    std::string cmd = "sqlite3 \"" + path_ + "\" 'SELECT COUNT(*) FROM settings;' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256] = {};
    // Reading one byte less than the zeroed buffer keeps a terminator at its end.
    std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    EXPECT_NE(std::string(buf).find("not a database"), std::string::npos) << buf;
    // The plaintext log never stays beside the encrypted file.
    EXPECT_FALSE(fs::exists(quoted_path + "-wal") && fs::file_size(quoted_path + "-wal") > 0);
}

TEST_F(ConvertTest, StaleCopyAndBackupAreReplaced) {
    open_at("data.db");
    // Neither text is a database, so a conversion that reused the old copy could not end with
    // fifty rows.
    write_file(path_ + ".encrypted.tmp", "stale copy");
    write_file(path_ + ".preencrypted.bak", "stale backup");
    ASSERT_TRUE(migrate_to_sqlcipher(db(), key_).has_value());
    EXPECT_EQ(rows(), "50");
    EXPECT_FALSE(exists(".preencrypted.bak"));
    EXPECT_FALSE(exists(".encrypted.tmp"));
}

TEST_F(ConvertTest, AlreadyEncryptedFileIsRefusedUntouched) {
    open_at("data.db");
    ASSERT_TRUE(migrate_to_sqlcipher(db(), key_).has_value());
    ASSERT_TRUE(db().relock().has_value());  // locked: no key on the connection
    // Taken after relock(), so the comparison below covers the refused conversion alone.
    auto before = read_file(path_);
    auto st = migrate_to_sqlcipher(db(), key_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "Cannot migrate: DB unreadable (already encrypted?): file is not a database");
    EXPECT_EQ(read_file(path_), before);
    EXPECT_FALSE(exists(".encrypted.tmp"));
}

TEST_F(ConvertTest, EachFailingStepLeavesAWorkingDatabaseWithEveryRow) {
    struct Case {
        const char* step;
        const char* error_prefix;
    } cases[] = {
        {"checkpoint", "WAL checkpoint failed: "},
        {"export", "sqlcipher_export failed: "},
        {"placeholder", "placeholder open failed: "},
        {"backup_move", "Backup move failed: "},
        {"install_move", "Failed to install encrypted DB (recovered to plaintext): "},
    };
    int n = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.step);
        // Each case gets its own file, data1.db to data5.db, so what one failure leaves behind
        // cannot affect the next.
        open_at("data" + std::to_string(++n) + ".db");
        ConversionFaults faults;
        std::string step = tc.step;
        if (step == "export") {
            // A non-empty folder where the encrypted copy goes: it cannot be removed or attached.
            fs::create_directory(path_ + ".encrypted.tmp");
            write_file(fs::path(path_ + ".encrypted.tmp") / "x", "x");
        } else {
            // The step name is captured as a std::string, so the comparison is by content.
            faults.fail_at = [step](std::string_view s) { return s == step; };
        }
        auto st = migrate_to_sqlcipher(db(), key_, faults);
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(st.error().starts_with(tc.error_prefix)) << st.error();
        EXPECT_EQ(rows(), "50");
        // The connection still reaches the file: a write made now survives a reopen.
        exec_sql(db(), "INSERT INTO settings (key, value) VALUES ('k-after', 'v')");
        db_.reset();
        // Reopened without a key: the rows can be read only if the file on disk is still
        // plaintext.
        auto again = init_open(path_);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(query_one(**again, "SELECT COUNT(*) FROM settings WHERE key LIKE 'k%'"), "51");
    }
}

TEST_F(ConvertTest, FailedKeyApplicationKeepsBackupAndRefusesWritesInsteadOfLosingThem) {
    open_at("data.db");
    ConversionFaults faults;
    faults.fail_at = [](std::string_view s) { return s == "apply_key"; };
    auto st = migrate_to_sqlcipher(db(), key_, faults);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(exists(".preencrypted.bak"));
    // Not an in-memory stand-in that swallows writes: the locked file refuses them.
    EXPECT_FALSE(db().set_setting("lost", "x").has_value());
    EXPECT_FALSE(db().is_readable());
    // Applying the key later finishes the interrupted conversion: the rows become readable, and
    // the backup that survived the failure is removed now.
    ASSERT_TRUE(db().apply_db_key(key_).has_value());
    EXPECT_EQ(rows(), "50");
    EXPECT_FALSE(exists(".preencrypted.bak"));
}

}  // namespace
}  // namespace orv::testing
