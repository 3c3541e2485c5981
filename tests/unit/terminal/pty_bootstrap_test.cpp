#include <gtest/gtest.h>

#include <thread>

#include "pty_test_support.hpp"
#include "services/terminal/pty_service.hpp"
#include "support/log_capture.hpp"
#include "support/text_count.hpp"

using namespace orv;
using namespace std::chrono_literals;
using orv::testing::count_of;
using orv::testing::TerminalRecorder;

namespace {

std::string notice(std::string_view t) { return pty::notice_text(t); }

struct BootstrapFixture : ::testing::Test {
    std::shared_ptr<TerminalRecorder> rec = std::make_shared<TerminalRecorder>();
    pty::TerminalContext ctx;
    std::shared_ptr<pty::SessionOutput> out;
    pty::BootstrapTimings timings{5s, 20ms};

    void SetUp() override {
        ctx.events->attach(rec);
        out = std::make_shared<pty::SessionOutput>(ctx, "b");
    }
    std::string text() { return rec->text_of("b"); }
};

// A whole session: a shell with a bootstrap script and a startup command.
struct SessionFixture : ::testing::Test {
    std::shared_ptr<TerminalRecorder> rec = std::make_shared<TerminalRecorder>();
    pty::TerminalContext ctx;
    std::unique_ptr<PtyService> svc;

    void SetUp() override {
        ctx.stream = std::make_shared<TerminalStream>();
        ctx.flow = std::make_shared<TerminalFlow>();
        ctx.events->attach(rec);
        PtyTimings t;
        t.startup_delay = 200ms;
        t.reap_grace = 300ms;
        t.bootstrap = {400ms, 20ms};
        svc = std::make_unique<PtyService>(t);
    }
    PtySpawnRequest request(std::string script, std::optional<std::string> startup) {
        PtySpawnRequest r;
        r.session_id = "s";
        r.shell = "/bin/sh";
        r.bootstrap_script = std::move(script);
        r.startup_command = std::move(startup);
        return r;
    }
    std::string text() { return rec->text_of("s"); }
};

}  // namespace

TEST_F(BootstrapFixture, AScriptThatSucceedsShowsItsOutputAfterTheStartNotice) {
    orv::testing::LogCapture logs;
    const std::string script = "echo one\nprintf 'two\\n' >&2\nexit 0\n";
    pty::pty_tmux_bootstrap(out, script, timings);
    ASSERT_TRUE(rec->wait_text("b", "one\r\n"));
    ASSERT_TRUE(rec->wait_text("b", "two\r\n"));
    EXPECT_EQ(text().find(notice("preparing tmux session...")), 0u);
    EXPECT_TRUE(logs.contains("INFO [PTY] [b] local bootstrap start bytes:" + std::to_string(script.size())));
    EXPECT_TRUE(logs.contains("INFO [PTY] [b] local bootstrap ok"));
    EXPECT_EQ(text().find("attaching anyway"), std::string::npos);
}

TEST_F(BootstrapFixture, ANonZeroExitShowsTheFailureNotice) {
    orv::testing::LogCapture logs;
    pty::pty_tmux_bootstrap(out, "echo trying\nexit 3", timings);
    EXPECT_TRUE(logs.contains("WARN [PTY] [b] local bootstrap failed status:exit code: 3"));
    ASSERT_TRUE(rec->wait_text("b", notice("session bootstrap failed - attaching anyway (details in app logs)")));
    ASSERT_TRUE(rec->wait_text("b", "trying\r\n"));
}

TEST_F(BootstrapFixture, AScriptPastItsDeadlineIsKilledWithEverythingItStarted) {
    orv::testing::LogCapture logs;
    timings.deadline = 300ms;
    auto start = std::chrono::steady_clock::now();
    pty::pty_tmux_bootstrap(out, "sleep 30 &\nsleep 30\n", timings);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(logs.contains("WARN [PTY] [b] local bootstrap timed out"));
    EXPECT_NE(text().find(notice("session bootstrap timed out - attaching anyway (details in app logs)")),
              std::string::npos);
}

TEST_F(BootstrapFixture, OutputPastTheLimitEndsInOneTruncationNotice) {
    pty::pty_tmux_bootstrap(out, "head -c 300000 /dev/zero | tr '\\0' x\nhead -c 5000 /dev/zero | tr '\\0' y >&2",
                            timings);
    ASSERT_TRUE(rec->wait_text("b", std::string(kTruncationNotice))) << text().size();
    std::this_thread::sleep_for(100ms);
    auto t = text();
    auto start = notice("preparing tmux session...");
    ASSERT_EQ(t.find(start), 0u);
    t.erase(0, start.size());
    EXPECT_EQ(count_of(t, std::string(kTruncationNotice)), 1u);
    EXPECT_LE(count_of(t, "x") + count_of(t, "y"), kMirrorLimit);
}

TEST_F(BootstrapFixture, TheScriptIsReadWholeBeforeItRuns) {
    // A command that reads standard input finds it empty instead of eating the rest of the script.
    pty::pty_tmux_bootstrap(out, "cat\necho after-cat\n", timings);
    ASSERT_TRUE(rec->wait_text("b", "after-cat\r\n"));
    EXPECT_EQ(count_of(text(), "after-cat"), 1u);
}

TEST_F(SessionFixture, TheStartupCommandIsTypedOnceAfterTheBootstrapAndItsNotices) {
    orv::testing::LogCapture logs;
    ASSERT_TRUE(svc->spawn(ctx, request("echo boot-$((6*7))", "echo after-$((1+1))")));
    ASSERT_TRUE(rec->wait_text("s", "after-2\r\n")) << text();
    auto t = text();
    auto start = t.find(notice("preparing tmux session..."));
    auto boot = t.find("boot-42");
    auto after = t.find("after-2\r\n");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(boot, std::string::npos);
    EXPECT_LT(start, boot);
    EXPECT_LT(boot, after);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(count_of(text(), "after-2\r\n"), 1u);
    EXPECT_EQ(logs.count("[PTY] [s] startup command sent"), 1u);
}

TEST_F(SessionFixture, AFailedOrTimedOutBootstrapStillTypesTheStartupCommand) {
    ASSERT_TRUE(svc->spawn(ctx, request("exit 4", "echo went-$((2+2))")));
    ASSERT_TRUE(rec->wait_text("s", "went-4\r\n")) << text();
    EXPECT_LT(text().find("session bootstrap failed"), text().find("went-4\r\n"));

    ASSERT_TRUE(svc->spawn(ctx, request("sleep 30", "echo late-$((3+3))")));
    ASSERT_TRUE(rec->wait_text("s", "late-6\r\n", 5s)) << text();
    EXPECT_LT(text().find("session bootstrap timed out"), text().find("late-6\r\n"));
}

TEST_F(SessionFixture, TheCredentialMarkerAnnouncesARefreshFirst) {
    ASSERT_TRUE(svc->spawn(ctx, request("echo x # __ORVTERM_OVX_OPENCODE_CONFIG__", std::nullopt)));
    ASSERT_TRUE(rec->wait_text("s", notice("preparing tmux session...")));
    auto t = text();
    auto refresh = t.find(notice("refreshing Orvantix credentials..."));
    ASSERT_NE(refresh, std::string::npos);
    EXPECT_LT(refresh, t.find(notice("preparing tmux session...")));
}

TEST_F(SessionFixture, ThePreparedScriptRunsAndItsNoticeIsShown) {
    std::mutex m;
    std::optional<pty::BootstrapRequest> seen;
    svc->set_bootstrap_preparer([&](pty::BootstrapRequest req) -> rt::Task<pty::PreparedBootstrap> {
        {
            std::lock_guard l(m);
            seen = req;
        }
        co_return pty::PreparedBootstrap{"echo prepared-$((7+1))", "agent ready"};
    });
    auto r = request("echo original", "echo started-$((1+0))");
    r.bootstrap_record_id = "rec-1";
    r.bootstrap_record_host_id = "host-9";
    ASSERT_TRUE(svc->spawn(ctx, r));
    ASSERT_TRUE(rec->wait_text("s", "started-1\r\n")) << text();
    auto t = text();
    EXPECT_NE(t.find("prepared-8"), std::string::npos);
    EXPECT_EQ(t.find("original"), std::string::npos);
    EXPECT_LT(t.find(notice("agent ready")), t.find("prepared-8"));
    std::lock_guard l(m);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->script, "echo original");
    EXPECT_EQ(seen->session_id, "s");
    EXPECT_EQ(seen->record_id, "rec-1");
    EXPECT_EQ(seen->record_host_id, "host-9");
    EXPECT_TRUE(seen->local);
}

TEST_F(SessionFixture, ABlankBootstrapScriptCountsAsAbsent) {
    orv::testing::LogCapture logs;
    ASSERT_TRUE(svc->spawn(ctx, request("  \n ", "echo plain-$((4+4))")));
    ASSERT_TRUE(rec->wait_text("s", "plain-8\r\n")) << text();
    EXPECT_FALSE(logs.contains("local bootstrap start"));
}
