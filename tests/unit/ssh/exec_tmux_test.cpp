/*
 * Checks command execution over SSH channels, the tmux commands built on it, and the opening of an
 * interactive shell. Scripted channels and connections replay prepared messages and record what
 * was requested, so order, limits and error texts can be compared exactly. The tmux tests go from
 * name checks and command lines to a fake program and then to an installed tmux on its own socket.
 * The shell tests follow a session from staged to live, and check that a failed opening leaves
 * neither entry behind.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "services/sessions/ssh_tmux.hpp"
#include "services/ssh/ssh_exec.hpp"
#include "shell_fixture.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orv {
namespace {

using testing::ScriptedChannel;
using namespace std::chrono_literals;

TEST(SshExecOutput, LimitsKeepTheTailOrRefuseAboveTheCap) {
    // Exactly four bytes still fit under a cap of four; the fifth is refused.
    OutputCollector exact(OutputLimit::fail_above(4));
    EXPECT_TRUE(exact.append("ab"));
    EXPECT_TRUE(exact.append("cd"));
    EXPECT_FALSE(exact.append("e"));

    OutputCollector tail(OutputLimit::keep_tail(2048));
    std::string all;
    // 50 chunks of 100 bytes make 5000, so the kept tail starts at byte 2952, in the middle of a
    // chunk. The changing letter would reveal a tail taken from the wrong place.
    for (int i = 0; i < 50; ++i) {
        std::string chunk(100, static_cast<char>('a' + i % 26));
        all += chunk;
        EXPECT_TRUE(tail.append(chunk));
    }
    EXPECT_EQ(tail.output(), all.substr(all.size() - 2048));
    // A character cut at the start of the kept tail becomes U+FFFD in the text form.
    EXPECT_EQ(exec_output_text("\x82\xAC"
                               "ok"),
              "\xEF\xBF\xBD\xEF\xBF\xBD"
              "ok");
}

// Without `end` the channel stays open and silent after its last message, so a reader has to run
// into its time limit. With it, the reader sees the connection end.
std::shared_ptr<ScriptedChannel> scripted(std::vector<ChannelMessage> msgs, bool end = false) {
    auto ch = std::make_shared<ScriptedChannel>();
    for (auto& m : msgs) ch->push(std::move(m));
    if (end) ch->end();
    return ch;
}

TEST(SshExecWait, TheExitStatusIsReadUntilTheChannelCloses) {
    struct Case {
        const char* name;
        std::vector<ChannelMessage> msgs;
        bool end;
        Result<std::uint32_t> want;
    };
    // End-of-file does not finish the wait, since a status may still follow it, as with the 9 in
    // the second case. A channel that sent end-of-file but no status counts as 0, even when it is
    // never closed. Only a channel that sent nothing at all gives the limit error.
    const std::vector<Case> cases = {
        {"status then eof and close", {ChannelExitStatus{4}, ChannelEof{}, ChannelClose{}}, false, 4u},
        {"late status after eof", {ChannelData{{'x'}}, ChannelEof{}, ChannelExitStatus{9}, ChannelClose{}}, false, 9u},
        {"no status", {ChannelEof{}, ChannelClose{}}, false, 0u},
        {"connection lost", {ChannelExitStatus{2}}, true, 2u},
        {"eof but kept open", {ChannelEof{}}, false, 0u},
        {"nothing at all", {}, false, fail("limit")},
    };
    // Two cases wait out the limit; it is long enough that a loaded machine reads the others' messages first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ch = scripted(c.msgs, c.end);
        EXPECT_EQ(rt::block_on(wait_exit_status(ch, 500ms, "limit")), c.want);
    }
}

TEST(SshExecScript, StdinGoesInPiecesThenEndOfFileAndOutputIsCollected) {
    auto ch = scripted({ChannelData{{'o', 'u', 't'}}, ChannelExtendedData{1, {'e', 'r', 'r'}}, ChannelEof{},
                        ChannelExitStatus{1}, ChannelClose{}});
    // 20000 bytes go out as 8192, 8192 and 3616, hence the three writes expected below.
    std::string script(20000, 's');
    std::string seen;
    // The sink receives the chunks of both output streams, in the order they arrive, just as the
    // collected output does.
    auto sink = [&](std::string_view c) { seen += c; };
    auto out = rt::block_on(run_script_on(ch, "sh -s", script, 1s, OutputLimit::keep_tail(100), sink));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->output, "outerr");
    EXPECT_EQ(seen, "outerr");
    EXPECT_EQ(out->exit_status, 1u);
    EXPECT_EQ(ch->written(), script);
    EXPECT_EQ(ch->writes().size(), 3u);  // 8 KiB pieces
    EXPECT_EQ(ch->requests(), (std::vector<std::string>{"exec sh -s", "eof"}));

    // Closing without a status leaves `exit_status` empty here, where `wait_exit_status` would
    // answer 0. Even an empty script is followed by end-of-file, so the remote command does not
    // wait for input.
    auto empty = scripted({ChannelClose{}});
    auto none = rt::block_on(run_script_on(empty, "true", "", 1s, OutputLimit::keep_tail(1), {}));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->exit_status);
    EXPECT_EQ(empty->requests(), (std::vector<std::string>{"exec true", "eof"}));

    // End-of-file alone does not complete a script; the channel has to close. The message counts
    // whole seconds, so a 50 ms limit reads "0s".
    auto open_forever = scripted({ChannelEof{}});
    EXPECT_EQ(rt::block_on(run_script_on(open_forever, "x", "", 50ms, OutputLimit::keep_tail(1), {})).error(),
              "exec_script timed out after 0s");
    auto refused = scripted({});
    refused->exec_error = "refused";
    EXPECT_EQ(rt::block_on(run_script_on(refused, "x", "", 50ms, OutputLimit::keep_tail(1), {})).error(),
              "exec failed: refused");
}

TEST(SshExecLive, ChannelOpeningNeedsALiveSessionAndHasATimeLimit) {
    auto ssh = std::make_shared<SshService>();
    // A staged session is connected but has no shell yet; for this call it counts as not found.
    ssh->insert_staged("staged", StagedConnection{{}, std::make_shared<ConnectionSlot>()});
    EXPECT_EQ(rt::block_on(exec_oneshot(ssh, "staged", "true")).error(), "Session not found: staged");

    auto conn = std::make_shared<testing::ScriptedConnection>();
    auto slot = std::make_shared<ConnectionSlot>();
    slot->connection = conn;
    auto [rx, tx] = make_session_commands(rt::executor());
    ssh->insert_live("live", LiveSession{{}, tx, slot});
    conn->open_error = "administratively prohibited";
    EXPECT_EQ(rt::block_on(exec_oneshot(ssh, "live", "true")).error(),
              "channel_open_session failed: administratively prohibited");
    conn->open_error.reset();
    // Opening takes 300 ms against a limit of 50 ms. The channel queued next would answer with
    // status 3, so the timeout can only come from the opening itself.
    conn->open_delay = 300ms;
    conn->add(scripted({ChannelExitStatus{3}, ChannelClose{}}));
    ExecTimings quick;
    quick.channel_open = 50ms;
    EXPECT_EQ(rt::block_on(exec_oneshot(ssh, "live", "true", quick)).error(), "channel_open_session timed out");
}

TEST(SshTmux, NamesAndTheRemoteCommandLine) {
    // 64 characters is the longest accepted name; the list below starts with 65.
    EXPECT_TRUE(is_safe_tmux_name(std::string(64, 'a')));
    EXPECT_TRUE(is_safe_tmux_name("Work_1-x"));
    // Dot and colon are refused because tmux reads them as separators in a target, the others
    // because they have a meaning to the shell or are not plain ASCII name characters.
    for (std::string bad :
         {std::string(65, 'a'), std::string(), std::string("a.b"), std::string("a:b"), std::string("a b"),
          std::string("a'b"), std::string("a\"b"), std::string("caf\xC3\xA9"), std::string("a$b"), std::string("a;b")})
        EXPECT_FALSE(is_safe_tmux_name(bad)) << bad;
    // The name stands in double quotes inside a single-quoted script, so a quote or dollar sign in
    // it would change the command. The extra folders come after the remote PATH, so programs found
    // there keep precedence.
    EXPECT_EQ(tmux_kill_command_line("work"),
              "sh -c 'PATH=\"$PATH:/usr/local/bin:/opt/homebrew/bin:/opt/local/bin:/usr/sbin:/sbin:$HOME/.local/bin\"; "
              "export PATH; tmux kill-session -t \"work\"'");
}

TEST(SshTmux, SwitchValuesAreCheckedCharacterByCharacter) {
    // Socket paths and window targets need more than session names do: slash, colon, dot and at
    // sign are allowed, and up to 512 characters.
    for (std::string good : {std::string(512, 'a'), std::string("work:1"), std::string("/tmp/tmux-0/default"),
                             std::string("user@host.example-1_x")})
        EXPECT_TRUE(is_safe_tmux_value(good)) << good;
    // The last value gives its length of 3 explicitly; without it the string would stop at the
    // embedded null byte and read as a plain "a".
    for (std::string bad : {std::string(513, 'a'), std::string(), std::string("a b"), std::string("a'b"),
                            std::string("a\\b"), std::string("a;b"), std::string("$x"), std::string("w\xC3\xA9rk"),
                            std::string("a\nb"), std::string("a\0b", 3)})
        EXPECT_FALSE(is_safe_tmux_value(bad)) << bad;
    EXPECT_EQ(tmux_select_window_command_line("/tmp/s", "work:1"), "tmux -S '/tmp/s' select-window -t 'work:1'");
}

TEST(SshTmux, RefusedNamesAndMissingHostParamsStopBeforeAnyRoad) {
    auto ssh = std::make_shared<SshService>();
    testing::LogCapture logs;
    TmuxKillRequest req;
    req.tmux_name = "x.y";
    // Even a local kill is refused for a bad name, so the name check comes before the choice of
    // how to reach tmux.
    req.local_kill = true;
    EXPECT_EQ(rt::block_on(tmux_kill_remote_session(ssh, req)).error(), "invalid tmux session name");
    EXPECT_TRUE(logs.contains("WARN [SSH] tmux_kill rejected unsafe name:x.y"));
    req.tmux_name = "ok";
    req.local_kill = false;
    // A host name alone does not count as host parameters.
    req.host = "h";
    EXPECT_EQ(rt::block_on(tmux_kill_remote_session(ssh, req)).error(), "no live session and no host params");
}

TEST(SshTmux, TheLocalProgramRunsDirectlyAndItsCodeIsTheAnswer) {
    testing::TempDir dir;
    auto fake = dir.path() / "tmux";
    // The fake tmux writes its arguments to a file beside itself, then acts on the third one,
    // which is the session name in "kill-session -t name".
    testing::write_file(fake,
                        "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\ncase \"$3\" in\n"
                        "  gone) exit 1 ;;\n  sig) kill -9 $$ ;;\nesac\nexit 0\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    EXPECT_EQ(kill_local_tmux(fake, "work"), 0);
    EXPECT_EQ(testing::read_file(dir.path() / "args"), "kill-session -t work\n");
    EXPECT_EQ(kill_local_tmux(fake, "gone"), 1);
    // The script kills itself here, so there is no exit code to pass on, and the result is 0.
    EXPECT_EQ(kill_local_tmux(fake, "sig"), 0);
    // `rfind` with position 0 only matches at the start, so this tests the prefix and leaves the
    // system's error text open.
    EXPECT_EQ(kill_local_tmux(dir.path() / "missing", "x").error().rfind("failed to spawn tmux: ", 0), 0u);

    const char* old_path = std::getenv("PATH");
    std::string saved = old_path ? old_path : "";
    ::setenv("PATH", ("/nonexistent:" + dir.path().string()).c_str(), 1);
    auto found = find_local_tmux();
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(found, fake);
}

// Real tmux on a private server folder: the window switch and the kill run tmux directly, and tmux's own
// output and non-zero statuses come back as they were, never as errors.
TEST(SshTmux, RealTmuxSwitchesWindowsAndKillsSessionsWithItsOutputsCaptured) {
    const std::filesystem::path tmux = "/usr/bin/tmux";
    if (!std::filesystem::exists(tmux)) GTEST_SKIP() << "tmux is not installed";
    testing::TempDir dir;
    testing::EnvGuard env;
    // Moves tmux's default socket into the test folder, so the kill without a socket argument does
    // not reach the user's own server.
    env.set("TMUX_TMPDIR", dir.path().string());
    // TMUX is set inside a running tmux session and would point commands at that server.
    env.set("TMUX", std::nullopt);
    const auto sock = (dir.path() / "sock").string();
    testing::ProcessOptions o;
    o.args = {"-S", sock, "new-session", "-d", "-s", "work", "-x", "80", "-y", "24"};
    ASSERT_EQ(testing::run_process(tmux.string(), o).exit_code, 0);
    // The window gets index 5, and -d keeps window 0 current, so the later switch has a visible
    // effect.
    o.args = {"-S", sock, "new-window", "-d", "-t", "work:5"};
    ASSERT_EQ(testing::run_process(tmux.string(), o).exit_code, 0);

    auto current = [&] {
        auto r = run_local_tmux(tmux, {"-S", sock, "display-message", "-p", "-t", "work", "#I"});
        EXPECT_TRUE(r.has_value());
        return r ? r->out : std::string();
    };
    EXPECT_EQ(current(), "0\n");
    auto switched = run_local_tmux(tmux, {"-S", sock, "select-window", "-t", "work:5"});
    ASSERT_TRUE(switched.has_value()) << switched.error();
    EXPECT_EQ(switched->exit_code, 0);
    EXPECT_EQ(current(), "5\n");
    // Window 9 does not exist. The run itself still succeeds as a value; the failure shows in
    // tmux's exit code and error text.
    auto missing = run_local_tmux(tmux, {"-S", sock, "select-window", "-t", "work:9"});
    ASSERT_TRUE(missing.has_value());
    EXPECT_NE(missing->exit_code, 0);
    EXPECT_NE(missing->err.find("9"), std::string::npos) << missing->err;

    // Runs give back their pipes and children.
    auto open_fds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto fds_before = open_fds();
    // Repeating the run makes a descriptor lost on each call show up in the count.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(current(), "5\n");
    EXPECT_EQ(open_fds(), fds_before);
    // -1 means that no child is left at all. A child still running would give 0, and an unreaped
    // one its process id.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

    // The kill names no socket: the default server, which TMUX_TMPDIR puts into the test's folder.
    o.args = {"new-session", "-d", "-s", "gone-soon"};
    ASSERT_EQ(testing::run_process(tmux.string(), o).exit_code, 0);
    EXPECT_EQ(kill_local_tmux(tmux, "gone-soon"), 0);
    // The session is already gone, so tmux answers 1 with a message, which shows that the first
    // kill took effect.
    auto again = run_local_tmux(tmux, {"kill-session", "-t", "gone-soon"});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->exit_code, 1);
    EXPECT_FALSE(again->err.empty());
    // A tmux server runs on in the background after its clients end, so it has to be stopped
    // explicitly.
    o.args = {"-S", sock, "kill-server"};
    testing::run_process(tmux.string(), o);
}

TEST(SshShellOpen, FailuresLeaveNothingLiveAndTheStagedEntryGone) {
    struct Case {
        const char* name;
        std::function<void(testing::ShellFixture&)> setup;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not staged", [](testing::ShellFixture& f) { f.ssh->take_staged("t"); },
         "Session not found (not connected or already has shell): t"},
        {"handle taken", [](testing::ShellFixture& f) { f.ssh->staged("t")->handle->connection.reset(); },
         "libssh handle already consumed for session: t"},
        {"open refused", [](testing::ShellFixture& f) { f.conn->open_error = "no channel"; },
         "Failed to open channel: no channel"},
        {"pty refused", [](testing::ShellFixture& f) { f.ch->pty_error = "no pty"; }, "PTY request failed: no pty"},
        {"shell refused", [](testing::ShellFixture& f) { f.ch->shell_error = "no shell"; },
         "Shell request failed: no shell"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh fixture with "t" staged, and its setup then spoils one
        // thing, so the error belongs to that step.
        testing::ShellFixture f;
        f.stage("t");
        c.setup(f);
        EXPECT_EQ(f.open("t").error(), c.error);
        EXPECT_FALSE(f.ssh->has_live_session("t"));
        // The staged entry is used up whichever step fails, so a new attempt has to stage the
        // session again.
        EXPECT_FALSE(f.ssh->staged("t"));
        EXPECT_EQ(f.flow->size(), 0u);
        EXPECT_TRUE(f.events().empty());
    }
}

TEST(SshShellOpen, RequestsGoInOrderAndRefusedVariablesAreSkipped) {
    testing::ShellFixture f;
    // The server refuses the environment variables. Opening must still succeed, with all three
    // requested between the terminal and the shell.
    f.ch->env_error = "not accepted";
    f.stage("t");
    ASSERT_TRUE(f.open("t", 100, 30));
    EXPECT_EQ(f.ch->requests(), (std::vector<std::string>{"pty xterm-256color 100x30", "env COLORTERM=truecolor",
                                                          "env TERM_PROGRAM=OrvTerminal",
                                                          "env TERM_PROGRAM_VERSION=" ORV_VERSION, "shell"}));
    EXPECT_TRUE(f.ssh->has_live_session("t"));
    EXPECT_EQ(f.ssh->connect_params("t")->host, "h-t");
    // Ends the live session that the test opened, and the reason given shows that the client
    // closed it.
    rt::block_on(ssh_client_disconnect(f.ssh, "t"));
    EXPECT_EQ(f.end_reason(), "client disconnect");
}

TEST(SshShellOpen, TheReportedSizeWinsAndALateReportIsNotWaitedFor) {
    auto ssh = std::make_shared<SshService>();
    // The size is reported before anyone asks, so it is used in place of the 80x24 passed in.
    ssh->set_initial_size("a", 120, 40);
    auto at_once = rt::block_on(choose_terminal_size(ssh, "a", 80, 24, 300ms));
    EXPECT_EQ((std::tuple{at_once.cols, at_once.rows, at_once.source}), (std::tuple{120, 40, std::string("renderer")}));

    auto started = std::chrono::steady_clock::now();
    auto fallback = rt::block_on(choose_terminal_size(ssh, "b", 80, 24, 50ms));
    EXPECT_EQ(fallback.source, "fallback");
    EXPECT_EQ(fallback.cols, 80);
    // Nothing is reported for "b", so the full 50 ms wait passes first; 45 ms leaves some room for
    // timer precision.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 45ms);

    // The report arrives after about 30 ms, well inside the 2 s limit, so the waiting call must
    // pick it up and return 90x20 instead of the fallback.
    std::thread reporter([&] {
        std::this_thread::sleep_for(30ms);
        ssh->set_initial_size("c", 90, 20);
    });
    auto woken = rt::block_on(choose_terminal_size(ssh, "c", 80, 24, 2s));
    // A thread has to be joined before its object is destroyed, otherwise the program terminates.
    reporter.join();
    EXPECT_EQ((std::tuple{woken.cols, woken.rows, woken.source}), (std::tuple{90, 20, std::string("renderer")}));
}

}  // namespace
}  // namespace orv
