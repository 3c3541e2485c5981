// Server-detected session expiry and the logout clean-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <future>

#include "auth_fixture.hpp"
#include "flows/session_expiry.hpp"
#include "services/terminal/pty_service.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "utils/web_service_request.hpp"

namespace {

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;
using session_expiry::LogoutReason;

// Every test begins signed in: gtest builds a new fixture object per test, and SetUp stores a
// session and an account and insists that the session file is on disk. A later check that the file
// is gone therefore proves a removal.
struct Expiry : ::testing::Test {
    AppFixture fx;
    void SetUp() override {
        fx.auth()->set_session("sess-1", std::nullopt);
        fx.auth()->set_tarsel_id("acct-1");
        ASSERT_TRUE(std::filesystem::exists(fx.session_file()));
    }
    // Dereferences the current context, so it may be called only while a session is set. It
    // returns a copy, which lets a test keep the context of a session that has since ended or been
    // replaced.
    ApiContext ctx() { return *fx.auth()->api_context(); }
};

// Two rows end the session: a 401 whose JSON status is the integer -5, and a 200 whose
// data.is_login is exactly false when the reply came from a session check. Near misses such as
// -5.0, "-5", a null is_login or a 500 leave it alone.
TEST_F(Expiry, OnlyTheSessionEndedSignsStartTheCleanUp) {
    struct Case {
        std::uint16_t status;
        std::string body;
        bool session_check;
        bool ends;
    } cases[] = {
        {401, R"({"status":-5})", false, true},
        {401, R"({"status":-5.0})", false, false},
        {401, R"({"status":"-5"})", false, false},
        {401, R"({"status":-4})", false, false},
        {401, "", false, false},
        {401, "<html>", false, false},
        {500, R"({"status":-5})", false, false},
        {200, R"({"data":{"is_login":false}})", true, true},
        {200, R"({"data":{"is_login":false}})", false, false},
        {200, R"({"data":{"is_login":null}})", true, false},
        {200, R"({"data":null})", true, false},
        {200, R"({"data":{}})", true, false},
        {200, R"({"is_login":false})", true, false},
    };
    // The event count adds up over the rows, so the wait compares it with a running total: 1 after
    // the first ending row, 2 after the second.
    std::size_t logouts = 0;
    for (const auto& c : cases) {
        // Read before the call, because a changed value right afterwards is how a row is judged to
        // have ended the session, with no waiting for events.
        auto before = fx.auth()->expired_generation();
        session_expiry::check_response(ctx(), c.status, c.body, c.session_check);
        bool ended = fx.auth()->expired_generation() != before;
        EXPECT_EQ(ended, c.ends) << c.status << " " << c.body;
        if (ended) {
            ++logouts;
            // The clean-up must finish before the next sign-in, or it would overlap with the new
            // session. The new session is needed because ctx() has nothing to dereference after a
            // logout.
            ASSERT_TRUE(eventually([&] { return fx.count("auth:loggedOut") == logouts; }));
            fx.auth()->set_session("sess-again", std::nullopt);
        }
    }
}

TEST_F(Expiry, ABurstOfExpiredRepliesLogsOutExactlyOnce) {
    LogCapture logs;
    // Taken once, before the threads start: the first reply to be handled empties api_context(),
    // so a thread calling ctx() itself could find none.
    auto c = ctx();
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([c] { session_expiry::check_response(c, 401, R"({"status":-5})", false); });
    for (auto& t : threads) t.join();
    // Checked before waiting for the event, since the context has to be gone by the time
    // check_response returns, not when the clean-up ends.
    EXPECT_FALSE(fx.auth()->api_context()) << "signed out at once";
    auto out = fx.events->wait_for("auth:loggedOut", 2s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->payload, (json::Value{{"reason", "session_expired"}}));
    // Leaves time for a wrongly started second logout to show up; counting straight after the
    // first event could miss it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fx.count("auth:loggedOut"), 1u);
    EXPECT_EQ(logs.count("INFO [Auth] Logout complete session_expired:true"), 1u);
    EXPECT_FALSE(std::filesystem::exists(fx.session_file()));
    EXPECT_FALSE(fx.auth()->session_id());
    EXPECT_FALSE(fx.auth()->tarsel_id());
    EXPECT_TRUE(fx.auth()->expired_logout());

    session_expiry::check_response(c, 401, R"({"status":-5})", false);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fx.count("auth:loggedOut"), 1u) << "a late reply of the ended session does nothing";
}

TEST_F(Expiry, ARepliesOfAnOlderSessionOrWithoutAHandleChangeNothing) {
    auto old = ctx();
    // Replacing the session makes the context in old outdated, so its expired reply must not sign
    // out sess-2.
    fx.auth()->set_session("sess-2", std::nullopt);
    session_expiry::check_response(old, 401, R"({"status":-5})", false);
    auto handleless = ctx();
    // This context belongs to the current session, so the missing handle is the one reason left
    // for nothing to happen.
    handleless.app_handle.reset();
    session_expiry::check_response(handleless, 401, R"({"status":-5})", false);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fx.auth()->api_context());
    EXPECT_EQ(fx.count("auth:loggedOut"), 0u);
}

TEST_F(Expiry, ExpiredRepliesThroughTheHttpClientLogOutOnce) {
    ServiceServer server([](const HttpRequest&) { return HttpResponse::json(R"({"status":-5})", 401); });
    auto c = ctx();
    std::vector<std::future<void>> calls;
    for (int i = 0; i < 6; ++i)
        calls.push_back(std::async(std::launch::async, [c] {
            // Each thread has its own client but shares the same session context, so six expired
            // replies compete to start one logout.
            QJHttpConfig cfg;
            cfg.api_context = c;
            QJHttpClient client(cfg);
            auto r = run(client.execute("GET", web_origin() + "/api/voice-realtime/benefits"));
            // The caller still receives the ordinary status error; the logout happens beside it
            // and does not replace it.
            EXPECT_EQ(r.error().code, "HTTP_STATUS_ERROR");
        }));
    for (auto& f : calls) f.get();
    ASSERT_TRUE(eventually([&] { return fx.count("auth:loggedOut") == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fx.count("auth:loggedOut"), 1u);
    EXPECT_FALSE(std::filesystem::exists(fx.session_file()));
}

TEST_F(Expiry, TheExpiryRoadRemovesAgentTabsTheUserRoadKeepsThem) {
    EnvGuard env;
    // Points the data directory into the fixture's temporary folder, so the removal of tabs works
    // on the directories made below.
    env.set("XDG_DATA_HOME", (fx.dir.path() / "xdg").string());
    auto tabs = fx.dir.path() / "xdg" / "ai.lumeqard.orvantix.terminal" / "opencode-tabs";
    std::filesystem::create_directories(tabs / "tab-1" / "sub");
    // A file two levels down means that removing tab-1 has to be recursive, while tab-2 covers an
    // empty directory.
    write_file(tabs / "tab-1" / "sub" / "f", "x");
    std::filesystem::create_directories(tabs / "tab-2");
    auto kept =
        run(session_expiry::logout_cleanup(*fx.auth()->app_link(), fx.app.state, std::nullopt, LogoutReason::User));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(std::filesystem::exists(tabs / "tab-1"));
    EXPECT_FALSE(fx.auth()->expired_logout());
    auto out = fx.events->wait_for("auth:loggedOut", 1s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->payload, (json::Value{{"reason", "user"}}));

    // The user road has just signed out, so the expiry road needs a new session and that session's
    // generation to count as current.
    fx.auth()->set_session("s", std::nullopt);
    auto g = fx.auth()->session_generation();
    auto done =
        run(session_expiry::logout_cleanup(*fx.auth()->app_link(), fx.app.state, g, LogoutReason::SessionExpired));
    ASSERT_TRUE(done);
    EXPECT_FALSE(std::filesystem::exists(tabs / "tab-1"));
    EXPECT_FALSE(std::filesystem::exists(tabs / "tab-2"));
    EXPECT_TRUE(fx.auth()->expired_logout());
}

TEST_F(Expiry, AStaleCleanUpDoesNothingAndAUserSignOutAlwaysRuns) {
    LogCapture logs;
    auto g = fx.auth()->session_generation();
    // Setting a session after reading the generation makes g stale, which the expiry road must
    // notice and then leave "newer" in place.
    fx.auth()->set_session("newer", std::nullopt);
    ASSERT_TRUE(
        run(session_expiry::logout_cleanup(*fx.auth()->app_link(), fx.app.state, g, LogoutReason::SessionExpired)));
    EXPECT_EQ(fx.auth()->session_id(), "newer");
    EXPECT_TRUE(logs.lines().empty()) << "a stale run logs nothing";

    fx.auth()->clear();
    ASSERT_TRUE(
        run(session_expiry::logout_cleanup(*fx.auth()->app_link(), fx.app.state, std::nullopt, LogoutReason::User)));
    // The total of one also shows that the stale run above sent no event.
    EXPECT_EQ(fx.count("auth:loggedOut"), 1u) << "signed out already, the user road still runs";
    EXPECT_TRUE(logs.contains("INFO [Auth] Logout complete session_expired:false"));
}

// A running local shell beside the signed-in account.
struct ExpiryWithTerminal : Expiry {
    pty::TerminalContext terminals{std::make_shared<TerminalStream>(), std::make_shared<TerminalFlow>()};
    std::uint32_t shell = 0;

    void SetUp() override {
        // The base set-up goes first because it signs in and checks the session file; the shell is
        // then started beside that account.
        Expiry::SetUp();
        PtyTimings timings;
        timings.reap_grace = 300ms;
        // The service is replaced before the spawn, so the shell is owned by the instance with the
        // short reap grace that the logout will reach through the app state.
        fx.app.state->pty = std::make_shared<PtyService>(timings);
        PtySpawnRequest req;
        req.session_id = "local";
        req.shell = "/bin/sh";
        auto spawned = fx.app.state->pty->spawn(terminals, std::move(req));
        ASSERT_TRUE(spawned) << spawned.error();
        shell = fx.app.state->pty->child_pid_of("local").value();
    }
    // Signal 0 delivers nothing and only tests for the process. Just ESRCH counts as gone, so a
    // permission error still means it exists, and so does a child that has exited but is not yet
    // reaped.
    bool shell_exists() const { return ::kill(static_cast<pid_t>(shell), 0) == 0 || errno != ESRCH; }
};

TEST_F(ExpiryWithTerminal, AServerReportedExpiryEndsTheLocalTerminals) {
    LogCapture logs;
    session_expiry::check_response(ctx(), 401, R"({"status":-5})", false);
    ASSERT_TRUE(fx.events->wait_for("auth:loggedOut", 10s));
    // The terminals have ended before the account is signed out, not at some later point.
    EXPECT_FALSE(shell_exists()) << "pid " << shell;
    // The service must have forgotten the session as well as ended the process: no count, no pid,
    // and a write that fails by name.
    EXPECT_EQ(fx.app.state->pty->session_count(), 0u);
    EXPECT_FALSE(fx.app.state->pty->child_pid_of("local"));
    auto typed = fx.app.state->pty->write("local", "x");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), "No PTY session found session_id:local");
    EXPECT_TRUE(logs.contains("[PTY] [local] child reaped status:"));
    EXPECT_FALSE(logs.contains("[Auth] PTY cleanup failed"));
}

TEST_F(ExpiryWithTerminal, AUserSignOutLeavesTheLocalTerminalRunning) {
    ASSERT_TRUE(
        run(session_expiry::logout_cleanup(*fx.auth()->app_link(), fx.app.state, std::nullopt, LogoutReason::User)));
    EXPECT_EQ(fx.count("auth:loggedOut"), 1u);
    EXPECT_TRUE(shell_exists());
    // The same pid shows that the original shell survived and was not replaced by a new one.
    EXPECT_EQ(fx.app.state->pty->child_pid_of("local"), shell);
    EXPECT_TRUE(fx.app.state->pty->write("local", "echo still here\n"));
}

}  // namespace
