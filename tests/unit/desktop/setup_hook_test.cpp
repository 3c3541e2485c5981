#include <gtest/gtest.h>

#include "services/store/database.hpp"
#include "shell/setup_hook.hpp"
#include "shell/startup_tasks.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace orv;
using namespace std::chrono_literals;

namespace {

class RecordingWindow : public MainWindow {
public:
    std::vector<std::string>* trail;
    ScreenPoint pos{-3000, 100};
    ScreenPoint size{1200, 800};
    explicit RecordingWindow(std::vector<std::string>* t) : trail(t) {}
    bool set_always_on_top(bool on) override {
        trail->push_back(on ? "8.1 on_top:true" : "8.1 on_top:false");
        return true;
    }
    std::optional<std::vector<ScreenRect>> available_monitors() override {
        return std::vector<ScreenRect>{{0, 0, 1920, 1080}};
    }
    std::optional<ScreenRect> primary_monitor() override { return ScreenRect{0, 0, 1920, 1080}; }
    std::optional<ScreenPoint> outer_position() override { return pos; }
    std::optional<ScreenPoint> outer_size() override { return size; }
    bool move_to(ScreenPoint p) override {
        trail->push_back("8.3 move:" + std::to_string(p.x) + "," + std::to_string(p.y));
        return true;
    }
    bool save_state_without_visibility() override { return true; }
    bool hide() override { return true; }
    void raise() override {}
};

class FakeHost : public WindowHost {
public:
    std::shared_ptr<MainWindow> w;
    std::shared_ptr<MainWindow> window(std::string_view) override { return w; }
};

SetupOps recording_ops(std::vector<std::string>& t) {
    SetupOps o;
    auto step = [&t](std::string name) { return [&t, name] { t.push_back(name); }; };
    o.register_local_dumps = step("1");
    o.kill_orphan_sidecars = [&t](const std::filesystem::path& p) { t.push_back("2 " + p.filename().string()); };
    o.start_main_thread_watchdog = step("3");
    o.start_renderer_watchdog = step("4");
    o.spawn_mcp_server = step("5");
    o.spawn_mem_stats = step("6");
    o.register_deep_link_listener = step("7");
    o.set_update_channel = [&t](std::string_view v) { t.push_back("8.2 " + std::string(v)); };
    o.register_window_handler = [&t](MainWindow&) { t.push_back("8.4"); };
    o.spawn_startup_sync = step("9");
    o.give_handle_to_sync_and_auth = step("10");
    o.spawn_auto_sync = step("11");
    o.create_tray = [&t]() -> Status {
        t.push_back("12");
        return fail("no tray here");
    };
    o.spawn_retheme = step("13");
    o.start_updater = step("14");
    o.spawn_region_resume = step("15");
    o.init_tracker = [&t]() -> rt::Task<void> {
        t.push_back("16");
        co_return;
    };
    o.give_handle_to_vpn = step("17");
    o.restore_system_proxy = [&t]() -> rt::Task<void> {
        t.push_back("18");
        co_return;
    };
    return o;
}

}  // namespace

TEST(SetupHook, RunsEveryStepInItsOrder) {
    orv::testing::TempDir dir;
    App app;
    app.state = std::make_shared<AppState>();
    app.state->paths = std::make_shared<Paths>(dir.path());
    app.state->db = init_open((dir.path() / "data.db").string()).value();
    ASSERT_TRUE(app.state->db->set_setting("always_on_top", "  true "));
    ASSERT_TRUE(app.state->db->set_setting("update_channel", "Beta "));
    std::vector<std::string> trail;
    FakeHost host;
    host.w = std::make_shared<RecordingWindow>(&trail);
    auto ops = recording_ops(trail);
    orv::testing::LogCapture logs;
    setup(app, host, ops);
    EXPECT_EQ(trail, (std::vector<std::string>{"1",         "2 mesh-state",
                                               "3",         "4",
                                               "5",         "6",
                                               "7",         "8.1 on_top:true",
                                               "8.2 Beta ", "8.3 move:360,140",
                                               "8.4",       "9",
                                               "10",        "11",
                                               "12",        "13",
                                               "14",        "15",
                                               "16",        "17",
                                               "18"}));
    EXPECT_TRUE(logs.contains("INFO [Main] always_on_top from DB: true"));
    EXPECT_TRUE(logs.contains("INFO [Main] Restored window off-screen x:-3000 y:100 — moving to x:360 y:140"));
    EXPECT_TRUE(logs.contains("ERROR [Main] Failed to create tray: no tray here"));
}

TEST(SetupHook, WithoutAMainWindowTheRestStillRuns) {
    App app;
    std::vector<std::string> trail;
    FakeHost host;
    auto ops = recording_ops(trail);
    ops.create_tray = [&trail]() -> Status {
        trail.push_back("12");
        return {};
    };
    orv::testing::LogCapture logs;
    setup(app, host, ops);
    EXPECT_EQ(trail, (std::vector<std::string>{"1", "3", "4", "5", "6", "7", "9", "10", "11", "12", "13", "14", "15",
                                               "16", "17", "18"}));
    EXPECT_TRUE(logs.contains("WARN [Main] close-to-tray: could not find main window"));
    EXPECT_TRUE(logs.contains("INFO [Tray] created"));
}

TEST(SetupHook, AHangingStartUpChoreDoesNotHoldTheWindowForever) {
    App app;
    std::vector<std::string> trail;
    FakeHost host;
    auto ops = recording_ops(trail);
    ops.blocking_limit = 100ms;
    ops.init_tracker = []() -> rt::Task<void> { co_await rt::sleep(std::chrono::hours(1)); };
    orv::testing::LogCapture logs;
    auto start = std::chrono::steady_clock::now();
    setup(app, host, ops);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(trail.back(), "18");
    EXPECT_TRUE(logs.contains("[Main] setup: tracker start did not finish within 100 ms"));
}

TEST(AlwaysOnTop, OnlyTrueAfterTrimming) {
    using R = Result<std::optional<std::string>>;
    EXPECT_TRUE(always_on_top_enabled(R(std::optional<std::string>(" true\n"))));
    for (const char* no : {"True", "1", "yes", ""})
        EXPECT_FALSE(always_on_top_enabled(R(std::optional<std::string>(no))));
    EXPECT_FALSE(always_on_top_enabled(R(std::nullopt)));
    EXPECT_FALSE(always_on_top_enabled(R(fail("db"))));
}

TEST(OffScreenRule, KeepsVisibleWindowsAndCentresOrCornersTheRest) {
    const std::vector<ScreenRect> one{{0, 0, 1920, 1080}};
    const std::optional<ScreenRect> primary = one[0];
    struct Case {
        ScreenPoint pos, size;
        std::optional<ScreenPoint> want;
    };
    const Case cases[] = {
        {{-3000, 100}, {1200, 800}, ScreenPoint{360, 140}},
        {{1920 - 64, 0}, {1000, 200}, std::nullopt},           // 64 px across, 200 down: stays
        {{1920 - 63, 0}, {1000, 200}, ScreenPoint{460, 440}},  // 63 px: moved
        {{5000, 5000}, {2500, 1500}, ScreenPoint{0, 0}},       // larger than the monitor: top-left corner
        {{100, 100}, {1000, 700}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(offscreen_target(one, primary, c.pos, c.size), c.want) << c.pos.x;
    // No primary: the first monitor of the list.
    const std::vector<ScreenRect> two{{1920, 0, 1280, 1024}, {0, 0, 1920, 1080}};
    EXPECT_EQ(offscreen_target(two, std::nullopt, {-5000, 0}, {1280, 1024}), (ScreenPoint{1920, 0}));
    EXPECT_EQ(offscreen_target({}, std::nullopt, {-5000, 0}, {10, 10}), std::nullopt);
}

TEST(RethemeTask, FollowsTheThemeUnlessANoticeIsShownOrNoTrayExists) {
    std::vector<bool> themes{false, true, true, false, true};
    std::size_t i = 0;
    bool notice = false;
    std::vector<bool> set;
    RethemeDeps d;
    d.period = 1ms;
    d.taskbar_is_dark = [&] { return themes[std::min(i++, themes.size() - 1)]; };
    d.notification_displayed = [&] { return notice; };
    d.set_tray_icon = [&](bool dark) -> std::optional<Status> {
        set.push_back(dark);
        if (set.size() == 2) return Status(fail("image refused"));
        return Status{};
    };
    orv::testing::LogCapture logs;
    rt::block_on(retheme_task(d, 4));
    EXPECT_EQ(set, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(logs.contains("INFO [Main] tray re-themed taskbar_dark:true"));
    EXPECT_TRUE(logs.contains("ERROR [Main] tray re-theme failed error:image refused"));
}

TEST(RegionResume, OneEventPerOutageOfTheSameSessionAndNoneDuringSignIn) {
    bool context = false;
    std::uint64_t generation = 7;
    bool signing_in = false;
    int events = 0;
    RegionProbes p;
    p.api_context_available = [&] { return context; };
    p.session_generation = [&] { return generation; };
    p.holds_generation = [&](std::uint64_t g) { return g == generation; };
    p.resolve_regional_origin = []() -> rt::Task<void> { co_return; };
    p.login_attempt_active = [&] { return signing_in; };
    p.lock_session = []() -> rt::Task<std::shared_ptr<void>> { co_return std::make_shared<int>(1); };
    p.tracker_started = [] { return false; };
    p.refresh_tracker_identity = []() -> rt::Task<void> { co_return; };
    p.emit_resumed = [&] { ++events; };
    RegionResume r(p);
    EXPECT_FALSE(rt::block_on(r.pass()));  // no context: marked
    EXPECT_EQ(r.mark(), 7u);
    context = true;
    signing_in = true;
    EXPECT_FALSE(rt::block_on(r.pass()));  // sign-in running: wait
    signing_in = false;
    EXPECT_TRUE(rt::block_on(r.pass()));
    EXPECT_FALSE(rt::block_on(r.pass()));  // still available: nothing more
    EXPECT_EQ(events, 1);

    context = false;
    EXPECT_FALSE(rt::block_on(r.pass()));
    generation = 8;  // a new session while marked
    context = true;
    EXPECT_FALSE(rt::block_on(r.pass()));
    EXPECT_EQ(events, 1);
}

TEST(StartupSync, NoPendingHostsEndsTheTask) {
    orv::testing::TempDir dir;
    App app;
    app.state = std::make_shared<AppState>();
    app.state->db = init_open((dir.path() / "data.db").string()).value();
    StartupSyncDeps d;
    d.delay = 1ms;
    int pushes = 0;
    d.push = [&](Host, bool) -> rt::Task<Status> {
        ++pushes;
        co_return Status{};
    };
    d.settle = [](const Host&) {};
    orv::testing::LogCapture logs;
    rt::block_on(startup_sync_task(app, d));
    EXPECT_EQ(pushes, 0);
    EXPECT_TRUE(logs.contains("INFO [Sync] startup: no pending hosts"));
}
