// Shared set-up of the database tests: a fresh data.db in a temp folder, raw SQL on the handle's own
// connection, and the sqlcipher command-line tool for files written "by another release".
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "services/store/database.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

// Runs SQL statements through the sqlcipher tool; gives its exit status and output.
inline int sqlcipher_cli(const std::filesystem::path& db, const std::string& script, std::string* out = nullptr) {
    static int counter = 0;
    auto script_path = db.parent_path() / ("script-" + std::to_string(++counter) + ".sql");
    write_file(script_path, script);
    std::string cmd = "sqlcipher '" + db.string() + "' < '" + script_path.string() + "' 2>&1";
    std::string output;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    int rc = ::pclose(p);
    if (out) *out = output;
    return rc;
}

inline DbKey test_key(std::uint8_t fill) {
    DbKey k;
    k.fill(fill);
    return k;
}

inline std::string key_pragma(const DbKey& key) { return "PRAGMA key = \"x'" + database::hex_key(key) + "'\";\n"; }

// Runs raw SQL on the handle's connection (the tests' stand-in for "written by other means").
inline void exec_sql(Database& db, const std::string& sql_text) {
    auto st = db.with_connection([&](sql::Connection& c) { return c.exec(sql_text); });
    ASSERT_TRUE(st.has_value()) << st.error() << "\n" << sql_text;
}

// The columns of a table, in schema order.
inline std::vector<std::string> column_names(Database& db, const std::string& table) {
    std::vector<std::string> out;
    auto r = db.with_connection([&](sql::Connection& c) -> Status {
        auto stmt = c.prepare("PRAGMA table_info(" + table + ")");
        if (!stmt) return fail(stmt.error());
        while (auto row = stmt->step()) {
            if (!*row) break;
            out.push_back(*stmt->text(1));
        }
        return {};
    });
    EXPECT_TRUE(r.has_value());
    return out;
}

// The first column of the first row as text ("<null>" for NULL, "<none>" without a row).
inline std::string query_one(Database& db, const std::string& sql_text) {
    auto r = db.with_connection([&](sql::Connection& c) -> Result<std::string> {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(c.raw(), sql_text.c_str(), -1, &s, nullptr) != SQLITE_OK)
            return fail(std::string(sqlite3_errmsg(c.raw())));
        std::string v = "<none>";
        if (sqlite3_step(s) == SQLITE_ROW) {
            if (sqlite3_column_type(s, 0) == SQLITE_NULL)
                v = "<null>";
            else
                v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        sqlite3_finalize(s);
        return v;
    });
    return r ? *r : "<error: " + r.error() + ">";
}

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (dir_ / "data.db").string();
        auto db = init_open(path_);
        ASSERT_TRUE(db.has_value()) << db.error();
        db_ = *db;
    }
    Database& db() { return *db_; }
    std::string setting(const std::string& key) {
        return query_one(*db_, "SELECT value FROM settings WHERE key='" + key + "'");
    }
    std::string epoch() { return setting("coverage_edit_epoch"); }

    TempDir dir_;
    std::string path_;
    std::shared_ptr<Database> db_;
};

}  // namespace orv::testing
