// The shell actor and remote commands against a real sshd: ready before data, typing, resizing, a flood held
// back by a pause, the remote exit, a disconnect, the keepalive on a frozen server, output limits and time
// limits, one-shot connections and the tmux kill on a live and a dialled connection.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>

#include "services/sessions/ssh_tmux.hpp"
#include "services/ssh/ssh_exec.hpp"
#include "ssh_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace orv::testing {
namespace {

TEST_F(SshdShell, ShellSendsReadyFirstThenTypingResizingAndTheRemoteExit) {
    LogCapture logs;
    open_shell("t");
    // The first event is checked on its own, so data that overtook the ready event would fail the
    // test here.
    ASSERT_TRUE(eventually([&] { return !events("t").empty(); }));
    EXPECT_EQ(events("t").front(), (json::Value{{"event", "ssh_shell_ready"}, {"sessionId", "t"}}));

    // The terminal echoes the typed line back, but with its variables unexpanded, so the expanded
    // values waited for below can only come from the remote shell's output.
    ASSERT_TRUE(write("t", "stty size; echo T=$TERM C=$COLORTERM P=$TERM_PROGRAM V=$TERM_PROGRAM_VERSION\n"));
    // stty prints rows before columns, so the default of 80 columns by 24 rows reads "24 80". The
    // remote terminal turns each newline into CR LF.
    ASSERT_TRUE(wait_text("t", "24 80\r\n")) << text("t");
    ASSERT_TRUE(wait_text("t", "T=xterm-256color C=truecolor P=OrvTerminal V=" ORV_VERSION)) << text("t");

    ASSERT_TRUE(rt::block_on(ssh->resize("t", 120, 40)));
    ASSERT_TRUE(write("t", "stty size\n"));
    ASSERT_TRUE(wait_text("t", "40 120\r\n")) << text("t");
    // A character split across reads still arrives whole.
    ASSERT_TRUE(write("t", "printf '\\342\\202'; sleep 0.2; printf '\\254|\\n'\n"));
    // The octal bytes 342 202 and 254 are E2 82 AC, one three-byte character. The sleep sends its
    // last byte in a later read, so a decoder that handled each read alone would break it.
    ASSERT_TRUE(wait_text("t", "\xE2\x82\xAC|")) << text("t");

    ASSERT_TRUE(write("t", "exit 3\n"));
    EXPECT_EQ(end_reason(), "remote exit status:3");
    auto all = events("t");
    EXPECT_EQ(all.back(),
              (json::Value{{"event", "ssh_disconnected"}, {"sessionId", "t"}, {"reason", "remote exit status:3"}}));
    // Neither the resize nor the exit may report readiness a second time.
    EXPECT_EQ(ready_calls, 1);
    EXPECT_FALSE(ssh->has_live_session("t"));
    // Once the shell has ended its id is unknown again, and a late write gets an error instead of
    // being dropped silently.
    EXPECT_EQ(rt::block_on(ssh->write("t", bytes_of_text("x"))).error(), "Session not found: t");
    // No size was set for this session before it opened, hence the fallback source.
    EXPECT_TRUE(logs.contains("INFO [SSH] [t] request_pty cols:80 rows:24 source:fallback"));
    EXPECT_TRUE(logs.contains("INFO [SSH] [t] exit_status:3"));
    // What the user types can hold secrets, so it must not reach the log.
    EXPECT_FALSE(logs.contains("stty size"));
}

TEST_F(SshdShell, TheRendererSizeIsUsedAndADisconnectEndsTheShell) {
    // The size has to be reported before the shell opens, because it goes into the terminal
    // request. The arguments are columns, then rows, and stty shows them the other way round.
    ssh->set_initial_size("r", 132, 43);
    open_shell("r");
    ASSERT_TRUE(write("r", "stty size\n"));
    ASSERT_TRUE(wait_text("r", "43 132\r\n")) << text("r");
    // Opening the first shell used up the connection staged under this id, so a second open finds
    // nothing to take and must leave the running shell alone.
    auto second = rt::block_on(ssh_v2_open_shell(ssh, "r", 80, 24, {stream, flow}, nullptr, nullptr));
    EXPECT_EQ(second.error(), "Session not found (not connected or already has shell): r");
    rt::block_on(ssh_client_disconnect(ssh, "r"));
    EXPECT_EQ(end_reason(), "client disconnect");
}

TEST_F(SshdShell, AFloodHeldBackByAPauseArrivesWholeAndInOrderBeforeTheEnd) {
    open_shell("f");
    // The pause comes after the ready event, so that only the flood is held back and not the
    // opening of the shell.
    ASSERT_TRUE(eventually([&] { return ready_calls == 1; }));
    // Held long enough for the connection's queue of the channel to fill and the server's window to close.
    flow->set_paused("f", true);
    constexpr int kLines = 1500000;
    // The shell joins BE''GIN into BEGIN, so the echo of the typed line never contains the marker
    // and a search finds only the real output.
    ASSERT_TRUE(write("f", "stty -echo; echo BE''GIN; seq 1 " + std::to_string(kLines) + "; exit\n"));
    std::this_thread::sleep_for(1s);
    // While the session is paused, not even the marker that precedes the flood may get through.
    EXPECT_EQ(text("f").find("BEGIN"), std::string::npos);
    flow->set_paused("f", false);

    // The last lines come with the shell's end: nothing of them may be lost to it.
    EXPECT_EQ(end_reason(60s), "remote exit status:0");
    const auto all = text("f");
    const auto begin = all.find("BEGIN\r\n");
    ASSERT_NE(begin, std::string::npos);
    std::string expected;
    // The numbers take 9,388,896 digits and the line ends 3,000,000 bytes, so about 12.4 MB must
    // arrive intact.
    for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\r\n";
    // The marker with its CR LF is seven bytes long. Whatever follows the last number, such as a
    // logout message, is cut off by the length.
    const auto got = all.substr(begin + 7, expected.size());
    // The lengths must agree before the mismatch below, which walks the expected text as far as
    // the received text goes.
    ASSERT_EQ(got.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps two strings of 12 MB out of a failure message, which
    // shows only the offset of the first difference.
    EXPECT_TRUE(got == expected) << "first difference at byte "
                                 << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
    EXPECT_EQ(events("f").back()["event"], "ssh_disconnected");
}

TEST_F(SshdShell, KeepaliveDropsAFrozenServer) {
    open_shell("k", 1);
    ASSERT_TRUE(eventually([&] { return ready_calls == 1; }));
    auto sessions = server->session_pids();
    // With no process to freeze, the test would only wait for an end that never comes.
    ASSERT_FALSE(sessions.empty());
    // A stopped process keeps its TCP connection open and the kernel still acknowledges packets,
    // so only the missing replies can reveal that the server is gone.
    for (auto pid : sessions) SshdServer::signal_tree(pid, SIGSTOP);
    auto started = std::chrono::steady_clock::now();
    auto reason = end_reason(20s);
    // The processes are resumed before anything is checked, so that a failed expectation does not
    // leave them frozen.
    for (auto pid : sessions) SshdServer::signal_tree(pid, SIGCONT);
    EXPECT_EQ(reason, "channel closed");
    // Three unanswered keepalives a second apart, plus the silence before the first.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// Puts a connection named "live" in place for each test, so that commands can run on it without a
// shell being opened.
class SshdExec : public SshdShell {
protected:
    void SetUp() override {
        SshdShell::SetUp();
        // GoogleTest does not stop a derived SetUp when the base one skips or fails, so this has
        // to return by itself.
        if (IsSkipped() || HasFatalFailure()) return;
        auto c = connect("live");
        ASSERT_TRUE(c) << c.error();
        // A live entry on this connection, as a shell would leave it (no actor needed for commands).
        auto staged = ssh->take_staged("live");
        ASSERT_TRUE(staged);
        auto [receiver, sender] = make_session_commands(rt::executor());
        // The fixture keeps the receiving end of the command channel for as long as the test runs,
        // while the live entry gets the sending end.
        commands = receiver;
        ssh->insert_live("live", LiveSession{staged->params, sender, staged->handle});
    }
    // Runs a command on the "live" connection and blocks until it ends, with stdin_text as its
    // input. Without a sink, the output is seen only in the result.
    Result<ExecOutput> script(std::string command, std::string stdin_text, OutputLimit limit,
                              std::chrono::milliseconds timeout = 10s, ExecOutputSink sink = {}) {
        return rt::block_on(
            exec_script(ssh, "live", std::move(command), std::move(stdin_text), timeout, limit, std::move(sink)));
    }
    std::shared_ptr<SessionCommandChannel> commands;
};

TEST_F(SshdExec, OutputLimitsHold) {
    auto exact = script("head -c 3000 /dev/zero", "", OutputLimit::fail_above(3000));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->output.size(), 3000u);
    EXPECT_EQ(exact->exit_status, 0u);
    // The cap is inclusive: 3000 bytes pass, and one more turns the whole call into an error with
    // no partial output.
    auto over = script("head -c 3001 /dev/zero", "", OutputLimit::fail_above(3000));
    EXPECT_EQ(over.error(), "exec_script output exceeded cap:3000");

    std::string seen;
    auto tail = script("sh -s", "i=0; while [ $i -lt 500 ]; do printf '%09d\\n' $i; i=$((i+1)); done; exit 4",
                       OutputLimit::keep_tail(2048), 10s, [&](std::string_view c) { seen += c; });
    ASSERT_TRUE(tail) << tail.error();
    EXPECT_EQ(tail->exit_status, 4u);
    EXPECT_EQ(seen.size(), 5000u);
    EXPECT_EQ(tail->output, seen.substr(5000 - 2048));

    // Error output lands in the same text as normal output.
    auto merged = script("sh -s", "echo to-err >&2", OutputLimit::keep_tail(100));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->output, "to-err\n");
}

TEST_F(SshdExec, TimeLimitsHoldAndExitCodesAreReported) {
    auto started = std::chrono::steady_clock::now();
    // The command would outlast the test, so only the limit of one second can end the call.
    auto slow = script(hang_while_test_runs(), "", OutputLimit::keep_tail(100), 1s);
    EXPECT_EQ(slow.error(), "exec_script timed out after 1s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

    // A non-zero exit code is a normal result here. Errors are kept for commands that could not be
    // run or did not finish.
    EXPECT_EQ(rt::block_on(exec_oneshot(ssh, "live", "exit 7")), 7u);
    EXPECT_EQ(rt::block_on(exec_oneshot(ssh, "live", "true")), 0u);
    ExecTimings quick;
    quick.oneshot = 1s;
    EXPECT_EQ(rt::block_on(exec_oneshot(ssh, "live", hang_while_test_runs(), quick)).error(), "exec_oneshot timed out");
    EXPECT_EQ(rt::block_on(exec_oneshot(ssh, "nope", "true")).error(), "Session not found: nope");

    // cat stops only at the end of its input, so an answer in time shows that the input was sent
    // and then closed. The two-byte character must come back unchanged.
    auto text = rt::block_on(exec_script_timed(ssh, "live", "cat", "h\xC3\xA9llo", 10s));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->output, "h\xC3\xA9llo");
}

TEST_F(SshdExec, OneShotConnectionsRunOnceAndLeaveNothingStaged) {
    EXPECT_EQ(rt::block_on(exec_oneshot_staging(ssh, "once-1", params(), "exit 5")), 5u);
    EXPECT_FALSE(ssh->staged("once-1"));
    auto out = rt::block_on(exec_script_staging(ssh, "once-2", params(), "echo hi; exit 2"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_status, 2u);
    EXPECT_EQ(out->output, "hi\n");
    EXPECT_FALSE(ssh->staged("once-2"));

    auto bad = params();
    // Nothing listens on a free port, so the dial itself fails.
    bad.port = free_loopback_port();
    auto failed = rt::block_on(exec_script_staging(ssh, "once-3", bad, "true"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("SSH connect to 127.0.0.1:" + std::to_string(bad.port) + " failed: ", 0), 0u)
        << failed.error();
    // A failed dial must clean up after itself as a successful run does.
    EXPECT_FALSE(ssh->staged("once-3"));
}

TEST_F(SshdExec, TmuxKillOnTheLiveAndTheDialledConnection) {
    LogCapture logs;
    auto made = rt::block_on(
        exec_oneshot(ssh, "live", "tmux new-session -d -s orv-kill-1 && tmux new-session -d -s orv_kill_2"));
    ASSERT_EQ(made, 0u);
    TmuxKillRequest live;
    live.tmux_name = "orv-kill-1";
    live.live_session_id = "live";
    // The host and user name here could not be dialled, so a result of 0 proves that the live
    // session takes precedence over them.
    live.host = "ignored.invalid";
    live.username = "nobody";
    EXPECT_EQ(rt::block_on(tmux_kill_remote_session(ssh, live)), 0u);
    EXPECT_EQ(rt::block_on(tmux_kill_remote_session(ssh, live)), 1u);  // gone already: tmux's own code
    EXPECT_TRUE(logs.contains("INFO [SSH] tmux_kill live session:live name:orv-kill-1 exit:0"));

    // With no live session id in the request, the kill has to make its own connection from the
    // host, port, user name and key.
    TmuxKillRequest dial;
    dial.tmux_name = "orv_kill_2";
    dial.host = "127.0.0.1";
    dial.port = server->port();
    dial.username = server->user().name;
    dial.private_key = key.private_text;
    EXPECT_EQ(rt::block_on(tmux_kill_remote_session(ssh, dial)), 0u);
    EXPECT_TRUE(logs.contains("INFO [SSH] tmux_kill dial host:127.0.0.1:" + std::to_string(server->port()) +
                              " name:orv_kill_2 via:direct"));
    EXPECT_TRUE(logs.contains("INFO [SSH] tmux_kill dial name:orv_kill_2 exit:0"));
    // Asks the server over the other connection: an exit code of 1 means that the session is
    // really gone.
    EXPECT_EQ(rt::block_on(exec_oneshot(ssh, "live", "tmux has-session -t orv_kill_2")), 1u);
    // The kill's own connection must not have replaced or removed the live entry.
    EXPECT_EQ(ssh->connect_params("live")->host, "127.0.0.1");
}

}  // namespace
}  // namespace orv::testing
