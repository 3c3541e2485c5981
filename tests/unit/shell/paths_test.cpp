/*
 * Checks where application data lives and how private files and folders are made there. The data
 * folder is chosen from the environment, a user's folder is placed below it, and the device id is
 * kept in a file inside it. The last tests cover the atomic writer: it must replace content whole,
 * set owner-only modes and leave no temporary file, even when the write fails. File modes are read
 * back from disk, under a umask that would let others read.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "paths/paths.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using orv::testing::EnvGuard;
using orv::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Keeps only the nine permission bits, without the file type. The struct starts zeroed, so a path
// that cannot be read gives 0 and matches neither 0600 nor 0700.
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
        // The home folder now depends on the account that runs the test, so only an absolute path
        // and the last component can be checked.
        EXPECT_TRUE(dir.is_absolute()) << dir;
        EXPECT_EQ(dir.filename(), "orvantix-terminal");
    }
}

TEST(Paths, UserDirectoryFollowsTheAccountAndIsPrivate) {
    TempDir t;
    orv::Paths p(t.path());
    // The folders are private whatever the umask leaves to others.
    struct Umask {
        // umask returns the mask it replaces, so this one initializer both sets 022 and keeps the
        // old value for the destructor. Under 022 a plain mkdir would give 0755, which makes the
        // 0700 checks below meaningful.
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } umask;
    EXPECT_EQ(p.user_data_dir(), t.path());
    EXPECT_FALSE(p.current_account_id());

    orv::testing::LogCapture logs;
    // The two arguments have separate roles: the first comes back as the account id, the second
    // names the folder.
    p.set_user("acct-1", "acct-1@eu.example.com");
    EXPECT_EQ(p.current_account_id(), "acct-1");
    auto dir = t.path() / "users" / "acct-1@eu.example.com";
    EXPECT_EQ(p.user_data_dir(), dir);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(mode_of(dir), 0700);
    // The shared parent "users" must be private too, not just the folder of one account.
    EXPECT_EQ(mode_of(t.path() / "users"), 0700);
    EXPECT_TRUE(logs.contains("INFO [Paths] set_user user_dir:" + dir.string()));

    p.set_user("acct-2", "acct-2");
    EXPECT_EQ(p.current_account_id(), "acct-2");
    EXPECT_EQ(p.user_data_dir(), t.path() / "users" / "acct-2");

    p.clear_user();
    EXPECT_FALSE(p.current_account_id());
    EXPECT_EQ(p.user_data_dir(), t.path());
}

// Slashes and percent signs are percent-encoded, so a key always stays one path component.
// Encoding the percent sign keeps keys apart: "a/b" would become "a%2Fb", while the literal key
// "a%2Fb" becomes "a%252Fb". Dots are encoded when they are the whole key, as "." and ".." would
// name existing folders; in "../../etc" they can stay once the slashes are gone.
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
    // The pattern is a random (version 4) UUID in lower case: the third group starts with 4, the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(orv::testing::read_file(t / "device_id"), id);  // no line end
    EXPECT_EQ(mode_of(t / "device_id"), 0600);
    EXPECT_EQ(orv::paths::device_id(p), id);

    // Surrounding blanks are trimmed from the result only; the file itself must stay byte for byte
    // as it was.
    orv::testing::write_file(t / "device_id", "  11111111-2222-4333-8444-555555555555\n");
    EXPECT_EQ(orv::paths::device_id(p), "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(orv::testing::read_file(t / "device_id"), "  11111111-2222-4333-8444-555555555555\n");

    // A file holding only whitespace counts as having no id, so a new one is made and stored over
    // it.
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
    // Nothing could be stored, so a second call has no id to read back and makes a different one.
    EXPECT_NE(a, orv::paths::device_id(p));
    EXPECT_TRUE(logs.contains("WARN [Paths] device_id write failed path:" + (t / "not-a-dir" / "device_id").string() +
                              " err:Not a directory (os error 20) — using ephemeral id"));
}

namespace {

// Names in `dir` other than `keep`: a temporary file left behind shows up here.
std::vector<std::string> others_in(const fs::path& dir, const std::string& keep) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    return out;
}

}  // namespace

TEST(PrivateFileWriter, ReplacesTheFileWholeAndPrivately) {
    struct Case {
        const char* what;
        std::optional<std::string> before;
        std::string bytes;
    };
    const Case cases[] = {
        {"a new file", std::nullopt, "first"},
        {"a shorter content", std::string("a much longer old content"), "new"},
        {"zero bytes", std::string("old"), ""},
    };
    struct Umask {
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } umask;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, so a leftover file found at the end belongs to that case.
        TempDir t;
        const auto file = t.path() / "session.json";
        if (c.before) {
            orv::testing::write_file(file, *c.before);
            // The old file is readable by others, so a final mode of 0600 shows that the writer
            // does not carry over the mode of the file it replaces.
            fs::permissions(file, fs::perms(0644));
        }
        ASSERT_TRUE(orv::write_private_file_atomic(file, c.bytes).has_value());
        EXPECT_EQ(orv::testing::read_file(file), c.bytes);
        EXPECT_EQ(mode_of(file), 0600);
        EXPECT_EQ(others_in(t.path(), "session.json"), std::vector<std::string>{});
    }
}

TEST(PrivateFileWriter, RefusesWhatItCannotWriteAndCreatesNothing) {
    TempDir t;
    // A bare file name has no parent folder and "/" has no file name; both are refused as paths,
    // before any system error is reported.
    EXPECT_EQ(orv::write_private_file_atomic("session.json", "x").error(), "Invalid private file path");
    EXPECT_EQ(orv::write_private_file_atomic("/", "x").error(), "Invalid private file path");
    // The writer does not create a missing parent folder, it passes on the system's error.
    auto missing = orv::write_private_file_atomic(t.path() / "absent" / "session.json", "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(t.path() / "absent"));
}

// A write that fails half-way (here: the file size limit, which binds root as well as anyone) leaves the old
// content and no temporary file. Run in a child, since the limit holds for the whole process.
TEST(PrivateFileWriter, AFailedWriteKeepsThePreviousContent) {
    TempDir t;
    const auto file = t.path() / "data.db.vault-meta";
    orv::testing::write_file(file, "previous");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code alone. `_exit` skips destructors, so the temporary
    // folder stays for the parent to inspect.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is 4 KiB and the write is 64 KiB, so it cannot complete. With SIGXFSZ ignored,
        // the write fails with error 27 instead of the signal killing the child.
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto written = orv::write_private_file_atomic(file, std::string(64 * 1024, 'x'));
        ::_exit(!written && written.error() == "File too large (os error 27)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells a child that ended by itself from one killed by a signal, whose exit code would mean
    // nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(orv::testing::read_file(file), "previous");
    EXPECT_EQ(others_in(t.path(), "data.db.vault-meta"), std::vector<std::string>{});
}
