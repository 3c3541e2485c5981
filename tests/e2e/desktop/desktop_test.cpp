// The real program under Xvfb with a private session bus: window behaviour checked through X11, the page
// through WebKitGTK's WebDriver (webdriver/page.test.mjs). Each test re-runs itself inside
// `xvfb-run -a dbus-run-session` so that it gets a display and a bus of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "services/store/database.hpp"
#include "sni_watcher.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"
#include "support/update_channel.hpp"
#include "x11_probe.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::TempDir;

namespace {

// xvfb-run with a display number of its own to start from, so that parallel tests rarely meet.
std::vector<std::string> xvfb_args() {
    return {"-a", "-n", std::to_string(100 + ::getpid() % 20000), "-s", "-screen 0 1920x1080x24", "dbus-run-session",
            "--"};
}

bool inside_display() { return std::getenv("ORV_DESKTOP_INNER") != nullptr; }

// Runs the current test again inside Xvfb and a session bus; true when this is already the inner run.
bool run_inside_display() {
    if (inside_display()) return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    orv::testing::ProcessOptions o;
    char self[4096];
    auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    o.args = xvfb_args();
    o.args.push_back(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0));
    o.args.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
    o.env["ORV_DESKTOP_INNER"] = "1";
    // Whatever the program sends to the service (usage events) goes to a closed loopback port.
    o.env["ORVTERMINAL_TEST_CONNECT_TO"] = "::127.0.0.1:1";
    o.env["NO_AT_BRIDGE"] = "1";
    o.timeout = 170s;
    auto r = orv::testing::run_process("/usr/bin/xvfb-run", o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    return false;
}

fs::path data_dir(const TempDir& home) { return home.path() / ".local/share/orvantix-terminal"; }

std::string log_of(const TempDir& home) {
    std::error_code ec;
    if (!fs::exists(data_dir(home) / "logs/app.log", ec)) return {};
    return orv::testing::read_log(data_dir(home) / "logs/app.log");
}

void set_setting(const TempDir& home, const std::string& key, const std::string& value) {
    fs::create_directories(data_dir(home));
    auto db = orv::init_open((data_dir(home) / "data.db").string());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE((*db)->set_setting(key, value));
}

// The program started directly (no WebDriver), with its own HOME.
class Program {
public:
    Program(const TempDir& home, std::vector<std::string> args = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("HOME", home.path().c_str(), 1);
            ::unsetenv("XDG_DATA_HOME");
            ::unsetenv("XDG_RUNTIME_DIR");
            std::vector<char*> argv{const_cast<char*>(ORV_MAIN_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(ORV_MAIN_PATH, argv.data());
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status, or nothing while it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

bool wait_for_log(const TempDir& home, const std::string& needle, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (log_of(home).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Runs one WebDriver script of webdriver/ under Xvfb and a private bus; its output, and whether it passed.
orv::testing::ProcessResult run_webdriver_script(const TempDir& home, const std::string& script,
                                                 const std::map<std::string, std::optional<std::string>>& env = {}) {
    orv::testing::ProcessOptions o;
    o.args = xvfb_args();
    for (auto a : {std::string(ORV_NODE_PATH), std::string("--test"), std::string("--test-reporter=spec"),
                   std::string(ORV_WEBDRIVER_DIR) + "/" + script})
        o.args.push_back(a);
    o.env["HOME"] = home.path().string();
    o.env["XDG_DATA_HOME"] = std::nullopt;
    o.env["XDG_RUNTIME_DIR"] = std::nullopt;
    o.env["NO_AT_BRIDGE"] = "1";
    o.env["ORV_MAIN_PATH"] = ORV_MAIN_PATH;
    // Whatever the program sends to the service (usage events) goes to a closed loopback port.
    o.env["ORVTERMINAL_TEST_CONNECT_TO"] = "::127.0.0.1:1";
    for (const auto& [k, v] : env) o.env[k] = v;
    o.timeout = 170s;
    return orv::testing::run_process("/usr/bin/xvfb-run", o);
}

// The page's web processes among the program's descendants (whatever sandbox helper sits between them).
std::vector<pid_t> web_processes(pid_t program) {
    std::vector<pid_t> out;
    std::vector<pid_t> todo{program};
    while (!todo.empty()) {
        auto p = todo.back();
        todo.pop_back();
        for (pid_t c : orv::testing::child_pids(p)) {
            auto comm = orv::testing::read_file("/proc/" + std::to_string(c) + "/comm");
            // comm holds at most 15 characters of the name.
            if (comm.starts_with("WebKitWebProces")) out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

std::size_t count_in(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The program with close_to_tray on and its window up, its tray item made; with a watcher of the test's own
// on the bus (one whose panel shows the items, by default), that watcher has seen the item.
struct ProgramInTray {
    enum class Panel { None, WithoutHost, WithHost };

    std::optional<orv::testing::SniWatcher> watcher;
    TempDir home;
    XProbe x;
    std::optional<Program> program;
    XWin window = 0;

    // Call through ASSERT_NO_FATAL_FAILURE.
    void start(Panel panel = Panel::WithHost) {
        if (panel != Panel::None) {
            watcher.emplace(panel == Panel::WithHost);
            ASSERT_TRUE(watcher->started());
        }
        set_setting(home, "close_to_tray", "true");
        ASSERT_TRUE(x.open());
        program.emplace(home);
        auto w = x.wait_window(20s);
        ASSERT_TRUE(w) << log_of(home);
        window = *w;
        ASSERT_TRUE(wait_for_log(home, "[Tray] created", 20s)) << log_of(home);
        if (watcher) {
            ASSERT_TRUE(watcher->wait_item(20s)) << "the item registers" << log_of(home);
        }
    }

    // With no panel to show the icon, closing the window ends the program instead of hiding it.
    void expect_close_ends_program() {
        x.request_close(window);
        auto code = program->wait_exit(30s);
        ASSERT_TRUE(code) << log_of(home);
        EXPECT_EQ(*code, 0);
        EXPECT_NE(log_of(home).find("[Main] CloseRequested: close_to_tray is on but there is no tray icon — closing"),
                  std::string::npos)
            << log_of(home);
    }
};

}  // namespace

TEST(DesktopPage, WebDriverSessionOnTheEmbeddedPage) {
    TempDir home;
    auto r = run_webdriver_script(home, "page.test.mjs");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("pass 7"), std::string::npos) << r.out << r.err;
}

TEST(DesktopPage, WindowCommandsGlobalShortcutAndFonts) {
    TempDir home;
    auto r = run_webdriver_script(home, "window.test.mjs");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << log_of(home);
    EXPECT_NE(r.out.find("pass 4"), std::string::npos) << r.out << r.err;
}

TEST(DesktopPage, ASilentPageIsTornDownAndReloadedOnce) {
    TempDir home;
    auto r =
        run_webdriver_script(home, "watchdog.test.mjs", {{"ORVANTIX_TERMINAL_RENDERER_WATCHDOG_TIME_DIVISOR", "10"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << log_of(home);
    EXPECT_NE(r.out.find("pass 1"), std::string::npos) << r.out << r.err;
}

// The page's web process killed under the program: the watchdog reloads the page at its next check without
// waiting for the silence, the new page boots, and a second crash within the storm window is only watched.
TEST(DesktopPage, AnEndedWebProcessIsReloadedOnceWithinTheStormWindow) {
    if (!run_inside_display()) return;
    // Periods a tenth of the real ones: a check every 1.5 s, a storm window of 60 s.
    ::setenv("ORVANTIX_TERMINAL_RENDERER_WATCHDOG_TIME_DIVISOR", "10", 1);
    TempDir home;
    Program p(home);
    ASSERT_TRUE(wait_for_log(home, "[RendererWatchdog] first beat source:boot", 30s)) << log_of(home);
    auto first = web_processes(p.pid());
    ASSERT_FALSE(first.empty()) << log_of(home);
    for (auto pid : first) ASSERT_EQ(::kill(pid, SIGKILL), 0);

    ASSERT_TRUE(wait_for_log(home, "[RendererWatchdog] web process terminated reason:crashed", 10s)) << log_of(home);
    ASSERT_TRUE(wait_for_log(home, "[RendererWatchdog] webview reload issued attempt:1", 10s)) << log_of(home);
    ASSERT_TRUE(wait_for_log(home, "[RendererWatchdog] renderer recovered after reload", 20s)) << log_of(home);
    auto log = log_of(home);
    EXPECT_NE(log.find("[RendererWatchdog] tearing down sessions and reloading webview reason:process_terminated"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[RendererWatchdog] sessions torn down forwards:0 managed:0 ssh:0 pty:0 sftp:0"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("source:boot reloads:1"), std::string::npos) << log;
    EXPECT_EQ(log.find("probe_unanswered"), std::string::npos) << "an ended process is not probed first";

    // The reloaded page runs in a new web process; killing that one too is only watched.
    auto second = web_processes(p.pid());
    ASSERT_FALSE(second.empty()) << log_of(home);
    for (auto pid : second) {
        EXPECT_EQ(std::find(first.begin(), first.end(), pid), first.end());
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    ASSERT_TRUE(wait_for_log(home, "storm guard, monitoring only", 10s)) << log_of(home);
    std::this_thread::sleep_for(5s);  // a few more checks
    log = log_of(home);
    EXPECT_EQ(count_in(log, "web process terminated reason:crashed"), 2u) << log;
    EXPECT_EQ(count_in(log, "webview reload issued"), 1u) << log;
    EXPECT_EQ(count_in(log, "storm guard, monitoring only"), 1u) << log;
    EXPECT_FALSE(p.wait_exit(200ms)) << "the program outlives its page's process";
}

// A page hidden in the tray keeps running: however the web view throttles a hidden page, it still beats or
// answers the probe, so its sessions are not torn down behind the user's back.
TEST(DesktopPage, APageHiddenInTheTrayIsNotReloaded) {
    if (!run_inside_display()) return;
    // Periods a fifth of the real ones: silence acts after 24 s, against the page's own 10 s timer, and the
    // probe has 2 s to be answered, which a busy machine still manages.
    ::setenv("ORVANTIX_TERMINAL_RENDERER_WATCHDOG_TIME_DIVISOR", "5", 1);
    ProgramInTray t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    ASSERT_TRUE(wait_for_log(t.home, "[RendererWatchdog] first beat source:boot", 60s)) << log_of(t.home);

    t.x.request_close(t.window);
    ASSERT_TRUE(wait_for_log(t.home, "[Main] CloseRequested: hiding to tray", 20s)) << log_of(t.home);
    ASSERT_TRUE(t.x.wait_viewable(t.window, false, 10s));
    std::this_thread::sleep_for(45s);
    EXPECT_FALSE(t.x.viewable(t.window)) << "still in the tray";
    auto log = log_of(t.home);
    EXPECT_EQ(log.find("tearing down sessions"), std::string::npos) << log;
    EXPECT_EQ(log.find("webview reload"), std::string::npos) << log;
}

TEST(DesktopWindow, OpensAtTheConfiguredSizeAndClosingEndsTheProgram) {
    if (!run_inside_display()) return;
    TempDir home;
    XProbe x;
    ASSERT_TRUE(x.open());
    Program p(home);
    auto w = x.wait_window(20s);
    ASSERT_TRUE(w) << log_of(home);
    auto a = x.attrs(*w);
    EXPECT_EQ(a.width, 1000);
    EXPECT_EQ(a.height, 700);
    auto min = x.min_size(*w);
    ASSERT_TRUE(min);
    EXPECT_EQ(min->first, 700);
    EXPECT_EQ(min->second, 600);

    // Without close_to_tray the close goes ahead: the exit teardown runs and the program ends.
    x.request_close(*w);
    auto code = p.wait_exit(30s);
    ASSERT_TRUE(code) << log_of(home);
    EXPECT_EQ(*code, 0);
    auto log = log_of(home);
    EXPECT_NE(log.find("[Main] ExitRequested — tearing down Mesh sidecar"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Main] CloseRequested: hiding to tray"), std::string::npos);
    EXPECT_EQ(log.find("without ExitRequested"), std::string::npos) << log;
    // The window's state was kept for the next start, without visibility.
    auto state = orv::json::parse_strict(orv::testing::read_file(data_dir(home) / ".window-state.json"));
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["main"]["width"], 1000);
    EXPECT_FALSE((*state)["main"].contains("visible"));
}

TEST(DesktopWindow, CloseToTrayHidesAndASecondStartBringsTheWindowBack) {
    if (!run_inside_display()) return;
    // A panel that shows the tray icon: without one, closing would end the program.
    orv::testing::SniWatcher watcher;
    ASSERT_TRUE(watcher.started());
    TempDir home;
    set_setting(home, "close_to_tray", " true\n");
    XProbe x;
    ASSERT_TRUE(x.open());
    Program first(home);
    auto w = x.wait_window(20s);
    ASSERT_TRUE(w) << log_of(home);
    ASSERT_TRUE(watcher.wait_item(20s)) << log_of(home);

    x.request_close(*w);
    ASSERT_TRUE(wait_for_log(home, "[Main] CloseRequested: hiding to tray", 10s)) << log_of(home);
    EXPECT_TRUE(x.wait_viewable(*w, false, 5s));
    EXPECT_FALSE(first.wait_exit(1s)) << "the program must keep running while hidden";

    // A second start without a link: no window of its own, the running one comes back.
    Program second(home);
    auto code = second.wait_exit(20s);
    ASSERT_TRUE(code) << log_of(home);
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(x.wait_viewable(*w, true, 10s)) << log_of(home);
    EXPECT_EQ(x.program_windows().size(), 1u);
    EXPECT_NE(log_of(home).find("[Main] Single instance: new instance detected, argv: [\""), std::string::npos);
    EXPECT_EQ(log_of(home).find("Single instance forwarding deep link"), std::string::npos);
}

TEST(DesktopWindow, AWindowRestoredOffScreenIsMovedOntoTheMonitor) {
    if (!run_inside_display()) return;
    TempDir home;
    fs::create_directories(data_dir(home));
    orv::testing::write_file(data_dir(home) / ".window-state.json",
                             R"({"main":{"x":-3000,"y":100,"width":1200,"height":800,"maximized":false,)"
                             R"("decorated":true,"fullscreen":false}})");
    XProbe x;
    ASSERT_TRUE(x.open());
    Program p(home);
    auto w = x.wait_window(20s);
    ASSERT_TRUE(w) << log_of(home);
    EXPECT_TRUE(wait_for_log(home, "[Main] Restored window off-screen x:-3000 y:100 — moving to x:360 y:140", 5s))
        << log_of(home);
    auto a = x.attrs(*w);
    EXPECT_EQ(a.x, 360);
    EXPECT_EQ(a.y, 140);
    EXPECT_EQ(a.width, 1200);
    EXPECT_EQ(a.height, 800);
}

TEST(DesktopWindow, WithoutADisplayTheCoreRunsHeadless) {
    TempDir home;
    orv::testing::ProcessOptions o;
    o.env["HOME"] = home.path().string();
    o.env["DISPLAY"] = std::nullopt;
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    o.env["XDG_DATA_HOME"] = std::nullopt;
    // Whatever the program sends to the service (usage events) goes to a closed loopback port.
    o.env["ORVTERMINAL_TEST_CONNECT_TO"] = "::127.0.0.1:1";
    o.timeout = 5s;
    // It runs until a stop signal; the timeout ends it, which shows it did not exit at once.
    auto r = orv::testing::run_process(ORV_MAIN_PATH, o);
    EXPECT_TRUE(r.timed_out) << r.out << r.err;
    EXPECT_NE(log_of(home).find("[MemStats] rss_mb:"), std::string::npos);
}

TEST(DesktopTray, TheItemShowsItsMenuOpensTheWindowFromTheTrayAndQuits) {
    if (!run_inside_display()) return;
    ProgramInTray t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    auto& watcher = *t.watcher;
    auto& home = t.home;
    auto& x = t.x;
    auto& p = *t.program;
    const XWin w = t.window;

    auto icon = watcher.item_text("IconName").value_or("");
    EXPECT_TRUE(icon.starts_with("orvterm-tray-light-")) << icon;
    auto theme_path = watcher.item_text("IconThemePath");
    ASSERT_TRUE(theme_path);
    EXPECT_TRUE(fs::exists(fs::path(*theme_path) / (icon + ".png")));
    EXPECT_EQ(fs::status(*theme_path).permissions() & fs::perms::all, fs::perms::owner_all);

    auto menu = watcher.menu();
    std::vector<std::string> shown;
    for (const auto& line : menu)
        shown.push_back(line.separator ? "-" : line.label + (line.enabled ? "" : " (disabled)"));
    EXPECT_EQ(shown,
              (std::vector<std::string>{"Open", "Send Feedback...", "-", "Version 0.4.1437 (disabled)", "-", "Quit"}));
    auto log = log_of(home);
    EXPECT_NE(log.find("[Tray] created"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Main] Failed to create tray"), std::string::npos) << log;
    ASSERT_EQ(menu.size(), 6u);

    // With a tray, closing hides the window; the tray's Open brings it back.
    x.request_close(w);
    ASSERT_TRUE(wait_for_log(home, "[Main] CloseRequested: hiding to tray", 10s)) << log_of(home);
    EXPECT_TRUE(x.wait_viewable(w, false, 5s));
    ASSERT_TRUE(watcher.click(menu[0].id));
    EXPECT_TRUE(wait_for_log(home, "[Tray] on_open ok", 10s)) << log_of(home);
    EXPECT_TRUE(x.wait_viewable(w, true, 10s));

    ASSERT_TRUE(watcher.click(menu[1].id));
    EXPECT_TRUE(wait_for_log(home, "[Tray] on_feedback emit:app:open-feedback ok", 10s)) << log_of(home);

    ASSERT_TRUE(watcher.click(menu[5].id));
    auto code = p.wait_exit(30s);
    ASSERT_TRUE(code) << log_of(home);
    EXPECT_EQ(*code, 0);
    log = log_of(home);
    EXPECT_NE(log.find("[Tray] on_quit exiting"), std::string::npos) << log;
    EXPECT_NE(log.find("[Main] ExitRequested — tearing down Mesh sidecar"), std::string::npos) << log;
}

// Closing to the tray hides the window only while a panel shows the icon. Without a watcher on the bus, or
// with one that reports no host, the item is made all the same, but nobody would see it: closing ends the
// program instead.
TEST(DesktopTray, WithoutAPanelCloseToTrayClosesInstead) {
    if (!run_inside_display()) return;
    using Panel = ProgramInTray::Panel;
    for (Panel panel : {Panel::None, Panel::WithoutHost}) {
        SCOPED_TRACE(panel == Panel::WithoutHost ? "a watcher without a host" : "no watcher");
        ProgramInTray t;
        ASSERT_NO_FATAL_FAILURE(t.start(panel));
        ASSERT_NO_FATAL_FAILURE(t.expect_close_ends_program());
        auto log = log_of(t.home);
        EXPECT_EQ(log.find("[Main] CloseRequested: hiding to tray"), std::string::npos) << log;
        EXPECT_NE(log.find("[Main] ExitRequested — tearing down Mesh sidecar"), std::string::npos) << log;
    }
}

// The program follows the panel: a host that registers later makes closing hide the window, and a watcher
// that leaves the bus makes it close again.
TEST(DesktopTray, CloseToTrayFollowsThePanelComingAndGoing) {
    if (!run_inside_display()) return;
    ProgramInTray t;
    ASSERT_NO_FATAL_FAILURE(t.start(ProgramInTray::Panel::WithoutHost));

    t.watcher->set_host(true);
    ASSERT_TRUE(wait_for_log(t.home, "[Tray] panel host registered:true", 20s)) << log_of(t.home);
    t.x.request_close(t.window);
    ASSERT_TRUE(wait_for_log(t.home, "[Main] CloseRequested: hiding to tray", 10s)) << log_of(t.home);
    ASSERT_TRUE(t.x.wait_viewable(t.window, false, 5s));
    auto menu = t.watcher->menu();
    ASSERT_FALSE(menu.empty());
    ASSERT_TRUE(t.watcher->click(menu[0].id));
    ASSERT_TRUE(t.x.wait_viewable(t.window, true, 10s)) << log_of(t.home);

    t.watcher.reset();
    ASSERT_TRUE(wait_for_log(t.home, "[Tray] panel host registered:false", 20s)) << log_of(t.home);
    ASSERT_NO_FATAL_FAILURE(t.expect_close_ends_program());
}

TEST(DesktopTray, TheInstallItemAppearsOnceAnUpdateIsReadyAndInstallsIt) {
    if (!run_inside_display()) return;
    orv::testing::SniWatcher watcher;
    ASSERT_TRUE(watcher.started());
    TempDir home, service_dir, work;
    orv::testing::DevService svc{service_dir};
    orv::testing::UpdateChannel updates{svc, work};
    // Sent slowly, so that the notice of the new version stays up for a while before the download ends.
    updates.publish("9.9.9", {{"chunk_bytes", 16384}, {"chunk_delay_ms", 150}});
    // The program forked below inherits these: the stand-in, the test key and a first check soon after start.
    for (const auto& [k, v] : updates.env(true))
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
    Program p(home);
    ASSERT_TRUE(watcher.wait_item(20s)) << log_of(home);
    const auto normal_icon = watcher.item_text("IconName").value_or("");
    EXPECT_TRUE(normal_icon.starts_with("orvterm-tray-light-")) << normal_icon;

    // The item as a panel sees it, read often: its tooltip (the title) and its image, each change once.
    std::vector<std::string> titles;
    std::vector<std::string> icons;
    auto look = [&] {
        auto title = watcher.item_text("Title").value_or("");
        auto icon = watcher.item_text("IconName").value_or("");
        if (titles.empty() || titles.back() != title) titles.push_back(title);
        if (icons.empty() || icons.back() != icon) icons.push_back(icon);
    };
    const std::string item = "Restart to install v9.9.9";
    const std::string fresh = "新版本可用\nv9.9.9 已发布";
    const std::string ready = "点击升级\n新版本已下载完成";
    std::optional<int> id;
    auto until = std::chrono::steady_clock::now() + 30s;
    while ((!id || titles.empty() || titles.back() != ready) && std::chrono::steady_clock::now() < until) {
        look();
        for (const auto& line : watcher.menu())
            if (line.label == item) id = line.id;
        std::this_thread::sleep_for(40ms);
    }
    ASSERT_TRUE(id) << log_of(home);
    EXPECT_TRUE(wait_for_log(home, "[Tray] update_tray_for_update phase:install_ready", 5s)) << log_of(home);

    // The notice of the new version showed, then cleared (the normal icon and title came back for a moment,
    // too short to be seen here) before the one of the finished download.
    std::vector<std::string> notices;
    for (const auto& t : titles)
        if (t == fresh || t == ready) notices.push_back(t);
    EXPECT_EQ(notices, (std::vector<std::string>{fresh, ready})) << ::testing::PrintToString(titles);
    auto log = log_of(home);
    for (const char* line :
         {"[TrayNotif] remove applied id:updater.new_version displayed_from:updater.new_version displayed_to:none "
          "displayed_changed:true",
          "[TrayNotif] update_display total:0 winner_id:none restoring:normal",
          "[TrayNotif] set_tray_tooltip ok title:OrvTerminal message:<none>",
          "[TrayNotif] add applied id:updater.ready_to_install displayed_from:none "
          "displayed_to:updater.ready_to_install displayed_changed:true"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    // Both are Info notices: the image leaves the normal icon for the Info strip and steps through its frames,
    // then the last notice's animation settles on the strip's first frame.
    ASSERT_FALSE(icons.empty());
    EXPECT_EQ(icons.front(), normal_icon);
    std::set<std::string> frames;
    for (const auto& icon : icons) {
        if (icon.starts_with("orvterm-tray-info-"))
            frames.insert(icon);
        else
            EXPECT_EQ(icon, normal_icon);
    }
    EXPECT_GE(frames.size(), 3u) << ::testing::PrintToString(icons);
    const std::string started = "[TrayNotif] set_tray_icon ok level:Info animated:true epoch:";
    auto at = log.rfind(started);
    ASSERT_NE(at, std::string::npos) << log;
    auto epoch = std::stoul(log.substr(at + started.size()));
    ASSERT_TRUE(
        wait_for_log(home, fmt::format("[TrayNotif] anim settled level:Info epoch:{} frames_played:48", epoch), 15s))
        << log_of(home);
    EXPECT_TRUE(watcher.item_text("IconName").value_or("").starts_with("orvterm-tray-info-0-"));
    EXPECT_EQ(watcher.item_text("Title"), ready);

    ASSERT_TRUE(watcher.click(*id));
    auto code = p.wait_exit(40s);
    ASSERT_TRUE(code) << log_of(home);
    EXPECT_EQ(orv::testing::read_file(updates.marker()), "9.9.9 --updater-relaunch\n") << log_of(home);
    EXPECT_NE(log_of(home).find("[Tray] on_install_update spawning"), std::string::npos);
    EXPECT_NE(log_of(home).find("[Tray] on_install_update ok"), std::string::npos);
}
