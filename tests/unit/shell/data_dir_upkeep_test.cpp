// The start-up upkeep of the data directory: entries left open to others are made private, and only the
// program's own temporary files of interrupted writes are removed.
#include "shell/data_dir_upkeep.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "support/temp_dir.hpp"

using orv::testing::TempDir;
using orv::testing::write_file;
namespace fs = std::filesystem;
namespace data_dir = orv::data_dir;

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Written as an interrupted write of an earlier run would have left it: an hour old.
void leave(const fs::path& p, std::string content = "x") {
    fs::create_directories(p.parent_path());
    write_file(p, content);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(DataDirUpkeep, MakesEveryOwnEntryPrivateWithoutFollowingLinks) {
    TempDir t;
    auto data = t / "data";
    fs::create_directories(data / "users" / "acct" / "mesh-state");
    fs::create_directories(data / "logs");
    write_file(data / "session.json", "{}");
    write_file(data / "logs" / "app.log", "line\n");
    write_file(data / "users" / "acct" / "data.db", "");
    write_file(data / "users" / "acct" / "tool", "#!/bin/sh\n");
    write_file(t / "outside.txt", "a user's file");
    fs::create_symlink(t / "outside.txt", data / "users" / "acct" / "link");
    fs::create_symlink(t.path(), data / "dirlink");
    for (const char* f : {"session.json", "logs/app.log", "users/acct/data.db"})
        fs::permissions(data / f, fs::perms(0644));
    fs::permissions(data / "users" / "acct" / "tool", fs::perms(0755));
    for (const char* d : {"", "logs", "users", "users/acct", "users/acct/mesh-state"})
        fs::permissions(data / d, fs::perms(0755));
    fs::permissions(t / "outside.txt", fs::perms(0644));

    EXPECT_EQ(data_dir::make_private(data), 9u);
    struct Want {
        const char* path;
        unsigned mode;
    } wants[] = {{"", 0700},
                 {"logs", 0700},
                 {"users", 0700},
                 {"users/acct", 0700},
                 {"users/acct/mesh-state", 0700},
                 {"session.json", 0600},
                 {"logs/app.log", 0600},
                 {"users/acct/data.db", 0600},
                 {"users/acct/tool", 0700}};
    for (const auto& w : wants) EXPECT_EQ(mode_of(data / w.path), w.mode) << w.path;
    // Links stay links, and what they point at is not ours to change.
    EXPECT_TRUE(fs::is_symlink(data / "users" / "acct" / "link"));
    EXPECT_EQ(mode_of(t / "outside.txt"), 0644u);
    // Nothing left to change the second time.
    EXPECT_EQ(data_dir::make_private(data), 0u);
}

TEST(DataDirUpkeep, RemovesOnlyTheProgramsOwnLeftovers) {
    TempDir t;
    auto data = t / "data";
    auto acct = data / "users" / "acct@eu.example.com";
    struct Case {
        fs::path path;
        bool removed;
    } cases[] = {
        // Temporary siblings of the files written through a rename, in every program folder.
        {data / "session.json.tmp0a9zq1", true},
        {data / "device_id.tmpabcdef", true},
        {data / ".window-state.json.tmp000000", true},
        {acct / "data.db.vault-meta.tmpk2m9x0", true},
        {acct / "known-hosts.json.tmpzzzzzz", true},
        {acct / ".tmpq1w2e3", true},  // the format floor's writer
        {acct / "mesh-state" / "display_label.tmp", true},
        {acct / "mesh-state" / "display_label.tmp7h7h7h", true},
        {data / "data.db.vault-meta.tmp123456", true},
        // A stale export beside a database file still in place.
        {acct / "data.db.encrypted.tmp", true},
        // Look-alikes that are not the program's patterns.
        {data / "session.json.tmp", false},
        {data / "session.json.tmpABCDEF", false},
        {data / "session.json.tmpabcde", false},
        {data / "session.json.tmpabcdefg", false},
        {data / "notes.txt.tmpabc123", false},
        {acct / "report.tmp", false},
        {acct / "data.db.preencrypted.bak", false},
        {acct / "data.db-wal", false},
        // The program's names, but in a folder that is not one of its own.
        {data / "logs" / "session.json.tmpabc123", false},
        {t / "session.json.tmpabc123", false},
    };
    for (const auto& c : cases) leave(c.path);
    write_file(acct / "data.db", "");
    // A database moved aside mid-conversion: its export is the only encrypted copy.
    auto moving = data / "users" / "other";
    leave(moving / "data.db.encrypted.tmp");
    leave(moving / "data.db.preencrypted.bak");
    // Written a moment ago, perhaps by another instance that is writing it now.
    write_file(acct / "data.db.vault-meta.tmpnew000", "x");
    // A folder named like a leftover is no file of ours.
    fs::create_directories(data / "session.json.tmpdir000");

    auto removed = data_dir::remove_leftover_temp_files(data);
    std::set<fs::path> gone(removed.begin(), removed.end());
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
        EXPECT_EQ(gone.count(c.path), c.removed ? 1u : 0u) << c.path;
    }
    EXPECT_EQ(removed.size(), gone.size());
    EXPECT_TRUE(fs::exists(moving / "data.db.encrypted.tmp"));
    EXPECT_TRUE(fs::exists(acct / "data.db.vault-meta.tmpnew000"));
    EXPECT_TRUE(fs::is_directory(data / "session.json.tmpdir000"));
    // An age of zero takes the fresh one too.
    auto now = data_dir::remove_leftover_temp_files(data, std::chrono::seconds(0));
    EXPECT_EQ(now, std::vector<fs::path>{acct / "data.db.vault-meta.tmpnew000"});
}

}  // namespace
