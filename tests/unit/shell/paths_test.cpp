#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "paths.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using orv::testing::EnvGuard;
using orv::testing::TempDir;
namespace fs = std::filesystem;

namespace {

int mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(AppDataDir, FollowsXdgThenHomeThenTheAccountsHome) {
    {
        EnvGuard env;
        env.set("XDG_DATA_HOME", "/data/xdg");
        env.set("HOME", "/home/u");
        EXPECT_EQ(orv::app_data_dir(), fs::path("/data/xdg/orvantix-terminal"));
    }
    {
        EnvGuard env;
        env.set("XDG_DATA_HOME", std::nullopt);
        env.set("HOME", "/home/u");
        EXPECT_EQ(orv::app_data_dir(), fs::path("/home/u/.local/share/orvantix-terminal"));
    }
    {
        // A relative XDG value is not a valid base directory.
        EnvGuard env;
        env.set("XDG_DATA_HOME", "rel");
        env.set("HOME", "/home/u");
        EXPECT_EQ(orv::app_data_dir(), fs::path("/home/u/.local/share/orvantix-terminal"));
    }
    {
        // A bare environment never puts the data in the working folder.
        EnvGuard env;
        env.set("XDG_DATA_HOME", std::nullopt);
        env.set("HOME", std::nullopt);
        auto dir = orv::app_data_dir();
        EXPECT_TRUE(dir.is_absolute()) << dir;
        EXPECT_EQ(dir.filename(), "orvantix-terminal");
    }
}

TEST(Paths, UserDirectoryFollowsTheAccountAndIsPrivate) {
    TempDir t;
    orv::Paths p(t.path());
    // The folders are private whatever the umask leaves to others.
    struct Umask {
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } umask;
    EXPECT_EQ(p.user_data_dir(), t.path());
    EXPECT_FALSE(p.current_account_id());

    orv::testing::LogCapture logs;
    p.set_user("acct-1", "acct-1@eu.example.com");
    EXPECT_EQ(p.current_account_id(), "acct-1");
    auto dir = t.path() / "users" / "acct-1@eu.example.com";
    EXPECT_EQ(p.user_data_dir(), dir);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(mode_of(dir), 0700);
    EXPECT_EQ(mode_of(t.path() / "users"), 0700);
    EXPECT_TRUE(logs.contains("INFO [Paths] set_user user_dir:" + dir.string()));

    p.set_user("acct-2", "acct-2");
    EXPECT_EQ(p.current_account_id(), "acct-2");
    EXPECT_EQ(p.user_data_dir(), t.path() / "users" / "acct-2");

    p.clear_user();
    EXPECT_FALSE(p.current_account_id());
    EXPECT_EQ(p.user_data_dir(), t.path());
}

TEST(Paths, ADirectoryKeyCannotLeaveTheUsersFolder) {
    TempDir t;
    orv::Paths p(t.path());
    struct Case {
        std::string key, folder;
    } cases[] = {{"../../etc", "..%2F..%2Fetc"},
                 {"..", "%2E%2E"},
                 {".", "%2E"},
                 {"a%2Fb", "a%252Fb"},
                 {"id@host:8443", "id@host:8443"}};
    for (const auto& c : cases) {
        p.set_user("id", c.key);
        EXPECT_EQ(p.user_data_dir(), t.path() / "users" / c.folder) << c.key;
        EXPECT_TRUE(fs::is_directory(t.path() / "users" / c.folder)) << c.key;
    }
}

TEST(DeviceId, IsMadeOnceAndReadBackTrimmed) {
    TempDir t;
    orv::Paths p(t.path());
    auto id = orv::paths::device_id(p);
    EXPECT_TRUE(
        std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(orv::testing::read_file(t / "device_id"), id);  // no line end
    EXPECT_EQ(mode_of(t / "device_id"), 0600);
    EXPECT_EQ(orv::paths::device_id(p), id);

    orv::testing::write_file(t / "device_id", "  11111111-2222-4333-8444-555555555555\n");
    EXPECT_EQ(orv::paths::device_id(p), "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(orv::testing::read_file(t / "device_id"), "  11111111-2222-4333-8444-555555555555\n");

    orv::testing::write_file(t / "device_id", " \n\t");
    auto fresh = orv::paths::device_id(p);
    EXPECT_NE(fresh, id);
    EXPECT_EQ(orv::testing::read_file(t / "device_id"), fresh);
}

TEST(DeviceId, AnUnwritableFolderGivesAnEphemeralIdAndAWarning) {
    TempDir t;
    // A data directory that is a plain file cannot hold device_id, whoever runs the test.
    orv::testing::write_file(t / "not-a-dir", "x");
    orv::Paths p(t / "not-a-dir");
    orv::testing::LogCapture logs;
    auto a = orv::paths::device_id(p);
    EXPECT_NE(a, orv::paths::device_id(p));
    EXPECT_TRUE(logs.contains("WARN [Paths] device_id write failed path:" + (t / "not-a-dir" / "device_id").string() +
                              " err:Not a directory (os error 20) — using ephemeral id"));
}
