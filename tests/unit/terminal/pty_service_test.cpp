#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/text.hpp"
#include "platform/pty.hpp"
#include "pty_test_support.hpp"
#include "services/terminal/pty_service.hpp"
#include "support/log_capture.hpp"
#include "support/process_resources.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"

using namespace orv;
using namespace std::chrono_literals;
using orv::testing::TerminalRecorder;
using orv::testing::thread_count;
using Clock = std::chrono::steady_clock;
using orv::testing::count_of;

namespace {

bool process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

bool wait_gone(std::uint32_t pid, std::chrono::milliseconds limit = 5s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

struct PtyFixture : ::testing::Test {
    std::shared_ptr<TerminalRecorder> rec = std::make_shared<TerminalRecorder>();
    pty::TerminalContext ctx;
    PtyTimings timings;
    std::unique_ptr<PtyService> svc;

    void SetUp() override {
        ctx.stream = std::make_shared<TerminalStream>();
        ctx.flow = std::make_shared<TerminalFlow>();
        ctx.events->attach(rec);
        timings.startup_delay = 300ms;
        timings.reap_grace = 300ms;
        timings.bootstrap.deadline = 5s;
        timings.bootstrap.poll = 20ms;
        svc = std::make_unique<PtyService>(timings);
    }
    void TearDown() override { svc.reset(); }

    static PtySpawnRequest sh(const std::string& id) {
        PtySpawnRequest r;
        r.session_id = id;
        r.cols = 100;
        r.rows = 30;
        r.shell = "/bin/sh";
        return r;
    }
    void spawn(PtySpawnRequest r) {
        auto s = svc->spawn(ctx, std::move(r));
        ASSERT_TRUE(s) << s.error();
    }
    // A shell that ignores its hang-up, once it runs.
    void spawn_stubborn(const std::string& id) {
        auto r = sh(id);
        r.shell = "/usr/bin/env";
        r.args = std::vector<std::string>{"sh", "-c", "trap '' HUP; echo R$((1+1)); while :; do sleep 1; done"};
        spawn(std::move(r));
        ASSERT_TRUE(rec->wait_text(id, "R2"));
    }
    void type(const std::string& id, const std::string& text) {
        auto w = svc->write(id, text);
        ASSERT_TRUE(w) << w.error();
    }
    std::string text(const std::string& id) { return rec->text_of(id); }
};

}  // namespace

TEST(PtyLineEndings, BodiesEndInOneCarriageReturnPerLine) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"ls", "ls\r"},
                                           {"a\r\nb\n", "a\rb\r"},
                                           {"ends\r", "ends\r"},
                                           {"", "\r"},
                                           {"x\n\ny", "x\r\ry\r"},
                                           {" keep  ", " keep  \r"}})
        EXPECT_EQ(pty_service::to_terminal_line_endings(c.in), c.out) << c.in;
}

TEST(PtyKnownShell, NamesThatGetNoArguments) {
    for (auto s : {"sh", "/bin/bash", "/usr/bin/zsh", "C:/tools/cmd.exe", "pwsh", "/x/-bash", "login-zsh", "fish",
                   "powershell.exe"})
        EXPECT_TRUE(pty_service::is_known_shell(s)) << s;
    for (auto s : {"CMD.EXE", "bash.exe", "/usr/bin/python3", "/bin/", "", "bash-5", "/usr/bin/env"})
        EXPECT_FALSE(pty_service::is_known_shell(s)) << s;
}

TEST(PtyDebugQuoted, EscapesLikeADebugLiteral) {
    EXPECT_EQ(text::debug_quoted("C:\\Users \"me\"\n\x1b"), R"("C:\\Users \"me\"\n\u{1b}")");
}

TEST_F(PtyFixture, AShellStartsAtTheRequestedSizeWithTheTerminalEnvironment) {
    orv::testing::LogCapture logs;
    auto r = sh("s1");
    r.extra_env = std::map<std::string, std::string>{{"ORV_EXTRA", "hello there"}};
    spawn(std::move(r));
    EXPECT_EQ(svc->session_count(), 1u);
    type("s1", "stty size; echo T=$TERM C=$COLORTERM P=$TERM_PROGRAM V=$TERM_PROGRAM_VERSION E=$ORV_EXTRA\n");
    ASSERT_TRUE(rec->wait_text("s1", "30 100\r\n")) << text("s1");
    ASSERT_TRUE(rec->wait_text("s1", "T=xterm-256color C=truecolor P=OrvTerminal V=0.4.1437 E=hello there"))
        << text("s1");

    ASSERT_TRUE(svc->resize("s1", 120, 40));
    type("s1", "stty size\n");
    ASSERT_TRUE(rec->wait_text("s1", "40 120\r\n")) << text("s1");

    type("s1", "cd /tmp && echo C$((2+3))D\n");
    ASSERT_TRUE(rec->wait_text("s1", "C5D"));
    auto pid = svc->child_pid_of("s1");
    ASSERT_TRUE(pid);
    EXPECT_EQ(platform::process_cwd(*pid), "/tmp");

    type("s1", "exit\n");
    ASSERT_TRUE(rec->wait_exit("s1"));
    auto ev = rec->events_of("s1");
    EXPECT_EQ(ev.back(), (json::Value{{"event", "pty_exit"}, {"sessionId", "s1"}, {"code", 0}}));
    // The end of the output does not remove the record.
    EXPECT_EQ(svc->session_count(), 1u);
    EXPECT_TRUE(logs.contains("INFO [PTY] [s1] spawning shell:/bin/sh cols:100 rows:30 known_shell:true"));
    EXPECT_TRUE(logs.contains("INFO [PTY] [s1] applied extra_env keys:1"));
    EXPECT_TRUE(logs.contains("INFO [PTY] [s1] child_pid:" + std::to_string(*pid)));
    EXPECT_TRUE(logs.contains("INFO [PTY] [s1] spawned"));
    EXPECT_TRUE(logs.contains("INFO [PTY] [s1] resized cols:120 rows:40"));
    EXPECT_TRUE(logs.contains("INFO [PTY] Write session_id:s1 bytes:10"));
    EXPECT_TRUE(logs.contains("INFO [PTY] [s1] EOF"));
    ASSERT_TRUE(svc->kill("s1"));
}

TEST_F(PtyFixture, ExtraEnvironmentCanReplaceTheDefaults) {
    auto r = sh("s");
    r.extra_env = std::map<std::string, std::string>{{"TERM", "dumb"}};
    spawn(std::move(r));
    type("s", "echo T=$TERM.\n");
    ASSERT_TRUE(rec->wait_text("s", "T=dumb.")) << text("s");
}

TEST_F(PtyFixture, ArgumentsReachOnlyProgramsThatAreNotKnownShells) {
    orv::testing::LogCapture logs;
    auto prog = sh("prog");
    prog.shell = "/bin/echo";
    prog.args = std::vector<std::string>{"one", "two words"};
    spawn(std::move(prog));
    ASSERT_TRUE(rec->wait_exit("prog"));
    EXPECT_EQ(text("prog"), "one two words\r\n");
    EXPECT_TRUE(logs.contains("INFO [PTY] [prog] appended args count:2"));

    auto shell = sh("shell");
    shell.args = std::vector<std::string>{"-c", "echo should-not-run"};
    spawn(std::move(shell));
    EXPECT_TRUE(logs.contains("WARN [PTY] [shell] dropped cli args on shell spawn count:2"));
    type("shell", "echo I$((1+1))\n");
    ASSERT_TRUE(rec->wait_text("shell", "I2"));
    EXPECT_FALSE(rec->exited("shell"));
}

TEST_F(PtyFixture, AMissingWorkingDirectoryStartsInTheHomeFolder) {
    orv::testing::TempDir home;
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", home.path().c_str(), 1);
    auto r = sh("cwd");
    r.cwd = "/no/such/folder";
    auto s = svc->spawn(ctx, std::move(r));
    ::setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(s) << s.error();
    type("cwd", "pwd\n");
    ASSERT_TRUE(rec->wait_text("cwd", home.path().string() + "\r\n")) << text("cwd");

    auto given = sh("given");
    given.cwd = "/usr";
    spawn(std::move(given));
    type("given", "pwd\n");
    ASSERT_TRUE(rec->wait_text("given", "/usr\r\n")) << text("given");
}

TEST_F(PtyFixture, AProgramThatCannotStartFailsAndLeavesNothing) {
    auto r = sh("bad");
    r.shell = "/no/such/shell";
    auto s = svc->spawn(ctx, std::move(r));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Failed to spawn shell: No such file or directory (os error 2)");
    EXPECT_EQ(svc->session_count(), 0u);
    EXPECT_EQ(ctx.flow->size(), 0u);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(rec->all().empty());
}

TEST_F(PtyFixture, SealedBodiesAreRefusedAndNeverTyped) {
    auto r = sh("v");
    r.startup_command = "  vault:v2:AAAA";
    EXPECT_EQ(svc->spawn(ctx, r).error(), "COMMAND_BODY_UNAVAILABLE");
    r.startup_command.reset();
    r.bootstrap_script = "\nvault:AES256:BBBB";
    EXPECT_EQ(svc->spawn(ctx, r).error(), "COMMAND_BODY_UNAVAILABLE");
    EXPECT_EQ(svc->session_count(), 0u);

    spawn(sh("v"));
    EXPECT_EQ(svc->write("v", " vault:v2:CCCC\n").error(), "COMMAND_BODY_UNAVAILABLE");
    // Neither the bare word nor bytes that are not text are inspected.
    ASSERT_TRUE(svc->write("v", "vault\n"));
    ASSERT_TRUE(svc->write("v", "vault:\xFF\n"));
    type("v", "echo W$((3*3))\n");
    ASSERT_TRUE(rec->wait_text("v", "W9"));
    EXPECT_EQ(text("v").find("CCCC"), std::string::npos);
}

TEST_F(PtyFixture, UnknownSessionsAreReportedById) {
    EXPECT_EQ(svc->write("nope", "x").error(), "No PTY session found session_id:nope");
    EXPECT_EQ(svc->resize("nope", 10, 10).error(), "No PTY session found session_id:nope");
    EXPECT_EQ(svc->kill("nope").error(), "No PTY session found session_id:nope");
    EXPECT_FALSE(svc->child_pid_of("nope"));
}

TEST_F(PtyFixture, TheStartupCommandFollowsTheFirstOutputOnce) {
    orv::testing::LogCapture logs;
    auto r = sh("st");
    r.startup_command = "echo S$((40+2))\n";
    spawn(std::move(r));
    ASSERT_TRUE(rec->wait_text("st", "S42\r\n"));
    std::this_thread::sleep_for(timings.startup_delay + 200ms);
    EXPECT_EQ(count_of(text("st"), "S42\r\n"), 1u);
    EXPECT_EQ(logs.count("[PTY] [st] startup command sent bytes:16"), 1u);
}

TEST_F(PtyFixture, ASilentProgramGetsTheStartupCommandAfterTheDelay) {
    auto r = sh("cat");
    r.shell = "/bin/cat";
    r.startup_command = "hello-cat";
    auto start = Clock::now();
    spawn(std::move(r));
    ASSERT_TRUE(rec->wait_text("cat", "hello-cat"));
    EXPECT_GE(Clock::now() - start, timings.startup_delay);
    // The terminal's echo and cat's copy: typed once.
    ASSERT_TRUE(rec->wait_until([&] { return count_of(text("cat"), "hello-cat") == 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count_of(text("cat"), "hello-cat"), 2u);
}

TEST_F(PtyFixture, ABlankStartupCommandIsIgnored) {
    orv::testing::LogCapture logs;
    auto r = sh("blank");
    r.startup_command = " \n\t ";
    spawn(std::move(r));
    type("blank", "echo B$((0+1))\n");
    ASSERT_TRUE(rec->wait_text("blank", "B1"));
    std::this_thread::sleep_for(timings.startup_delay + 100ms);
    EXPECT_FALSE(logs.contains("startup command sent"));
}

TEST_F(PtyFixture, KillEndsTheChildAndTheSessionCanBeReused) {
    orv::testing::LogCapture logs;
    spawn(sh("k"));
    type("k", "echo K$((1+1))\n");
    ASSERT_TRUE(rec->wait_text("k", "K2"));
    auto pid = *svc->child_pid_of("k");
    ASSERT_TRUE(svc->kill("k"));
    EXPECT_EQ(svc->kill("k").error(), "No PTY session found session_id:k");
    EXPECT_FALSE(svc->child_pid_of("k"));
    ASSERT_TRUE(rec->wait_exit("k"));
    ASSERT_TRUE(rec->wait_until([&] { return logs.contains("INFO [PTY] [k] child reaped status:signal: 1"); }));
    EXPECT_TRUE(logs.contains("INFO [PTY] [k] termination requested"));
    EXPECT_TRUE(process_gone(pid));

    spawn(sh("k"));
    type("k", "echo again-$((2+2))\n");
    ASSERT_TRUE(rec->wait_text("k", "again-4"));
}

TEST_F(PtyFixture, AChildThatIgnoresTheHangUpIsKilledAfterTheGrace) {
    orv::testing::LogCapture logs;
    spawn_stubborn("stubborn");
    auto pid = *svc->child_pid_of("stubborn");
    auto start = Clock::now();
    ASSERT_TRUE(svc->kill("stubborn"));
    ASSERT_TRUE(rec->wait_until([&] { return logs.contains("INFO [PTY] [stubborn] child reaped status:signal: 9"); }));
    EXPECT_GE(Clock::now() - start, timings.reap_grace);
    EXPECT_TRUE(logs.contains("WARN [PTY] [stubborn] child ignored the hang-up, killing it"));
    EXPECT_TRUE(process_gone(pid));
    ASSERT_TRUE(rec->wait_exit("stubborn"));
}

TEST_F(PtyFixture, ALeftoverProcessHoldingTheTerminalDoesNotKeepTheSessionOpen) {
    orv::testing::TempDir dir;
    auto pidfile = (dir / "leftover.pid").string();
    auto r = sh("left");
    r.shell = "/usr/bin/env";
    r.args = std::vector<std::string>{
        "sh", "-c", "setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 30' & echo L$((1+1)); exec sleep 30"};
    spawn(std::move(r));
    ASSERT_TRUE(rec->wait_text("left", "L2"));
    ASSERT_TRUE(rec->wait_until([&] { return !orv::testing::read_file(pidfile).empty(); }));
    auto leftover = std::stoi(orv::testing::read_file(pidfile));
    ASSERT_TRUE(svc->kill("left"));
    EXPECT_TRUE(rec->wait_exit("left", 3s));
    ::kill(leftover, SIGKILL);
}

TEST_F(PtyFixture, SpawningUnderALiveIdEndsTheOldSessionAndSilencesIt) {
    orv::testing::LogCapture logs;
    spawn(sh("dup"));
    type("dup", "echo old-$((5+5))\n");
    ASSERT_TRUE(rec->wait_text("dup", "old-10"));
    auto old_pid = *svc->child_pid_of("dup");
    auto before = rec->events_of("dup").size();

    spawn(sh("dup"));
    EXPECT_EQ(svc->session_count(), 1u);
    EXPECT_TRUE(logs.contains("INFO [PTY] [dup] replacing live session, ending its child"));
    ASSERT_TRUE(wait_gone(old_pid));
    type("dup", "echo new-$((6+6))\n");
    ASSERT_TRUE(rec->wait_text("dup", "new-12"));
    std::this_thread::sleep_for(300ms);
    // The old reader saw its output end but sent nothing under the reused id.
    auto ev = rec->events_of("dup");
    for (std::size_t i = before; i < ev.size(); ++i) EXPECT_NE(ev[i]["event"], "pty_exit") << ev[i].dump();
    EXPECT_NE(*svc->child_pid_of("dup"), old_pid);
}

TEST_F(PtyFixture, APausedSessionHoldsItsOutputUntilResumed) {
    spawn(sh("p"));
    type("p", "echo ready-$((1+1))\n");
    ASSERT_TRUE(rec->wait_text("p", "ready-2"));
    ctx.flow->set_paused("p", true);
    type("p", "echo held-$((1+2))\n");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(text("p").find("held-3"), std::string::npos);
    ctx.flow->set_paused("p", false);
    ASSERT_TRUE(rec->wait_text("p", "held-3"));
}

TEST_F(PtyFixture, TerminateAllEndsEverySessionBeforeItReturns) {
    // Shells that ignore their hang-up are killed after the grace period, each while the others are.
    const std::vector<std::string> ids = {"a", "b", "s1", "s2", "s3"};
    for (const auto& id : ids) {
        if (id.starts_with("s"))
            spawn_stubborn(id);
        else
            spawn(sh(id));
    }
    std::vector<std::uint32_t> pids;
    for (const auto& id : ids) pids.push_back(*svc->child_pid_of(id));

    auto started = Clock::now();
    svc->terminate_all();
    auto took = Clock::now() - started;
    EXPECT_GE(took, timings.reap_grace) << "returns once the stubborn shells are reaped";
    EXPECT_LT(took, 3 * timings.reap_grace) << "one grace period for all of them, not one each";
    EXPECT_EQ(svc->session_count(), 0u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_TRUE(process_gone(pids[i])) << ids[i];
        EXPECT_FALSE(svc->child_pid_of(ids[i])) << ids[i];
        EXPECT_TRUE(rec->wait_exit(ids[i])) << ids[i];
        auto typed = svc->write(ids[i], "x");
        ASSERT_FALSE(typed);
        EXPECT_EQ(typed.error(), "No PTY session found session_id:" + ids[i]);
    }

    svc->terminate_all();  // an empty table: nothing to do
    EXPECT_EQ(svc->session_count(), 0u);
    spawn(sh("a"));  // an id is free again
    EXPECT_EQ(svc->session_count(), 1u);
}

TEST_F(PtyFixture, ALargeWriteIsTypedWhole) {
    auto r = sh("big");
    r.shell = "/usr/bin/env";
    r.args = std::vector<std::string>{"sh", "-c", "stty -echo; echo ready; exec cat"};
    spawn(std::move(r));
    ASSERT_TRUE(rec->wait_text("big", "ready\r\n"));
    std::string input;
    for (int i = 0; i < 4000; ++i) input += "line-" + std::to_string(i) + " of a long paste\n";
    ASSERT_GT(input.size(), 64u * 1024);
    type("big", input);
    ASSERT_TRUE(rec->wait_text("big", "line-3999 of a long paste\r\n", 20s));
    EXPECT_EQ(count_of(text("big"), " of a long paste\r\n"), 4000u);
}

TEST(PtyTimingsDefaults, AreTheProductsValues) {
    PtyTimings t;
    EXPECT_EQ(t.startup_delay, 1500ms);
    EXPECT_EQ(t.bootstrap.deadline, 240s);
    EXPECT_EQ(t.bootstrap.poll, 200ms);
    EXPECT_EQ(t.reap_grace, 2s);
    EXPECT_EQ(PtyService().timings().startup_delay, 1500ms);
}

// A hundred tabs: every shell answers what it is typed, and the terminals add no thread of their own (the one
// output loop may start with the first).
TEST_F(PtyFixture, AHundredTerminalsAnswerAndAddNoThreads) {
    spawn(sh("warm"));
    type("warm", "echo W$((1+1))\r");
    ASSERT_TRUE(rec->wait_text("warm", "W2"));
    const auto before = thread_count(::getpid());
    constexpr int kTabs = 100;
    for (int i = 0; i < kTabs; ++i) spawn(sh("tab" + std::to_string(i)));
    EXPECT_EQ(thread_count(::getpid()), before);
    for (int i = 0; i < kTabs; ++i) type("tab" + std::to_string(i), "echo T$((" + std::to_string(i) + "+1000))\r");
    for (int i = 0; i < kTabs; ++i) {
        const auto id = "tab" + std::to_string(i);
        ASSERT_TRUE(rec->wait_text(id, "T" + std::to_string(i + 1000), 30s)) << id;
    }
    EXPECT_EQ(thread_count(::getpid()), before);
    EXPECT_EQ(svc->terminate_all(), static_cast<std::size_t>(kTabs) + 1);
}
