#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "services/files/local_files.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace stdfs = std::filesystem;
using orv::testing::EnvGuard;
using orv::testing::read_file;
using orv::testing::TempDir;
using orv::testing::write_file;

namespace {

std::vector<std::string> names(const std::vector<orv::fs::FsEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.name);
    return out;
}

int mode_of(const stdfs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(HomeExpansion, HomeThenUserprofileAndTheTwoExpansionRules) {
    EnvGuard env;
    env.set("HOME", std::nullopt);
    env.set("USERPROFILE", "/users/ann");
    struct Case {
        std::string in, full, prefix_only;
    };
    for (const auto& c : std::vector<Case>{{"~", "/users/ann", "~"},
                                           {"~/a.txt", "/users/ann/a.txt", "/users/ann/a.txt"},
                                           {"~\\x", "~\\x", "~\\x"},
                                           {"~name", "~name", "~name"},
                                           {"", "", ""},
                                           {"/abs/~/x", "/abs/~/x", "/abs/~/x"}}) {
        EXPECT_EQ(orv::fs::expand_full(c.in).value(), c.full) << c.in;
        EXPECT_EQ(orv::fs::expand_prefix_only(c.in).value(), c.prefix_only) << c.in;
    }
    env.set("HOME", "/home/bob");
    EXPECT_EQ(orv::fs::expand_full("~/x").value(), "/home/bob/x");
    env.set("HOME", "");
    EXPECT_EQ(orv::fs::home_dir().value(), "");
}

TEST(HomeExpansion, WithoutEitherVariableOnlyPathsThatNeedTheHomeFail) {
    EnvGuard env;
    env.set("HOME", std::nullopt);
    env.set("USERPROFILE", std::nullopt);
    EXPECT_EQ(orv::fs::home_dir().error(), "Cannot determine home directory");
    EXPECT_EQ(orv::fs::expand_full("~/x").error(), "Cannot determine home directory");
    EXPECT_EQ(orv::fs::expand_full("~").error(), "Cannot determine home directory");
    EXPECT_EQ(orv::fs::expand_full("/tmp/x").value(), "/tmp/x");
    EXPECT_EQ(orv::fs::expand_prefix_only("~").value(), "~");
    // A value that is not UTF-8 is not usable either.
    env.set("HOME", std::string("/home/\xff"));
    env.set("USERPROFILE", "/p");
    EXPECT_EQ(orv::fs::home_dir().value(), "/p");
}

TEST(ReadDir, HiddenNamesAreLeftOutAndDirectoriesComeFirstCaseInsensitively) {
    TempDir d;
    for (auto n : {"src", "Build", ".git"}) stdfs::create_directory(d / n);
    for (auto n : {"README", "apple.txt", ".env"}) write_file(d / n, "x");
    auto entries = orv::fs::read_dir_entries(d.path().string()).value();
    orv::fs::sort_entries(entries);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"Build", "src", "apple.txt", "README"}));
}

TEST(ReadDir, UnicodeLowerCasingAndPrefixOrderAndStability) {
    TempDir d;
    for (auto n : {"\xc3\x89t\xc3\xa9", "eu", "ab", "a", "\xc3\xa9z"}) write_file(d / n, "");
    auto entries = orv::fs::read_dir_entries(d.path().string()).value();
    orv::fs::sort_entries(entries);
    // "É" lower-cases to "é" (0xC3 0xA9), which sorts after every ASCII letter.
    EXPECT_EQ(names(entries), (std::vector<std::string>{"a", "ab", "eu", "\xc3\x89t\xc3\xa9", "\xc3\xa9z"}));

    std::vector<orv::fs::FsEntry> same = {{"B", false, true, 0, 0}, {"b", false, true, 1, 0}, {"A", false, true, 2, 0}};
    orv::fs::sort_entries(same);
    EXPECT_EQ(same[0].name, "A");
    EXPECT_EQ(same[1].size, 0u);  // "B" and "b" keep their listing order
    EXPECT_EQ(same[2].size, 1u);
}

TEST(ReadDir, LinksTimesSizesAndBadNames) {
    TempDir d;
    stdfs::create_directory(d / "dir");
    write_file(d / "file", "12345");
    stdfs::create_directory_symlink(d / "dir", d / "link");
    write_file(d / "old", "");
    struct utimbuf times {
        - 86400 * 365, -86400 * 365
    };
    ASSERT_EQ(::utime((d / "old").c_str(), &times), 0);
    write_file(d / std::string("bad\xff"), "");
    auto entries = orv::fs::read_dir_entries(d.path().string()).value();
    orv::fs::sort_entries(entries);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, "dir");
    EXPECT_TRUE(entries[0].is_directory);
    EXPECT_EQ(entries[0].size, 0u);
    std::map<std::string, orv::fs::FsEntry> by;
    for (auto& e : entries) by[e.name] = e;
    EXPECT_EQ(by["file"].size, 5u);
    EXPECT_TRUE(by["file"].is_file);
    EXPECT_TRUE(by["file"].modify_time.has_value());
    EXPECT_FALSE(by["link"].is_directory);
    EXPECT_FALSE(by["link"].is_file);
    EXPECT_EQ(by["link"].size, 0u);
    EXPECT_FALSE(by["old"].modify_time.has_value());
    EXPECT_TRUE(by.contains("bad\xef\xbf\xbd"));
    auto j = orv::fs::to_json(by["old"]);
    EXPECT_TRUE(j["modifyTime"].is_null());
    EXPECT_NO_THROW((void)j.dump());
}

TEST(ReadDir, AFileOrMissingDirectoryFails) {
    TempDir d;
    write_file(d / "f", "");
    auto r = orv::fs::read_dir_entries((d / "f").string());
    EXPECT_EQ(r.error(), "Failed to read dir '" + (d / "f").string() + "': Not a directory (os error 20)");
    EXPECT_TRUE(orv::fs::read_dir_entries((d / "none").string()).error().ends_with("(os error 2)"));
}

TEST(TextFiles, ReadRefusesInvalidUtf8AndKeepsBytesOtherwise) {
    TempDir d;
    std::string bom_text = "\xef\xbb\xbfline1\r\nl\xc3\xa9ne2\n";
    write_file(d / "t.txt", bom_text);
    EXPECT_EQ(orv::fs::read_text_file((d / "t.txt").string()).value(), bom_text);
    write_file(d / "b.bin", "ab\xff");
    EXPECT_EQ(orv::fs::read_text_file((d / "b.bin").string()).error(),
              "Failed to read file '" + (d / "b.bin").string() + "': stream did not contain valid UTF-8");
}

TEST(TextFiles, WriteTruncatesAndNeverCreatesParents) {
    TempDir d;
    write_file(d / "w.txt", "a much longer old content");
    ASSERT_TRUE(orv::fs::write_text_file((d / "w.txt").string(), "new"));
    EXPECT_EQ(read_file(d / "w.txt"), "new");
    auto missing = (d / "no/such/w.txt").string();
    EXPECT_EQ(orv::fs::write_text_file(missing, "x").error(),
              "Failed to write file '" + missing + "': No such file or directory (os error 2)");
    EXPECT_FALSE(stdfs::exists(d / "no"));
}

TEST(DeletePath, RemovesTreesWithoutFollowingLinks) {
    TempDir d;
    TempDir outside;
    write_file(outside / "keep.txt", "keep");
    stdfs::create_directories(d / "tree/sub");
    write_file(d / "tree/sub/f", "x");
    stdfs::create_directory_symlink(outside.path(), d / "tree/sub/out");
    ASSERT_TRUE(orv::fs::delete_path((d / "tree").string()));
    EXPECT_FALSE(stdfs::exists(d / "tree"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");

    stdfs::create_symlink(outside / "keep.txt", d / "filelink");
    ASSERT_TRUE(orv::fs::delete_path((d / "filelink").string()));
    EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));
    auto none = (d / "none").string();
    EXPECT_EQ(orv::fs::delete_path(none).error(),
              "Failed to stat '" + none + "': No such file or directory (os error 2)");
}

TEST(RenameNoReplace, SamePathExistingDestinationAndMissingSource) {
    TempDir d;
    write_file(d / "a", "A");
    write_file(d / "b", "B");
    auto a = (d / "a").string(), b = (d / "b").string(), c = (d / "c").string();
    EXPECT_TRUE(orv::fs::rename_no_replace(a, a));
    EXPECT_EQ(orv::fs::rename_no_replace(a, b).error(), "Destination '" + b + "' already exists");
    EXPECT_EQ(read_file(d / "a"), "A");
    EXPECT_EQ(read_file(d / "b"), "B");
    ASSERT_TRUE(orv::fs::rename_no_replace(a, c));
    EXPECT_EQ(read_file(d / "c"), "A");
    EXPECT_EQ(
        orv::fs::rename_no_replace(a, (d / "x").string()).error(),
        "Failed to rename '" + a + "' \u2192 '" + (d / "x").string() + "': No such file or directory (os error 2)");
    // A dangling link at the destination passes the existence check but is still never replaced.
    stdfs::create_symlink(d / "nowhere", d / "dangling");
    auto r = orv::fs::rename_no_replace(c, (d / "dangling").string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with("File exists (os error 17)")) << r.error();
    EXPECT_EQ(read_file(d / "c"), "A");
}

TEST(RenameNoReplace, TwoRacingRenamesOntoOneNameLeaveExactlyOneWinner) {
    for (int round = 0; round < 50; ++round) {
        TempDir d;
        write_file(d / "x", "X");
        write_file(d / "y", "Y");
        auto dst = (d / "dst").string();
        bool ok1 = false, ok2 = false;
        std::thread t1([&] { ok1 = orv::fs::rename_no_replace((d / "x").string(), dst).has_value(); });
        std::thread t2([&] { ok2 = orv::fs::rename_no_replace((d / "y").string(), dst).has_value(); });
        t1.join();
        t2.join();
        ASSERT_NE(ok1, ok2);
        EXPECT_EQ(read_file(d / "dst"), ok1 ? "X" : "Y");
        EXPECT_TRUE(stdfs::exists(d / (ok1 ? "y" : "x")));
    }
}

TEST(Staging, TagIsEightHexDigitsOfTheLowBits) {
    EXPECT_EQ(orv::fs::staging_tag(0), "00000000");
    EXPECT_EQ(orv::fs::staging_tag(-5), "00000000");
    EXPECT_EQ(orv::fs::staging_tag(0x1234567890abcdefLL), "90abcdef");
    EXPECT_EQ(orv::fs::staging_tag(0xff), "000000ff");
}

TEST(Staging, CopiesIntoAPrivateDirectoryAndRefusesDirectories) {
    EnvGuard env;
    TempDir base;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("TMPDIR", base.path().string());
    TempDir src;
    write_file(src / "report.pdf", std::string("%PDF\0bytes", 10));
    auto tmp = orv::fs::private_temp_dir().value();
    EXPECT_EQ(tmp, base.path() / ("orvantix-terminal-" + std::to_string(::getuid())));
    EXPECT_EQ(mode_of(tmp), 0700);
    auto staged = orv::fs::stage_file((src / "report.pdf").string(), tmp, "0000abcd").value();
    EXPECT_EQ(staged, (tmp / "ot-0000abcd/report.pdf").string());
    EXPECT_EQ(mode_of(tmp / "ot-0000abcd"), 0700);
    EXPECT_EQ(read_file(staged), std::string("%PDF\0bytes", 10));
    // Staging again reuses the directory and replaces the copy.
    write_file(src / "report.pdf", "v2");
    EXPECT_EQ(orv::fs::stage_file((src / "report.pdf").string(), tmp, "0000abcd").value(), staged);
    EXPECT_EQ(read_file(staged), "v2");

    auto dir = src.path().string();
    EXPECT_EQ(orv::fs::stage_file(dir, tmp, "1").error(), "Not a regular file: '" + dir + "'");
    auto none = (src / "none").string();
    EXPECT_EQ(orv::fs::stage_file(none, tmp, "1").error(),
              "Failed to stat '" + none + "': No such file or directory (os error 2)");
}

TEST(Staging, APlantedDirectoryOrLinkIsNotTrusted) {
    EnvGuard env;
    TempDir base;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("TMPDIR", base.path().string());
    TempDir elsewhere;
    auto planted = base.path() / ("orvantix-terminal-" + std::to_string(::getuid()));
    stdfs::create_directory_symlink(elsewhere.path(), planted);
    auto r = orv::fs::private_temp_dir();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("is not a private directory of this user"), std::string::npos) << r.error();
    stdfs::remove(planted);
    // A directory of ours with loose permissions is tightened.
    ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
    ::chmod(planted.c_str(), 0777);
    ASSERT_TRUE(orv::fs::private_temp_dir());
    EXPECT_EQ(mode_of(planted), 0700);
    // A link planted where the copy goes is never followed.
    TempDir src;
    write_file(src / "a.txt", "secret");
    stdfs::create_directory(planted / "ot-1");
    write_file(elsewhere / "victim", "victim");
    stdfs::create_symlink(elsewhere / "victim", planted / "ot-1/a.txt");
    EXPECT_FALSE(orv::fs::stage_file((src / "a.txt").string(), planted, "1"));
    EXPECT_EQ(read_file(elsewhere / "victim"), "victim");
}

TEST(Staging, RuntimeDirectoryIsPreferred) {
    EnvGuard env;
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    EXPECT_EQ(orv::fs::private_temp_dir().value(), runtime.path() / "orvantix-terminal");
}

TEST(DriveRoots, LinuxHasTheOneRoot) { EXPECT_EQ(orv::fs::drive_roots(), std::vector<std::string>{"/"}); }
