#include <gtest/gtest.h>

#include "core/utf8.hpp"
#include "fake_desktop.hpp"
#include "framework/deep_link.hpp"
#include "services/store/database.hpp"
#include "shell/window_events.hpp"
#include "support/event_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace orv;

namespace {

class FakeWindow : public MainWindow {
public:
    std::vector<std::string> calls;
    std::vector<ScreenRect> monitors{{0, 0, 1920, 1080}};
    std::optional<ScreenRect> primary = ScreenRect{0, 0, 1920, 1080};
    ScreenPoint pos{0, 0};
    ScreenPoint size{1000, 700};
    bool set_always_on_top(bool on) override {
        calls.push_back(on ? "on_top:true" : "on_top:false");
        return true;
    }
    std::optional<std::vector<ScreenRect>> available_monitors() override { return monitors; }
    std::optional<ScreenRect> primary_monitor() override { return primary; }
    std::optional<ScreenPoint> outer_position() override { return pos; }
    std::optional<ScreenPoint> outer_size() override { return size; }
    bool move_to(ScreenPoint p) override {
        calls.push_back("move:" + std::to_string(p.x) + "," + std::to_string(p.y));
        pos = p;
        return true;
    }
    bool save_state_without_visibility() override {
        calls.push_back("save");
        return true;
    }
    bool hide() override {
        calls.push_back("hide");
        return true;
    }
    void raise() override { calls.push_back("raise"); }
};

class FakeHost : public WindowHost {
public:
    std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>();
    std::shared_ptr<MainWindow> window(std::string_view label) override { return label == "main" ? main : nullptr; }
};

struct Fixture {
    orv::testing::TempDir dir;
    App app;
    std::shared_ptr<orv::testing::EventRecorder> events = std::make_shared<orv::testing::EventRecorder>();
    std::vector<std::string> links;
    ShellHooks hooks;
    Fixture() {
        app.state = std::make_shared<AppState>();
        app.state->db = init_open((dir.path() / "data.db").string()).value();
        app.handle.events->attach(events);
        hooks.handle_deep_link = [this](std::string u) { links.push_back(std::move(u)); };
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events->events()) n += e.name == name;
        return n;
    }
};

}  // namespace

TEST(CloseToTray, OnlyTrueAfterTrimmingCounts) {
    for (const char* yes : {"true", " true ", "true\n", "\ttrue\r\n"})
        EXPECT_TRUE(close_to_tray_enabled(std::string(yes))) << yes;
    for (const char* no : {"True", "1", "yes", "", "truee", "t rue"})
        EXPECT_FALSE(close_to_tray_enabled(std::string(no))) << no;
    EXPECT_FALSE(close_to_tray_enabled(std::nullopt));
}

TEST(WindowEvents, CloseWithCloseToTraySavesHidesAndLogsInThatOrder) {
    Fixture f;
    FakeHost host;
    orv::testing::LogCapture logs;
    ASSERT_TRUE(f.app.state->db->set_setting("close_to_tray", "true \n"));
    EXPECT_TRUE(on_window_event(f.app, host, {WindowEventKind::CloseRequested}, f.hooks));
    EXPECT_EQ(host.main->calls, (std::vector<std::string>{"save", "hide"}));
    EXPECT_TRUE(logs.contains("INFO [Main] CloseRequested: hiding to tray"));

    ASSERT_TRUE(f.app.state->db->set_setting("close_to_tray", "True"));
    host.main->calls.clear();
    EXPECT_FALSE(on_window_event(f.app, host, {WindowEventKind::CloseRequested}, f.hooks));
    EXPECT_TRUE(host.main->calls.empty());
}

TEST(WindowEvents, CloseToTrayWithoutATrayIconClosesInstead) {
    Fixture f;
    FakeHost host;
    orv::testing::LogCapture logs;
    ASSERT_TRUE(f.app.state->db->set_setting("close_to_tray", "true"));
    bool tray = false;
    f.hooks.tray_exists = [&] { return tray; };
    EXPECT_FALSE(on_window_event(f.app, host, {WindowEventKind::CloseRequested}, f.hooks));
    EXPECT_TRUE(host.main->calls.empty());
    EXPECT_TRUE(logs.contains("WARN [Main] CloseRequested: close_to_tray is on but there is no tray icon — closing"));
    tray = true;
    EXPECT_TRUE(on_window_event(f.app, host, {WindowEventKind::CloseRequested}, f.hooks));
    EXPECT_EQ(host.main->calls, (std::vector<std::string>{"save", "hide"}));
}

// An icon counts only while a panel shows it (a watcher with a registered host).
TEST(WindowEvents, CloseToTrayHidesOnlyWhileAPanelShowsTheIcon) {
    Fixture f;
    FakeHost host;
    auto desktop = std::make_shared<framework::FakeDesktop>();
    f.app.handle.desktop->set(desktop);
    auto hooks = default_shell_hooks(f.app);
    ASSERT_TRUE(f.app.state->db->set_setting("close_to_tray", "true"));
    struct Case {
        bool icon;
        bool panel;
        bool hides;
    };
    for (auto c : {Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
        SCOPED_TRACE(::testing::Message() << "icon:" << c.icon << " panel:" << c.panel);
        if (c.icon && !desktop->trays.main) {
            ASSERT_TRUE(desktop->trays.create("main", {}, {}, nullptr));
        }
        desktop->trays.host = c.panel;
        host.main->calls.clear();
        const std::vector<std::string> hidden{"save", "hide"};
        EXPECT_EQ(on_window_event(f.app, host, {WindowEventKind::CloseRequested}, hooks), c.hides);
        EXPECT_EQ(host.main->calls, c.hides ? hidden : std::vector<std::string>{});
    }
}

TEST(WindowEvents, FocusGainedProbesAndEmitsOnceFocusLostDoesNothing) {
    Fixture f;
    FakeHost host;
    int probes = 0;
    f.hooks.focus_probe = [&](MainWindow&) { ++probes; };
    on_window_event(f.app, host, {WindowEventKind::Focused, false}, f.hooks);
    EXPECT_EQ(f.count("window:focused"), 0u);
    on_window_event(f.app, host, {WindowEventKind::Focused, true}, f.hooks);
    EXPECT_EQ(probes, 1);
    ASSERT_EQ(f.count("window:focused"), 1u);
    EXPECT_TRUE(f.events->events()[0].payload.is_null());
}

TEST(WindowEvents, PageStartClearsTheStreamAndLogsResumedSessions) {
    Fixture f;
    f.app.terminal_stream = std::make_shared<TerminalStream>();
    f.app.terminal_flow = std::make_shared<TerminalFlow>();
    int cleared = 0;
    std::size_t resumed = 2;
    f.hooks.clear_terminal_stream = [&] { ++cleared; };
    f.hooks.resume_all_terminals = [&] { return resumed; };
    orv::testing::LogCapture logs;
    on_page_load(f.app, PageLoadPhase::Started, f.hooks);
    on_page_load(f.app, PageLoadPhase::Finished, f.hooks);
    EXPECT_EQ(cleared, 1);
    EXPECT_TRUE(logs.contains("[RendererWatchdog] page load event:Started"));
    EXPECT_TRUE(logs.contains("[RendererWatchdog] page load event:Finished"));
    EXPECT_EQ(logs.count("[TerminalFlow] resumed all sessions count:2"), 1u);
    resumed = 0;
    on_page_load(f.app, PageLoadPhase::Started, f.hooks);
    EXPECT_EQ(logs.count("[TerminalFlow] resumed all sessions"), 1u);
}

TEST(DeepLinks, EachLinkGoesToSignInMaskedInTheLogWithOneEventEach) {
    Fixture f;
    orv::testing::LogCapture logs;
    json::Value urls = {"orvantixterminal://cb?token=abcdef123456&x=1", "orvantixterminal://second"};
    on_deep_link(f.app, urls, f.hooks);
    EXPECT_EQ(f.links, (std::vector<std::string>{urls[0], urls[1]}));
    EXPECT_EQ(f.count("auth:deepLink"), 2u);
    EXPECT_TRUE(logs.contains("[Main] Deep link: orvantixterminal://cb?token=REDACTED&x=1"));
    EXPECT_FALSE(logs.contains("abcdef123456"));
    on_deep_link(f.app, json::Value("not an array"), f.hooks);
    on_deep_link(f.app, json::Value::array({1}), f.hooks);
    EXPECT_EQ(f.links.size(), 2u);
}

TEST(SecondInstance, ForwardsEveryLinkArgumentAndRaisesTheWindow) {
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> forwarded;
    };
    const Case cases[] = {
        {{"/bin/orv"}, {}},
        {{"/bin/orv", "orvantixterminal://cb?code=1"}, {"orvantixterminal://cb?code=1"}},
        {{"/bin/orv", "--flag", "a://x", "b://y"}, {"a://x", "b://y"}},
        {{"/bin/orv", "--open=orvantixterminal://x"}, {}},
        {{"/bin/orv", "plain", "x"}, {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        FakeHost host;
        orv::testing::LogCapture logs;
        on_second_instance(f.app, host, c.argv, "/tmp", f.hooks);
        EXPECT_EQ(f.links, c.forwarded);
        EXPECT_EQ(logs.count("[Main] Single instance forwarding deep link:"), c.forwarded.size());
        EXPECT_EQ(logs.count("[Main] Single instance: new instance detected, argv: [\"/bin/orv\""), 1u);
        EXPECT_EQ(host.main->calls, std::vector<std::string>{"raise"});
    }
}

TEST(SecondInstance, TheDeepLinkPluginTakesExactlyOneLinkOfTheScheme) {
    using framework::deep_link_in_args;
    EXPECT_EQ(deep_link_in_args({"p", "orvantixterminal://cb?x=1"}, "orvantixterminal"), "orvantixterminal://cb?x=1");
    EXPECT_EQ(deep_link_in_args({"p", "OrvantixTerminal://cb"}, "orvantixterminal"), "OrvantixTerminal://cb");
    EXPECT_FALSE(deep_link_in_args({"p"}, "orvantixterminal"));
    EXPECT_FALSE(deep_link_in_args({"p", "https://x"}, "orvantixterminal"));
    EXPECT_FALSE(deep_link_in_args({"p", "orvantixterminal://a", "orvantixterminal://b"}, "orvantixterminal"));
    EXPECT_FALSE(deep_link_in_args({"p", "not a url"}, "orvantixterminal"));
}

TEST(LogMasking, SecretsAreRedactedCutsKeepWholeCharacters) {
    EXPECT_EQ(mask_link("orvantixterminal://auth?token=abc&state=s&code=xyz#session_id=q"),
              "orvantixterminal://auth?token=REDACTED&state=s&code=REDACTED#session_id=REDACTED");
    EXPECT_EQ(mask_link("orvantixterminal://auth"), "orvantixterminal://auth");
    EXPECT_EQ(mask_link("x://a?access_token=1&id=2"), "x://a?access_token=REDACTED&id=2");
    // Names are also judged decoded, as the sign-in reader takes them.
    EXPECT_EQ(mask_link("orvantixterminal://auth?session%5Fid=s3cr3t&%74oken=s3cr3t&co%64e=s3cr3t&state=%74oken"),
              "orvantixterminal://auth?session%5Fid=REDACTED&%74oken=REDACTED&co%64e=REDACTED&state=%74oken");
    std::string text(79, 'a');
    text += "é";  // two bytes: 80 and 81
    text += std::string(100, 'b');
    EXPECT_EQ(orv::utf8::truncate(text, 80), std::string(79, 'a'));
    EXPECT_EQ(orv::utf8::truncate("short", 80), "short");
    EXPECT_EQ(debug_argv({"/p", "a\"b", "x://y?token=t"}), R"(["/p", "a\"b", "x://y?token=REDACTED"])");
}
