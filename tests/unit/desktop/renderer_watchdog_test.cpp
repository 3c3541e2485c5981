#include <gtest/gtest.h>

#include <thread>

#include "commands/command.hpp"
#include "flows/renderer_recovery.hpp"
#include "services/diagnostics/renderer_watchdog.hpp"
#include "services/forward/port_forward_service.hpp"
#include "services/terminal/pty_service.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"

using namespace orv;
using namespace std::chrono_literals;

namespace orv {
// The SFTP session table's lock, which a test holds to keep the teardown's SFTP step waiting.
struct SftpServiceAccess {
    static rt::AsyncMutex& table_lock(SftpService& s) { return s.table_m_; }
};
}  // namespace orv

namespace {

// A watchdog on a clock the test moves; the probe's polls move it too.
struct Watch {
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1h;
    std::shared_ptr<RendererWatchdog> dog =
        std::make_shared<RendererWatchdog>(RendererWatchdogTiming{}, [this] { return t; });
    RendererWatchdog::Marks marks;
    RendererWatchdogOps ops;
    std::vector<std::string> trail;
    bool busy = false;
    bool window = true;
    // What the page does when probed: nothing, or answer after this long.
    std::optional<std::chrono::milliseconds> answer_after;
    std::optional<std::chrono::steady_clock::time_point> answer_at;

    Watch() {
        ops.updater_busy = [this] { return busy; };
        ops.eval = [this](const std::string& script) -> std::optional<Status> {
            if (!window) return std::nullopt;
            trail.push_back(script.find("source:'probe'") != std::string::npos ? "probe" : "script");
            if (answer_after) answer_at = t + *answer_after;
            return Status{};
        };
        ops.teardown = [this] { trail.push_back("teardown"); };
        ops.clear_stream = [this] { trail.push_back("clear"); };
        ops.reload_page = [this]() -> std::optional<Status> {
            if (!window) return std::nullopt;
            trail.push_back("reload");
            return Status{};
        };
        ops.sleep = [this](std::chrono::milliseconds d) {
            t += d;
            if (answer_at && t >= *answer_at) {
                answer_at.reset();
                dog->heartbeat("probe", std::nullopt);
            }
        };
    }
    void advance(std::chrono::milliseconds d) { t += d; }
    // One regular tick: 15 s pass, then the decision.
    void tick(std::chrono::milliseconds gap = 15s) {
        t += gap;
        dog->tick(gap, marks, ops);
    }
};

}  // namespace

TEST(RendererWatchdog, BeatsAreCountedBySourceAndFocusAnswersAreNotBeats) {
    orv::testing::LogCapture logs;
    Watch w;
    w.dog->heartbeat("focus_probe", RendererDiagnostics{"visible", "complete", 3, 1000, 700, 1000, -1});
    EXPECT_EQ(w.dog->last_beat_ms(), RendererWatchdog::kNever);
    EXPECT_TRUE(
        logs.contains("INFO [RendererWatchdog] page response source:focus_probe visibility:visible "
                      "ready_state:complete root_children:3 root_width:1000 root_height:700 "
                      "viewport_width:1000 viewport_height:-1"));
    w.advance(1500ms);
    w.dog->heartbeat("boot", std::nullopt);
    EXPECT_EQ(w.dog->last_beat_ms(), 1500u);
    EXPECT_TRUE(logs.contains("INFO [RendererWatchdog] first beat source:boot"));
    w.dog->heartbeat("timer", std::nullopt);
    w.dog->heartbeat("timer", std::nullopt);
    w.dog->heartbeat("probe", std::nullopt);
    w.dog->heartbeat("focus_frame", std::nullopt);
    EXPECT_EQ(w.dog->timer_beats(), 2u);
    EXPECT_EQ(w.dog->probe_beats(), 1u);
    EXPECT_EQ(logs.count("first beat"), 1u);
}

TEST(RendererWatchdog, DiagnosticsNeedAllSevenValuesAsObjectOrArray) {
    json::Value full = {{"visibility", "hidden"}, {"readyState", "loading"}, {"rootChildren", 0},     {"rootWidth", 0},
                        {"rootHeight", 0},        {"viewportWidth", 800},    {"viewportHeight", 600}, {"extra", 1}};
    ASSERT_TRUE(renderer_diagnostics_from_json(full));
    EXPECT_EQ(renderer_diagnostics_from_json(full)->viewport_height, 600);
    auto six = full;
    six.erase("rootHeight");
    EXPECT_FALSE(renderer_diagnostics_from_json(six));
    auto typed = full;
    typed["rootChildren"] = -1;
    EXPECT_FALSE(renderer_diagnostics_from_json(typed));
    EXPECT_TRUE(renderer_diagnostics_from_json(json::Value::array({"visible", "complete", 1, 2, 3, 4, 5})));
    EXPECT_FALSE(renderer_diagnostics_from_json(json::Value::array({"visible", "complete", 1, 2, 3, 4})));
}

TEST(RendererWatchdog, TheCommandRecordsBeatsAndRefusesBadDiagnostics) {
    App app;
    app.renderer_watchdog = std::make_shared<RendererWatchdog>();
    auto call = [&](json::Value args) {
        Result<json::Value> out = fail(std::string("no answer"));
        commands::deliver(app, commands::Invocation{"renderer_heartbeat", std::move(args),
                                                    [&](Result<json::Value> r) { out = std::move(r); }});
        return out;
    };
    EXPECT_EQ(call(json::Value::object()).value(), nullptr);
    EXPECT_EQ(app.renderer_watchdog->timer_beats(), 1u) << "no source counts as the timer";
    auto bad = call({{"source", "timer"}, {"diagnostics", {{"visibility", "visible"}}}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid args `diagnostics` for command `renderer_heartbeat`: "))
        << bad.error();
    EXPECT_FALSE(call({{"source", 5}}));
    EXPECT_EQ(app.renderer_watchdog->timer_beats(), 1u) << "a refused call records nothing";
}

TEST(RendererWatchdog, AnUnarmedPageIsWarnedAboutOnceAndNeverProbed) {
    orv::testing::LogCapture logs;
    Watch w;
    for (int i = 0; i < 7; ++i) w.tick();  // 105 s
    EXPECT_FALSE(logs.contains("never sent a heartbeat"));
    for (int i = 0; i < 20; ++i) w.tick();
    EXPECT_EQ(logs.count("WARN [RendererWatchdog] renderer has never sent a heartbeat since_secs:120 — not reloading "
                         "an unarmed page"),
              1u);
    EXPECT_TRUE(w.trail.empty());
}

TEST(RendererWatchdog, AnUnansweredProbeTearsDownAndReloadsOnceWithinTheStormWindow) {
    orv::testing::LogCapture logs;
    Watch w;
    w.dog->heartbeat("boot", std::nullopt);
    for (int i = 0; i < 7; ++i) w.tick();  // 105 s of silence
    EXPECT_TRUE(w.trail.empty());
    w.tick();  // 120 s
    EXPECT_EQ(w.trail, (std::vector<std::string>{"probe", "teardown", "clear", "reload"}));
    EXPECT_TRUE(
        logs.contains("ERROR [RendererWatchdog] tearing down sessions and reloading webview "
                      "reason:probe_unanswered silent_secs:120 attempt:1"));
    EXPECT_TRUE(logs.contains("INFO [RendererWatchdog] webview reload issued attempt:1"));
    EXPECT_TRUE(w.dog->awaiting_recovery());

    // Still silent: one storm-guard line, no second reload until 600 s after the first.
    w.trail.clear();
    for (int i = 0; i < 38; ++i) w.tick();
    EXPECT_TRUE(w.trail.empty());
    EXPECT_EQ(logs.count("renderer still silent after reload — storm guard"), 1u);
    w.tick();
    w.tick();
    EXPECT_EQ(w.trail, (std::vector<std::string>{"probe", "teardown", "clear", "reload"}));
    EXPECT_EQ(w.dog->reloads(), 2u);

    w.advance(3s);
    w.dog->heartbeat("boot", std::nullopt);
    EXPECT_FALSE(w.dog->awaiting_recovery());
    EXPECT_TRUE(
        logs.contains("WARN [RendererWatchdog] renderer recovered after reload after_ms:3000 source:boot reloads:2"));
}

TEST(RendererWatchdog, AnsweredProbesHoldsAndSleepsKeepThePageAlive) {
    orv::testing::LogCapture logs;
    Watch w;
    w.dog->heartbeat("timer", std::nullopt);
    w.answer_after = 3s;
    for (int i = 0; i < 8; ++i) w.tick();
    EXPECT_EQ(w.trail, std::vector<std::string>{"probe"});
    EXPECT_TRUE(
        logs.contains("WARN [RendererWatchdog] heartbeat timer stalled but the eval probe answered — not "
                      "reloading silent_secs:120"));
    EXPECT_EQ(w.dog->reloads(), 0u);

    // The updater installing: held, one warning per episode.
    w.answer_after.reset();
    w.trail.clear();
    w.busy = true;
    for (int i = 0; i < 12; ++i) w.tick();
    EXPECT_TRUE(w.trail.empty());
    EXPECT_EQ(logs.count("renderer silent but the updater is mid-install/restart — holding"), 1u);

    // A sleep of the machine resets the silence.
    w.busy = false;
    w.tick(45s);
    EXPECT_TRUE(
        logs.contains("tick overran check interval — system sleep or starvation, resetting baseline "
                      "tick_gap_secs:45"));
    for (int i = 0; i < 7; ++i) w.tick();
    EXPECT_TRUE(w.trail.empty());

    // No window: the probe counts as unanswered and the reload is skipped after the teardown.
    w.window = false;
    w.tick();
    EXPECT_EQ(w.trail, (std::vector<std::string>{"teardown", "clear"}));
    EXPECT_TRUE(logs.contains("WARN [RendererWatchdog] probe skipped — no main window"));
    EXPECT_TRUE(logs.contains("ERROR [RendererWatchdog] webview reload skipped — no main window"));
}

// An ended web process is reloaded at the next tick whatever the silence, the sleep or the arming say, and
// without a probe: nothing in a dead page could answer it.
TEST(RendererWatchdog, AnEndedWebProcessIsReloadedAtTheNextTickWithoutAProbe) {
    struct Case {
        const char* what;
        bool beat;
        std::chrono::milliseconds gap;
        const char* reload_line;
    };
    const Case cases[] = {
        {"a page beating until it ended", true, 15s, "reason:process_terminated silent_secs:15 attempt:1"},
        {"a page that never beat", false, 15s, "reason:process_terminated silent_secs:15 attempt:1"},
        {"a tick after a machine sleep", true, 45s, "reason:process_terminated silent_secs:45 attempt:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        orv::testing::LogCapture logs;
        Watch w;
        if (c.beat) w.dog->heartbeat("boot", std::nullopt);
        w.dog->mark_process_terminated("crashed");
        EXPECT_TRUE(logs.contains("WARN [RendererWatchdog] web process terminated reason:crashed"));
        w.tick(c.gap);
        EXPECT_EQ(w.trail, (std::vector<std::string>{"teardown", "clear", "reload"}));
        EXPECT_TRUE(logs.contains(std::string("ERROR [RendererWatchdog] tearing down sessions and reloading webview ") +
                                  c.reload_line))
            << ::testing::PrintToString(logs.lines());
        EXPECT_FALSE(logs.contains("tick overran")) << "the mark goes before the sleep test";
        EXPECT_FALSE(w.dog->process_terminated()) << "a reload clears the mark";
        w.tick();
        EXPECT_EQ(w.dog->reloads(), 1u) << "one reload per ended process";
    }
}

TEST(RendererWatchdog, AnEndedWebProcessWaitsForTheUpdaterAndTheStormWindow) {
    orv::testing::LogCapture logs;
    Watch w;
    w.dog->heartbeat("boot", std::nullopt);
    w.busy = true;
    w.dog->mark_process_terminated("exceeded_memory_limit");
    for (int i = 0; i < 3; ++i) w.tick();
    EXPECT_TRUE(w.trail.empty());
    EXPECT_EQ(logs.count("WARN [RendererWatchdog] renderer silent but the updater is mid-install/restart — holding"),
              1u);
    w.busy = false;
    w.tick();  // 60 s
    EXPECT_EQ(w.trail, (std::vector<std::string>{"teardown", "clear", "reload"}));

    // The reloaded page boots, then its process ends again: only watched until 600 s after the reload.
    w.trail.clear();
    w.advance(2s);
    w.dog->heartbeat("boot", std::nullopt);
    w.dog->heartbeat("timer", std::nullopt);
    w.dog->mark_process_terminated("crashed");
    for (int i = 0; i < 39; ++i) w.tick();  // 587 s after the reload
    EXPECT_TRUE(w.trail.empty());
    EXPECT_EQ(logs.count("ERROR [RendererWatchdog] renderer still silent after reload — storm guard, monitoring only "
                         "silent_secs:15 last_reload_secs:17 window_secs:600"),
              1u);
    EXPECT_EQ(logs.count("storm guard"), 1u);
    w.tick();  // 602 s
    EXPECT_EQ(w.trail, (std::vector<std::string>{"teardown", "clear", "reload"}));
    EXPECT_TRUE(logs.contains("reason:process_terminated silent_secs:600 attempt:2"));
}

TEST(RendererWatchdog, OnlyABootBeatOrAReloadClearsTheEndedMark) {
    orv::testing::LogCapture logs;
    Watch w;
    w.dog->heartbeat("boot", std::nullopt);
    w.dog->mark_process_terminated("terminated_by_api");
    for (auto source : {"timer", "probe", "focus_probe", "focus_frame", "resume"})
        w.dog->heartbeat(source, std::nullopt);
    EXPECT_TRUE(w.dog->process_terminated());
    w.dog->heartbeat("boot", std::nullopt);
    EXPECT_FALSE(w.dog->process_terminated());
    w.tick();
    EXPECT_TRUE(w.trail.empty());
    EXPECT_EQ(w.dog->reloads(), 0u);
}

TEST(RendererWatchdog, StatusLinesComeAtMostOnceAMinute) {
    orv::testing::LogCapture logs;
    Watch w;
    for (int i = 0; i < 8; ++i) w.tick();  // 120 s: the first tick logs, then every fourth
    EXPECT_EQ(logs.count("INFO [RendererWatchdog] status armed:false"), 2u);
    EXPECT_TRUE(
        logs.contains("status armed:false beat_age_ms:15000 timer_beats:0 probe_beats:0 tick_gap_ms:15000 "
                      "updater_busy:false reloads:0"));
}

TEST(RendererWatchdog, TheEnvironmentSwitchKeepsTheThreadFromStarting) {
    orv::testing::LogCapture logs;
    orv::testing::EnvGuard env;
    env.set("ORVANTIX_TERMINAL_NO_RENDERER_WATCHDOG", "");
    RendererWatchdog::start(std::make_shared<RendererWatchdog>(), {});
    EXPECT_TRUE(logs.contains("INFO [RendererWatchdog] disabled via ORVANTIX_TERMINAL_NO_RENDERER_WATCHDOG"));
    EXPECT_FALSE(logs.contains("started heartbeat"));
}

TEST(RendererRecovery, TeardownWithNothingOpenCountsZeroes) {
    orv::testing::LogCapture logs;
    rt::block_on(renderer_recovery::teardown_sessions({}));
    EXPECT_TRUE(logs.contains("INFO [RendererWatchdog] sessions torn down forwards:0 managed:0 ssh:0 pty:0 sftp:0"));
}

// A table held by someone else keeps its step waiting: after the step's limit it is left where it stands,
// without touching the table, and the remaining steps still run (the local terminals end, the other table
// empties).
TEST(RendererRecovery, AStepPastItsLimitIsAbandonedAndTheRestStillRun) {
    struct Case {
        std::string held;  // the step whose table is held
        std::string summary;
    };
    const Case cases[] = {
        {"forwards", "forwards:timeout managed:0 ssh:0 pty:2 sftp:1"},
        {"sftp", "forwards:1 managed:0 ssh:0 pty:2 sftp:timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        orv::testing::LogCapture logs;
        auto forwards = std::make_shared<PortForwardService>(nullptr);
        forwards->table()->map["fwd-1"].info = PortForward{.id = "fwd-1", .ssh_id = "ssh-1", .status = "active"};
        auto sftp = std::make_shared<SftpService>();
        rt::block_on(sftp->insert("sftp-1", SftpSessionEntry{}));
        auto pty = std::make_shared<PtyService>(PtyTimings{.reap_grace = 300ms});
        pty::TerminalContext ctx{std::make_shared<TerminalStream>(), std::make_shared<TerminalFlow>()};
        for (auto id : {"a", "b"}) {
            auto spawned = pty->spawn(ctx, PtySpawnRequest{.session_id = id, .shell = "/bin/sh"});
            ASSERT_TRUE(spawned) << spawned.error();
        }
        ASSERT_EQ(pty->session_count(), 2u);

        renderer_recovery::TeardownServices services{.sftp = sftp, .port_forwards = forwards, .pty = pty};
        rt::AsyncRwLock::WriteGuard held_forwards;
        rt::AsyncMutex::Guard held_sftp;
        if (c.held == "forwards")
            held_forwards = rt::block_on(forwards->table()->lock.write());
        else
            held_sftp = rt::block_on(SftpServiceAccess::table_lock(*sftp).lock());
        ASSERT_TRUE(held_forwards || held_sftp);
        auto started = std::chrono::steady_clock::now();
        rt::block_on(renderer_recovery::teardown_sessions(services));
        auto took = std::chrono::steady_clock::now() - started;

        EXPECT_GE(took, 5s);
        EXPECT_LT(took, 8s);
        EXPECT_EQ(logs.count("WARN [RendererWatchdog] teardown step timed out — continuing with the rest step:" +
                             c.held + " timeout_secs:5"),
                  1u);
        EXPECT_EQ(logs.count("teardown step timed out"), 1u);
        EXPECT_TRUE(logs.contains("INFO [RendererWatchdog] sessions torn down " + c.summary))
            << ::testing::PrintToString(logs.lines());
        EXPECT_EQ(pty->session_count(), 0u);

        // The abandoned stop never got its table, so it must not have emptied it, then or later.
        held_forwards = {};
        held_sftp = {};
        std::this_thread::sleep_for(200ms);
        auto after = rt::block_on(forwards->list());
        bool sftp_kept = rt::block_on(sftp->has_session("sftp-1"));
        if (c.held == "forwards") {
            ASSERT_EQ(after.size(), 1u);
            EXPECT_EQ(after[0].status, "active");
            EXPECT_FALSE(sftp_kept);
        } else {
            EXPECT_TRUE(after.empty());
            EXPECT_TRUE(sftp_kept);
        }
    }
}
