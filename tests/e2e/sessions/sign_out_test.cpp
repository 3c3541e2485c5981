// The two roads of the logout clean-up beside a real sshd: a server-reported session expiry ends the managed
// session, every SSH connection, the SFTP session, the port forward and the local terminal; a user sign-out
// leaves each of them running.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "../forward/relay_support.hpp"
#include "env/service_environment.hpp"
#include "flows/session_expiry.hpp"
#include "flows/session_lifecycle.hpp"
#include "services/auth/auth_service.hpp"
#include "session_state.hpp"
#include "support/event_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace orv {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using session_expiry::LogoutReason;

// Signal 0 delivers nothing and only tests whether the pid can be signalled. A refusal for lack of
// permission still means the process is there, so only ESRCH counts as gone. A child that has
// exited but has not been reaped still exists by this test.
bool process_exists(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

// Polls every 20 ms until the limit. The last call after the loop catches a condition that came
// true during the final sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

class SignOut : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns before app.state is set, and TearDown still runs after it, which is why
        // TearDown checks for a null state first.
        if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
        ASSERT_EQ(sshd.start(), std::nullopt);
        app.state = session_state(data);
        auto& s = *app.state;
        s.sftp = std::make_shared<SftpService>();
        s.sftp->set_known_hosts(s.known_hosts);
        PtyTimings pty_timings;
        pty_timings.reap_grace = 300ms;
        s.pty = std::make_shared<PtyService>(pty_timings);
        s.tracking = std::make_shared<OnceCell<TrackingState>>();
        s.auth = auth_restore_session(data.path(), "https://www." + default_service_settings().primary_domain, {});
        s.auth->set_app_link(AppLink{app.handle.events, app.state});
        s.auth->set_session("sess-1", std::nullopt);
        // connected() looks through what the recorder holds, so the recorder is attached before
        // anything is opened.
        app.handle.events->attach(events);
        open_everything();
    }
    void TearDown() override {
        if (!app.state) return;
        app.state->sessions->cancel_all();
        app.state->ssh->disconnect_all();
        rt::block_on(app.state->port_forwards->stop_all());
        rt::block_on(app.state->sftp->disconnect_all());
    }

    SshConnectParams params() const {
        SshConnectParams p;
        p.host = "127.0.0.1";
        p.port = sshd.port();
        p.username = sshd.user().name;
        p.password = sshd.user().password;
        return p;
    }
    // Searches the whole recorded history, so the answer stays true after a later disconnect. It
    // can tell that a session has come up, not that it is still up.
    bool connected(const std::string& id) const {
        for (const auto& e : events->events())
            if (e.name == "ssh_status" && e.payload["sessionId"] == id && e.payload["status"] == "connected")
                return true;
        return false;
    }

    // A managed session "ms" with a forward "pf" through it, an SFTP session "f" on a connection of its own,
    // and a local terminal "local".
    void open_everything() {
        auto& s = *app.state;
        ASSERT_TRUE(rt::block_on(start_managed_session(app, "ms", session_config(sshd))));
        ASSERT_TRUE(eventually([&] { return connected("ms"); }));
        // Read before the SFTP session logs in: that connection would add a second server process,
        // and the managed session's one could no longer be told apart.
        auto server_side = sshd.session_pids();
        ASSERT_EQ(server_side.size(), 1u);
        managed_server = static_cast<std::uint32_t>(server_side.front());
        // The forward is asked for with local port 0, so the port to probe later is the one
        // returned here.
        auto port = rt::block_on(s.port_forwards->start_local("pf", "ms", 0, "127.0.0.1", sshd.port()));
        ASSERT_TRUE(port) << port.error();
        forward_port = *port;
        // With its own login, this session does not end merely because the managed connection
        // closes, so its end shows that the clean-up reached it.
        auto sftp = rt::block_on(s.sftp->connect_with_host("f", params()));
        ASSERT_TRUE(sftp) << sftp.error();
        PtySpawnRequest req;
        req.session_id = "local";
        req.shell = "/bin/sh";
        auto spawned = s.pty->spawn(terminals, std::move(req));
        ASSERT_TRUE(spawned) << spawned.error();
        // Kept now because the service no longer knows the pid once the terminal has ended, while
        // expect_running still has to look for the process.
        shell = s.pty->child_pid_of("local").value();
    }

    // Each of them is still running (or each has ended).
    void expect_running(bool running) {
        auto& s = *app.state;
        EXPECT_EQ(s.sessions->current_instance("ms").has_value(), running) << "managed session";
        EXPECT_EQ(s.ssh->has_live_session("ms"), running) << "SSH connection";
        EXPECT_EQ(rt::block_on(s.sftp->has_session("f")), running) << "SFTP session";
        EXPECT_EQ(rt::block_on(s.port_forwards->get("pf")).has_value(), running) << "forward";
        int fd = tcp_connect(forward_port);
        EXPECT_EQ(fd >= 0, running) << "forward listener";
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(s.pty->child_pid_of("local").has_value(), running) << "local terminal";
        // Checked without waiting. As an unreaped child still counts as existing, the shell must
        // have been both ended and reaped by now.
        EXPECT_EQ(process_exists(shell), running) << "shell pid " << shell;
        // The server sees the managed session's connection go (its process ends a little after the close).
        EXPECT_TRUE(eventually([&] { return process_exists(managed_server) == running; }, 10s)) << "server side";
    }

    // Members are destroyed in reverse order, so the folder and the server outlive the application
    // state that uses them.
    TempDir data;
    SshdServer sshd;
    App app;
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    pty::TerminalContext terminals{std::make_shared<TerminalStream>(), std::make_shared<TerminalFlow>()};
    std::uint16_t forward_port = 0;
    std::uint32_t shell = 0;
    std::uint32_t managed_server = 0;  // the server's process for the managed session's connection
};

// The clean-up is followed through its event: nearly all the checks after it look once without
// polling, so they hold only if "auth:loggedOut" is sent after the connections and the terminal
// have ended.
TEST_F(SignOut, AServerReportedExpiryEndsEveryConnectionAndTerminal) {
    LogCapture logs;
    session_expiry::check_response(*app.state->auth->api_context(), 401, R"({"status":-5})", false);
    auto out = events->wait_for("auth:loggedOut", 30s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->payload, (json::Value{{"reason", "session_expired"}}));
    expect_running(false);
    // These lines show that the forward and the SFTP session were ended by their own services'
    // bulk stops, not as a side effect of the SSH connection closing.
    EXPECT_TRUE(logs.contains("INFO [PF] stopped forward by stop_all fwd_id:pf"));
    EXPECT_TRUE(logs.contains("INFO [SFTP] [f] disconnected by disconnect_all"));
    EXPECT_FALSE(logs.contains("[Auth] PTY cleanup failed"));
}

// Calls the clean-up directly with the user reason and waits for its result. With `running` true,
// the polled server-side check passes at its first look, so it shows the state right after
// sign-out.
TEST_F(SignOut, AUserSignOutLeavesEveryConnectionAndTerminalRunning) {
    auto done = rt::block_on(session_expiry::logout_cleanup(AppLink{app.handle.events, app.state}, app.state,
                                                            std::nullopt, LogoutReason::User));
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(events->wait_for("auth:loggedOut", 5s));
    expect_running(true);
}

}  // namespace
}  // namespace orv
