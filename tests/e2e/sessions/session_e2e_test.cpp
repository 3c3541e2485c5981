// Managed SSH sessions through the headless harness against a real sshd: status sequences with their retry
// waits, the bootstrap script and startup command after every connect, reconnects, remote exit and stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "session_support.hpp"
#include "support/answers.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;

namespace {

// The tests on this fixture need a real sshd; a skip or a failed assertion in SetUp keeps the test
// body from running. Members are destroyed in reverse order, so the signed-in harness goes down
// while the server object still exists.
struct WithSshd : ::testing::Test {
    void SetUp() override {
        if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
        ASSERT_EQ(sshd.start(), std::nullopt);
        ASSERT_TRUE(s.account);
    }
    SshdServer sshd;
    SignedIn s;
};

// The sshd process that carries the session's shell (the newest connection process).
pid_t newest_session(const SshdServer& sshd) {
    // Takes the last pid as the newest, so it relies on session_pids() listing them oldest first.
    // With no connection it yields -1, which callers must rule out before signalling.
    auto pids = sshd.session_pids();
    return pids.empty() ? -1 : pids.back();
}

}  // namespace

TEST(ManagedSession, StartNeedsASignedInAccountAndStopNeedsNothing) {
    TempDir home;
    InvokeDriver h(home);
    // The startup command here is a sealed body, which a signed-in start refuses with its own
    // error. Getting "Not authenticated" instead shows that the account check comes first.
    Value args = {{"sessionId", "x"},
                  {"host", "127.0.0.1"},
                  {"port", 1},
                  {"username", "u"},
                  {"cols", 80},
                  {"rows", 24},
                  {"startupCommand", "vault:v2:sealed"}};
    EXPECT_EQ(h.call("ssh_session_start", args)["err"], "Not authenticated");
    // Stopping an id that never started, with no account, still answers ok.
    EXPECT_ANSWER_OK(h.call("ssh_session_stop", {{"sessionId", "x"}}));
    h.finish();
}

TEST(ManagedSession, SealedBodiesAreRefusedAndAPlainStartIsNot) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    Value args = {{"sessionId", "sealed"}, {"host", "127.0.0.1"}, {"port", free_loopback_port()},
                  {"username", "u"},       {"cols", 80},          {"rows", 24}};
    // Both bodies begin with whitespace and the second has no version part, so the check must look
    // past leading blanks and match on "vault:" alone.
    for (const char* body : {"  vault:v2:abc", "\nvault:x"}) {
        for (const char* key : {"startupCommand", "bootstrapScript"}) {
            Value a = args;
            a[key] = body;
            EXPECT_EQ(s.harness.call("ssh_session_start", a)["err"], "COMMAND_BODY_UNAVAILABLE") << key;
        }
    }
    // A refused start must leave no trace: not even a first "connecting" event for the id.
    EXPECT_TRUE(statuses(s.harness, "sealed").empty());
    Value plain = args;
    // The capital V makes this an ordinary command, as the prefix match is case-sensitive.
    plain["startupCommand"] = "Vault:not-sealed";
    EXPECT_ANSWER_OK(s.harness.call("ssh_session_start", plain));
    EXPECT_ANSWER_OK(s.harness.call("ssh_session_stop", {{"sessionId", "sealed"}}));
}

// The retry waits are the real ones here: this test is the one that holds them.
TEST(ManagedSession, ClosedPortRetriesAfterTwoFiveAndTenSecondsThenGivesUp) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    const auto port = free_loopback_port();
    Value args = {{"sessionId", "closed"}, {"host", "127.0.0.1"}, {"port", port}, {"username", "u"},
                  {"password", "p"},       {"cols", 80},          {"rows", 24}};
    // The start answers ok although the connection then fails; the outcome arrives only through
    // status events.
    EXPECT_ANSWER_OK(s.harness.call("ssh_session_start", args));
    std::vector<std::chrono::steady_clock::time_point> connecting_at;
    // Four attempts are expected: the first one and three retries. The 20 s limit has to exceed
    // the longest wait between two of them, 10 s.
    for (std::size_t n = 1; n <= 4; ++n) {
        ASSERT_TRUE(wait_status_of(s.harness, "closed", "connecting", n, 20s)) << n;
        connecting_at.push_back(std::chrono::steady_clock::now());
    }
    ASSERT_TRUE(wait_status_of(s.harness, "closed", "error", 1, 10s));
    // Leaves time for a stray event after the final error, which the exact comparison below would
    // then catch.
    std::this_thread::sleep_for(300ms);
    auto all = statuses(s.harness, "closed");
    // The first attempt has a null number. Each "reconnecting" carries the number of retries made
    // so far and the wait in milliseconds, and the following "connecting" is one higher:
    // "reconnecting/1/5000" leads to "connecting/2".
    EXPECT_EQ(status_line(all), (std::vector<std::string>{"connecting/null/tcp_handshake", "reconnecting/0/2000",
                                                          "connecting/1/tcp_handshake", "reconnecting/1/5000",
                                                          "connecting/2/tcp_handshake", "reconnecting/2/10000",
                                                          "connecting/3/tcp_handshake", "error/3"}));
    for (const auto& e : all) {
        // Only the failure events are checked for a reason, which must name the port that was
        // tried.
        if (e["status"] != "reconnecting" && e["status"] != "error") continue;
        EXPECT_NE(e["reason"].get<std::string>().find(std::to_string(port)), std::string::npos) << e;
    }
    const std::vector<double> expected = {2.0, 5.0, 10.0};
    // Each gap also includes the failed connect and the polling delay, so the upper margin is
    // wider than the lower one: the 2 s wait passes between 1.7 and 3.5 s, the 10 s wait between
    // 9.7 and 11.5 s.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const double gap = std::chrono::duration<double>(connecting_at[i + 1] - connecting_at[i]).count();
        EXPECT_GT(gap, expected[i] - 0.3) << i;
        EXPECT_LT(gap, expected[i] + 1.5) << i;
    }
    // First and last position differ as soon as the line is logged twice, so this catches a
    // lifecycle that ends more than once.
    EXPECT_EQ(app_log(s).find("lifecycle ended"), app_log(s).rfind("lifecycle ended"));
}

TEST_F(WithSshd, ConnectsRunsTheScriptFirstThenTypesTheStartupCommand) {
    // The account's home is shared by every run: a marker left by an earlier one must not count.
    const auto marker = sshd.user().home / "boot-marker";
    std::filesystem::remove(marker);
    Value args = session_args(sshd, "boot");
    // The shell has to evaluate the sum, so "script-42" can only come from running the script; an
    // echo of its source would show "$((40+2))".
    args["bootstrapScript"] = "echo script-$((40+2)); echo ran > ~/boot-marker";
    args["startupCommand"] = "  echo START-$((1+2))  \n";
    EXPECT_ANSWER_OK(s.harness.call("ssh_session_start", args));
    ASSERT_TRUE(wait_status_of(s.harness, "boot", "connected", 1, 20s));
    // The startup command comes last, so once its result is visible the notice and the script
    // output can be looked up in the same text.
    ASSERT_TRUE(s.harness.wait_until(
        [&] { return s.harness.text_of("boot", "ssh_data").find("START-3") != std::string::npos; }, 20s))
        << s.harness.text_of("boot", "ssh_data");
    EXPECT_EQ(
        status_line(statuses(s.harness, "boot")),
        (std::vector<std::string>{"connecting/null/tcp_handshake", "connecting/null/open_shell", "connected/null"}));
    const auto text = s.harness.text_of("boot", "ssh_data");
    const auto script_out = text.find("script-42");
    const auto notice = text.find("[OrvTerminal] preparing tmux session...");
    ASSERT_NE(script_out, std::string::npos) << text;
    ASSERT_NE(notice, std::string::npos) << text;
    EXPECT_LT(notice, script_out);
    EXPECT_LT(script_out, text.find("START-3"));
    EXPECT_EQ(read_file(marker), "ran\n");
    std::filesystem::remove(marker);
    const auto log = app_log(s);
    EXPECT_NE(log.find("bootstrap script ok"), std::string::npos);
    EXPECT_NE(log.find("startup command sent ok"), std::string::npos);
    EXPECT_ANSWER_OK(s.harness.call("ssh_session_stop", {{"sessionId", "boot"}}));
    ASSERT_TRUE(wait_status_of(s.harness, "boot", "disconnected", 1, 10s));
    auto last = statuses(s.harness, "boot").back();
    EXPECT_EQ(last["reason"], "user_stopped");
    EXPECT_EQ(last["attempt"], nullptr);
}

TEST_F(WithSshd, KilledServerSessionReconnectsAndTypesTheCommandAgain) {
    Value args = session_args(sshd, "drop");
    args["startupCommand"] = "echo AGAIN-$((2*3))";
    EXPECT_ANSWER_OK(s.harness.call("ssh_session_start", args));
    ASSERT_TRUE(wait_status_of(s.harness, "drop", "connected", 1, 20s));
    // The first run has to be seen before the kill; otherwise a second "AGAIN-6" could not be
    // credited to the reconnect.
    ASSERT_TRUE(
        s.harness.wait_until([&] { return count_of(s.harness.text_of("drop", "ssh_data"), "AGAIN-6") >= 1; }, 20s));
    const pid_t victim = newest_session(sshd);
    // A pid of -1 means every reachable process to POSIX kill, so the test must stop here if no
    // connection was found.
    ASSERT_GT(victim, 0);
    SshdServer::signal_tree(victim, SIGKILL);
    ASSERT_TRUE(wait_status_of(s.harness, "drop", "connected", 2, 30s));
    auto all = statuses(s.harness, "drop");
    auto lines = status_line(all);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 7),
              (std::vector<std::string>{"reconnecting/0/2000", "connecting/1/tcp_handshake", "connecting/1/open_shell",
                                        "connected/1"}));
    EXPECT_FALSE(all[3]["reason"].get<std::string>().empty());
    // The terminal text keeps the output from before the drop, so the repeated command shows as a
    // second occurrence.
    ASSERT_TRUE(
        s.harness.wait_until([&] { return count_of(s.harness.text_of("drop", "ssh_data"), "AGAIN-6") >= 2; }, 20s))
        << s.harness.text_of("drop", "ssh_data");
    s.harness.call("ssh_session_stop", {{"sessionId", "drop"}});
}

TEST_F(WithSshd, RemoteExitIsNotReconnectedAndMarksTheForwardsDisconnected) {
    EXPECT_ANSWER_OK(s.harness.call("ssh_session_start", session_args(sshd, "quit")));
    ASSERT_TRUE(wait_status_of(s.harness, "quit", "connected", 1, 20s));
    auto port = s.harness.call(
        "port_forward_start_local",
        {{"forwardId", "q1"}, {"sshId", "quit"}, {"localPort", 0}, {"remoteHost", "127.0.0.1"}, {"remotePort", 9}});
    ASSERT_TRUE(port.contains("ok")) << port;
    // Waits for the shell's first output, so that the exit is typed into a shell that is already
    // running. The "\r" stands for the Enter key.
    ASSERT_TRUE(s.harness.wait_until([&] { return !s.harness.text_of("quit", "ssh_data").empty(); }, 10s));
    EXPECT_TRUE(s.harness.call("ssh_write", {{"sessionId", "quit"}, {"data", bytes_of("exit 7\r")}}).contains("ok"));
    ASSERT_TRUE(wait_status_of(s.harness, "quit", "disconnected", 1, 20s));
    // Longer than the first retry wait of 2 s, so a wrong reconnect would have shown up as further
    // events by now.
    std::this_thread::sleep_for(2500ms);
    auto all = statuses(s.harness, "quit");
    EXPECT_EQ(all.back()["status"], "disconnected");
    EXPECT_EQ(all.back()["reason"], "remote exit status:7");
    // Two "connecting" phases, "connected" and "disconnected" make four.
    EXPECT_EQ(status_line(all).size(), 4u);
    auto got = s.harness.call("port_forward_get", {{"forwardId", "q1"}});
    EXPECT_EQ(got["ok"]["status"], "disconnected") << got;
}

TEST_F(WithSshd, RestartOfTheSameIdLeavesTheNewSessionAlone) {
    Value args = session_args(sshd, "again");
    EXPECT_ANSWER_OK(s.harness.call("ssh_session_start", args));
    ASSERT_TRUE(wait_status_of(s.harness, "again", "connected", 1, 20s));
    args["startupCommand"] = "echo SECOND-$((5+5))";
    // Starts the same id again without a stop, so the start itself has to replace the running
    // session.
    EXPECT_ANSWER_OK(s.harness.call("ssh_session_start", args));
    ASSERT_TRUE(s.harness.wait_until(
        [&] { return s.harness.text_of("again", "ssh_data").find("SECOND-10") != std::string::npos; }, 20s));
    std::this_thread::sleep_for(2500ms);
    // Two complete connects back to back, with no "disconnected" or "reconnecting" between or
    // after them.
    auto lines = status_line(statuses(s.harness, "again"));
    // The replaced task neither reports for the id nor disconnects the new session.
    EXPECT_EQ(lines, (std::vector<std::string>{"connecting/null/tcp_handshake", "connecting/null/open_shell",
                                               "connected/null", "connecting/null/tcp_handshake",
                                               "connecting/null/open_shell", "connected/null"}));
    const auto log = app_log(s);
    EXPECT_NE(log.find("[SessionMgr] [again] stopped had_entry:true"), std::string::npos);
    EXPECT_NE(log.find("start spawned_lifecycle instance:2"), std::string::npos);
    s.harness.call("ssh_session_stop", {{"sessionId", "again"}});
}

TEST_F(WithSshd, StopDuringTheBackoffEndsAtOnce) {
    Value args = session_args(sshd, "wait");
    // Replaces the server's port with one where the connect fails, which puts the session into its
    // 2 s retry wait.
    args["port"] = free_loopback_port();
    EXPECT_ANSWER_OK(s.harness.call("ssh_session_start", args));
    ASSERT_TRUE(wait_status_of(s.harness, "wait", "reconnecting", 1, 10s));
    EXPECT_ANSWER_OK(s.harness.call("ssh_session_stop", {{"sessionId", "wait"}}));
    // The 1 s limit is shorter than the retry wait, so the stop must interrupt the wait and not
    // sit it out.
    ASSERT_TRUE(wait_status_of(s.harness, "wait", "disconnected", 1, 1s));
    EXPECT_EQ(statuses(s.harness, "wait").back()["reason"], "user_stopped");
    // Sleeps past the moment the retry was due. The count stays at three: "connecting",
    // "reconnecting", "disconnected".
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(status_line(statuses(s.harness, "wait")).size(), 3u);
}
