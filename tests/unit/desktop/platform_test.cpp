#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "commands/fs.hpp"
#include "framework/deep_link.hpp"
#include "framework/instance_socket.hpp"
#include "platform/file_manager.hpp"
#include "services/diagnostics/crash_reports.hpp"
#include "support/temp_dir.hpp"

namespace stdfs = std::filesystem;
using orv::fail;
using orv::Result;
using orv::testing::TempDir;
namespace wer_setup = orv::wer_setup;
namespace framework = orv::framework;

TEST(FileManagerTarget, NormalisesAndOpensRootsInsteadOfSelecting) {
    struct Case {
        const char* path;
        bool reveal;
        bool select;
        const char* want;
    };
    const Case cases[] = {
        {"/home/a/file.txt", true, true, "/home/a/file.txt"},
        {"  /home//a///docs/ ", false, false, "/home/a/docs"},
        {"/", true, false, "/"},
        {"///", true, false, "/"},
        {"/tmp/with \"quote\"", false, false, "/tmp/with \"quote\""},
    };
    for (const auto& c : cases) {
        auto t = orv::platform::file_manager_target(c.path, c.reveal);
        ASSERT_TRUE(t) << c.path;
        EXPECT_EQ(*t, (orv::platform::FileManagerTarget{c.select, c.want})) << c.path;
    }
    EXPECT_EQ(orv::platform::file_manager_target(" ", true).error(), "Path is empty");
    EXPECT_EQ(orv::platform::file_manager_target("", false).error(), "Path is empty");
    EXPECT_EQ(orv::platform::file_manager_target("/tmp/a\nb", true).error(),
              "Path contains characters unsupported by the file manager: '/tmp/a\nb'");
    EXPECT_TRUE(orv::platform::file_manager_target("/tmp/a\nb", false));
    auto rel = orv::platform::file_manager_target("docs", true);
    ASSERT_TRUE(rel);
    EXPECT_TRUE(rel->path.starts_with("/"));
    EXPECT_TRUE(rel->path.ends_with("/docs"));
}

TEST(FileManagerTarget, UrisAndHomeExpansion) {
    EXPECT_EQ(orv::platform::file_uri("/a b/c,d/é"), "file:///a%20b/c%2Cd/%C3%A9");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(orv::fs::expand_home("~").value(), "/home/u");
    EXPECT_EQ(orv::fs::expand_home("~/x").value(), "/home/u/x");
    EXPECT_EQ(orv::fs::expand_home("~x").value(), "~x");
    EXPECT_EQ(orv::fs::expand_home("/abs").value(), "/abs");
}

TEST(DesktopEntry, RegistersTheSchemeOnceWithAQuotedExecLine) {
    TempDir dir;
    auto entry = framework::desktop_entry("/opt/Orv Terminal/orvantix_terminal");
    EXPECT_NE(entry.find("Exec=\"/opt/Orv Terminal/orvantix_terminal\" %u\n"), std::string::npos);
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/orvantixterminal;\n"), std::string::npos);
    EXPECT_NE(framework::desktop_entry("/usr/bin/orv").find("Exec=/usr/bin/orv %u\n"), std::string::npos);
    EXPECT_NE(framework::desktop_entry("/x/$y").find("Exec=\"/x/\\\\$y\" %u"), std::string::npos);
    EXPECT_EQ(framework::register_scheme_handler(dir.path(), "/usr/bin/orv"), true);
    EXPECT_EQ(framework::register_scheme_handler(dir.path(), "/usr/bin/orv"), false);
    EXPECT_EQ(framework::register_scheme_handler(dir.path(), "/usr/local/bin/orv"), true);
}

TEST(InstanceSocket, TheSecondStartHandsItsCommandLineToTheFirst) {
    TempDir dir;
    auto run = dir.path() / "run";
    auto first = framework::InstanceClaim::claim(run);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->server);
    struct stat st {};
    ASSERT_EQ(::stat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);

    auto second = framework::InstanceClaim::claim(run);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->server);

    Result<framework::SecondStart> got = fail("nothing");
    std::thread accept([&] { got = first->server->accept_one(); });
    auto sent = framework::send_to_primary(run, {{"/bin/orv", "orvantixterminal://cb?token=t"}, "/work"});
    accept.join();
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->argv, (std::vector<std::string>{"/bin/orv", "orvantixterminal://cb?token=t"}));
    EXPECT_EQ(got->cwd, "/work");

    // Once the first is gone, the next start becomes the first.
    first->server.reset();
    auto third = framework::InstanceClaim::claim(run);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->server);
}

TEST(InstanceSocket, APeerOfAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
    TempDir dir;
    auto run = dir.path() / "run";
    auto first = framework::InstanceClaim::claim(run);
    ASSERT_TRUE(first && first->server);
    // The directory is private, so the other user connects through a descriptor opened for it.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(run.c_str(), 0755);
    ::chmod((run / "instance.sock").c_str(), 0777);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        auto r = framework::send_to_primary(run, {{"/bin/orv", "orvantixterminal://forged"}, "/"});
        ::_exit(r ? 0 : 1);
    }
    pollfd pfd{first->server->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "the other user's start never connected";
    auto got = first->server->accept_one();
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("refused a peer of uid 65534"), std::string::npos) << got.error();
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(CrashReport, ACrashLeavesASmallPrivateReportAndNoMemoryImage) {
    TempDir dir;
    pid_t child = ::fork();
    if (child == 0) {
        wer_setup::register_local_dumps(dir.path());
        ::raise(SIGSEGV);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_FALSE(WCOREDUMP(status));
    auto folder = wer_setup::report_folder(dir.path());
    std::vector<stdfs::path> reports;
    for (const auto& e : stdfs::directory_iterator(folder)) reports.push_back(e.path());
    ASSERT_EQ(reports.size(), 1u);
    auto text = orv::testing::read_file(reports[0]);
    EXPECT_NE(text.find("OrvTerminal crash report\nversion: " ORV_VERSION "\nsignal: 11 (SIGSEGV)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("backtrace:\n"), std::string::npos);
    EXPECT_LT(text.size(), 64u * 1024);
    struct stat st {};
    ASSERT_EQ(::stat(reports[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(CrashReport, OnlyTheNewestFiveAreKept) {
    TempDir dir;
    auto folder = wer_setup::report_folder(dir.path());
    stdfs::create_directories(folder);
    for (int i = 0; i < 8; ++i) {
        auto p = folder / ("crash-" + std::to_string(1000 + i) + "-1.txt");
        orv::testing::write_file(p, "x");
        stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - std::chrono::hours(10 - i));
    }
    orv::testing::write_file(folder / "notes.txt", "kept");
    EXPECT_EQ(wer_setup::prune_reports(folder, 5), 3u);
    EXPECT_FALSE(stdfs::exists(folder / "crash-1000-1.txt"));
    EXPECT_FALSE(stdfs::exists(folder / "crash-1002-1.txt"));
    EXPECT_TRUE(stdfs::exists(folder / "crash-1003-1.txt"));
    EXPECT_TRUE(stdfs::exists(folder / "notes.txt"));
}
