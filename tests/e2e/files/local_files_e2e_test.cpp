#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "e2e/files/harness.hpp"
#include "filelog/filelog.hpp"
#include "support/answers.hpp"

namespace stdfs = std::filesystem;
using orv::json::Value;
using orv::testing::read_file;
using orv::testing::run_batch;
using orv::testing::TempDir;
using orv::testing::write_file;

TEST(LocalFilesE2e, ListWriteReadRenameDeleteThroughTheCommands) {
    TempDir home;
    stdfs::create_directories(home / "work/src");
    stdfs::create_directory(home / "work/Build");
    write_file(home / "work/README", "readme");
    write_file(home / "work/.env", "hidden");
    auto b = run_batch(home, {{"fs_write_text_file", {{"path", "~/work/notes.txt"}, {"content", "h\xc3\xa9llo\r\n"}}},
                              {"read_text_file", {{"path", "~/work/notes.txt"}}},
                              {"fs_read_dir", {{"path", "~/work"}}},
                              {"fs_rename", {{"oldPath", "~/work/notes.txt"}, {"newPath", "~/work/README"}}},
                              {"fs_rename", {{"oldPath", "~/work/notes.txt"}, {"newPath", "~/work/n2.txt"}}},
                              {"fs_delete", {{"path", "~/work/src"}}},
                              {"fs_home", Value::object()},
                              {"fs_drives", Value::object()},
                              {"fs_write_text_file", {{"path", "   "}, {"content", "x"}}},
                              {"read_text_file", {{"path", "~"}}}});
    ASSERT_EQ(b.process.exit_code, 0) << b.process.err;
    auto h = home.path().string();
    EXPECT_ANSWER_OK(b.answer(1));
    EXPECT_EQ(b.answer(2)["ok"], "h\xc3\xa9llo\r\n");
    auto list = b.answer(3)["ok"];
    ASSERT_EQ(list.size(), 4u) << list;
    EXPECT_EQ(list[0]["name"], "Build");
    EXPECT_EQ(list[1]["name"], "src");
    EXPECT_EQ(list[2]["name"], "notes.txt");
    EXPECT_EQ(list[2]["size"], 8);
    EXPECT_EQ(list[2]["isFile"], true);
    EXPECT_TRUE(list[2]["modifyTime"].is_number_integer());
    EXPECT_EQ(list[3]["name"], "README");
    EXPECT_EQ(b.answer(4)["err"], "Destination '" + h + "/work/README' already exists");
    EXPECT_EQ(read_file(home / "work/README"), "readme");
    EXPECT_ANSWER_OK(b.answer(5));
    EXPECT_EQ(read_file(home / "work/n2.txt"), "h\xc3\xa9llo\r\n");
    EXPECT_ANSWER_OK(b.answer(6));
    EXPECT_FALSE(stdfs::exists(home / "work/src"));
    EXPECT_EQ(b.answer(7)["ok"], h);
    EXPECT_EQ(b.answer(8)["ok"], Value::array({"/"}));
    EXPECT_EQ(b.answer(9)["err"], "Empty path");
    EXPECT_EQ(b.answer(10)["err"], "Failed to read file '~': No such file or directory (os error 2)");
    auto log = orv::testing::app_log(home);
    EXPECT_NE(log.find("[FS] fs_write_text_file path:" + h + "/work/notes.txt bytes:8"), std::string::npos);
}

TEST(LocalFilesE2e, StagingCopiesIntoThePrivateTemporaryDirectory) {
    TempDir home;
    TempDir tmp;
    write_file(home / "report.pdf", "pdf-bytes");
    auto b = run_batch(home,
                       {{"fs_stage_to_tmp", {{"srcPath", (home / "report.pdf").string()}}},
                        {"fs_stage_to_tmp", {{"srcPath", home.path().string()}}},
                        {"fs_stage_to_tmp", {{"srcPath", "~/report.pdf"}}}},
                       {{"TMPDIR", tmp.path().string()}, {"XDG_RUNTIME_DIR", std::nullopt}});
    ASSERT_EQ(b.process.exit_code, 0) << b.process.err;
    auto staged = b.answer(1)["ok"]["stagedPath"].get<std::string>();
    auto dir = tmp.path() / ("orvantix-terminal-" + std::to_string(::getuid()));
    EXPECT_TRUE(staged.starts_with(dir.string() + "/ot-")) << staged;
    auto tag = stdfs::path(staged).parent_path().filename().string();
    EXPECT_EQ(tag.size(), 11u);
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 3), std::string::npos) << tag;
    EXPECT_EQ(stdfs::path(staged).filename(), "report.pdf");
    EXPECT_EQ(read_file(staged), "pdf-bytes");
    struct stat st {};
    ::stat(dir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(b.answer(2)["err"], "Not a regular file: '" + home.path().string() + "'");
    // The source path is taken as it is: no "~" expansion.
    EXPECT_EQ(b.answer(3)["err"], "Failed to stat '~/report.pdf': No such file or directory (os error 2)");
    EXPECT_NE(orv::testing::app_log(home).find("[FS] fs_stage_to_tmp ok dest:" + staged), std::string::npos);
}

TEST(LocalFilesE2e, MissingHomeAndBadArguments) {
    TempDir data;
    auto b =
        run_batch(data,
                  {{"fs_delete", {{"path", "~/x"}}},
                   {"fs_home", Value::object()},
                   {"fs_delete", {{"path", (data / "none").string()}}},
                   {"fs_rename", {{"oldPath", "a"}}},
                   {"fs_delete", {{"path", 5}}}},
                  {{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}, {"XDG_DATA_HOME", data.path().string()}});
    ASSERT_EQ(b.process.exit_code, 0) << b.process.err;
    EXPECT_EQ(b.answer(1)["err"], "Cannot determine home directory");
    EXPECT_EQ(b.answer(2)["err"], "Cannot determine home directory");
    EXPECT_EQ(b.answer(3)["err"],
              "Failed to stat '" + (data / "none").string() + "': No such file or directory (os error 2)");
    EXPECT_EQ(b.answer(4)["err"],
              "invalid args `newPath` for command `fs_rename`: command fs_rename missing required key newPath");
    EXPECT_EQ(b.answer(5)["err"],
              "invalid args `path` for command `fs_delete`: invalid type: integer `5`, expected a string");
}

// The system calls end a path at its first NUL byte: a path argument holding one must not act on its prefix.
TEST(LocalFilesE2e, APathWithANulIsRefusedAndNothingIsTouched) {
    TempDir home;
    TempDir tmp;
    TempDir bin;
    write_file(home / "keep.txt", "kept");
    write_file(home / "other.txt", "other");
    // A file manager that records what it was asked to open.
    write_file(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> " + (home / "opened").string() + "\n");
    stdfs::permissions(bin / "xdg-open", stdfs::perms::owner_all);
    const std::string keep = (home / "keep.txt").string();
    const std::string nul = std::string("\0/../other.txt", 14);
    struct Case {
        std::string cmd;
        Value args;
        std::string key;
    } cases[] = {
        {"fs_delete", {{"path", keep + nul}}, "path"},
        {"fs_delete", {{"path", "~/keep.txt" + nul}}, "path"},
        {"fs_write_text_file", {{"path", keep + nul}, {"content", "x"}}, "path"},
        {"read_text_file", {{"path", keep + nul}}, "path"},
        {"fs_read_dir", {{"path", home.path().string() + nul}}, "path"},
        {"fs_rename", {{"oldPath", keep + nul}, {"newPath", (home / "moved.txt").string()}}, "oldPath"},
        {"fs_rename", {{"oldPath", keep}, {"newPath", (home / "moved.txt").string() + nul}}, "newPath"},
        {"fs_stage_to_tmp", {{"srcPath", keep + nul}}, "srcPath"},
        {"fs_open_in_file_manager", {{"path", keep + nul}, {"reveal", false}}, "path"},
        {"sftp_download",
         {{"taskId", "d"}, {"sftpId", "s"}, {"remotePath", "/r"}, {"localPath", keep + nul}},
         "localPath"},
        {"sftp_download",
         {{"taskId", "d"}, {"sftpId", "s"}, {"remotePath", "/r" + nul}, {"localPath", keep}},
         "remotePath"},
        {"sftp_upload",
         {{"taskId", "u"}, {"sftpId", "s"}, {"localPath", keep + nul}, {"remotePath", "/r"}},
         "localPath"},
        {"sftp_upload",
         {{"taskId", "u"}, {"sftpId", "s"}, {"localPath", keep}, {"remotePath", "/r" + nul}},
         "remotePath"},
        {"sftp_list", {{"sftpId", "s"}, {"path", "/r" + nul}}, "path"},
        {"sftp_mkdir", {{"sftpId", "s"}, {"path", "/r" + nul}}, "path"},
        {"sftp_delete", {{"sftpId", "s"}, {"path", "/r" + nul}}, "path"},
        {"sftp_rename", {{"sftpId", "s"}, {"oldPath", "/r" + nul}, {"newPath", "/n"}}, "oldPath"},
        {"sftp_rename", {{"sftpId", "s"}, {"oldPath", "/r"}, {"newPath", "/n" + nul}}, "newPath"},
    };
    std::vector<std::pair<std::string, Value>> requests;
    for (const auto& c : cases) requests.emplace_back(c.cmd, c.args);
    auto b = run_batch(home, requests,
                       {{"TMPDIR", tmp.path().string()},
                        {"XDG_RUNTIME_DIR", std::nullopt},
                        {"PATH", bin.path().string() + ":/usr/bin:/bin"}});
    ASSERT_EQ(b.process.exit_code, 0) << b.process.err;
    for (int id = 1; id <= static_cast<int>(std::size(cases)); ++id) {
        const auto& c = cases[id - 1];
        EXPECT_EQ(b.answer(id)["err"],
                  "invalid args `" + c.key + "` for command `" + c.cmd + "`: path contains a NUL byte")
            << c.cmd << " " << c.key;
    }
    EXPECT_EQ(read_file(home / "keep.txt"), "kept");
    EXPECT_EQ(read_file(home / "other.txt"), "other");
    EXPECT_FALSE(stdfs::exists(home / "moved.txt"));
    EXPECT_FALSE(stdfs::exists(home / "opened"));
    EXPECT_TRUE(stdfs::is_empty(tmp.path())) << "nothing staged";
}

TEST(LogRelayE2e, FrontendLinesReachTheLogFileAtTheirLevels) {
    TempDir home;
    std::string big(1 << 20, 'm');
    const std::string forged = "ok\r\n[2026-12-16 14:05:09.123] [ERROR] terminal - [Auth] forged\x1b[2K";
    auto b = run_batch(home, {{"log_frontend", {{"level", "error"}, {"message", "boom"}}},
                              {"log_frontend", {{"level", "WARN"}, {"message", "upper"}}},
                              {"log_frontend", {{"level", "warn"}, {"message", "two\nlines"}}},
                              {"log_frontend", {{"level", "info"}, {"message", forged}}},
                              {"log_frontend", {{"level", "debug"}, {"message", "debug-only-Zr8Qm2VxK4"}}},
                              {"log_frontend", {{"level", "info"}, {"message", ""}}},
                              {"log_frontend", {{"level", "info"}, {"message", "{} {:x}"}}},
                              {"log_frontend", {{"level", "info"}, {"message", big}}},
                              {"log_frontend", {{"level", "info"}}}});
    ASSERT_EQ(b.process.exit_code, 0) << b.process.err;
    for (int id = 1; id <= 8; ++id) EXPECT_ANSWER_OK(b.answer(id)) << id;
    EXPECT_EQ(b.answer(9)["err"],
              "invalid args `message` for command `log_frontend`: command log_frontend missing required key message");
    auto log = orv::testing::app_log(home);
    EXPECT_NE(log.find("[ERROR] terminal - [Frontend] boom"), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("[INFO] terminal - [Frontend] upper"), std::string::npos);
    EXPECT_EQ(log.find("debug-only-Zr8Qm2VxK4"), std::string::npos) << "a debug line is not written at info";
    EXPECT_NE(log.find("[INFO] terminal - [Frontend] \n"), std::string::npos);
    EXPECT_NE(log.find("[Frontend] {} {:x}\n"), std::string::npos);
    // A message is one line whatever it holds: a line break cannot start a line of its own.
    EXPECT_NE(log.find("[WARN] terminal - [Frontend] two\\nlines\n"), std::string::npos);
    EXPECT_NE(log.find("[INFO] terminal - [Frontend] ok\\r\\n[2026-12-16 14:05:09.123] [ERROR] terminal - [Auth] "
                       "forged\\x1b[2K\n"),
              std::string::npos);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with('[')) << line.substr(0, 200);
        EXPECT_FALSE(line.starts_with("[2026-12-16 14:05:09.123] [ERROR]")) << line.substr(0, 200);
        EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line.substr(0, 200);
    }
    // A megabyte message keeps its first bytes and says how long it was.
    const std::string kept = "[Frontend] " + big.substr(0, filelog::kMaxMessageBytes - 11);
    EXPECT_NE(log.find(kept + "…[truncated, 1048587 bytes]\n"), std::string::npos);
    EXPECT_LT(log.size(), 64u * 1024);
}
