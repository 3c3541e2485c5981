#include <gtest/gtest.h>

#include <thread>

#include "fake_desktop.hpp"
#include "shell/tray.hpp"
#include "shell/tray_notification.hpp"
#include "support/event_recorder.hpp"
#include "support/log_capture.hpp"

using namespace orv;
using namespace orv::framework;
using namespace std::chrono_literals;

namespace {

struct TrayFixture {
    App app;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    orv::testing::LogCapture logs;
    explicit TrayFixture(bool make_tray = true, std::chrono::milliseconds step = 2ms) {
        app.handle.desktop->set(desktop);
        // An updater that has found nothing: its install answers that nothing is downloaded.
        app.updater = std::make_shared<UpdaterService>(std::string("https://updates.invalid"));
        app.tray_notifications = std::make_shared<TrayNotificationManager>(step);
        tray::reset_update_state();
        if (make_tray) {
            EXPECT_TRUE(tray::create_tray(app, *desktop));
        }
    }
    FakeIcon& icon() { return *desktop->trays.main; }
    // Reads the icon the way the main thread would, between two animation steps.
    template <typename F>
    auto read(F f) {
        std::optional<decltype(f(icon()))> out;
        desktop->on_main([&](WindowHost&) { out = f(icon()); });
        return *out;
    }
    bool wait_log(const std::string& needle, std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (logs.contains(needle)) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
};

std::vector<std::string> ids(const std::vector<TrayMenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) out.push_back(e.id.empty() ? "-" : e.id);
    return out;
}

}  // namespace

TEST(TrayMenu, StartsWithOpenFeedbackVersionAndQuitOnTheThemesNormalIcon) {
    TrayFixture f;
    const std::vector<TrayMenuEntry> want{
        {"open", "Open", true}, {"feedback", "Send Feedback...", true},
        {"", "", true},         {"version", "Version 0.4.1437", false},
        {"", "", true},         {"quit", "Quit", true},
    };
    EXPECT_EQ(f.icon().menu, want);
    EXPECT_EQ(f.icon().images, std::vector<std::string>{"orvterm-tray-light"});
    EXPECT_TRUE(f.icon().tooltips.empty());

    TrayFixture dark(false);
    dark.desktop->dark = true;
    ASSERT_TRUE(tray::create_tray(dark.app, *dark.desktop));
    EXPECT_EQ(dark.icon().images, std::vector<std::string>{"orvterm-tray-dark"});
    EXPECT_FALSE(tray::create_tray(dark.app, *dark.desktop)) << "one icon main";
}

TEST(TrayMenu, UpdateStatusRebuildsOnlyWhenTheShownStateChanges) {
    TrayFixture f;
    tray::update_tray_for_update(f.app, true, true, "1.2.3");
    EXPECT_EQ(ids(f.icon().menu),
              (std::vector<std::string>{"open", "feedback", "-", "version", "install_update", "-", "quit"}));
    EXPECT_EQ(f.icon().menu[4].label, "Restart to install v1.2.3");
    EXPECT_TRUE(f.logs.contains(
        "INFO [Tray] update_tray_for_update phase:install_ready has_update:true downloaded:true version:1.2.3 "
        "show_install_item:true"));
    EXPECT_TRUE(f.logs.contains("INFO [Tray] update_tray_for_update applied phase:install_ready version:1.2.3"));

    f.icon().menu.clear();
    tray::update_tray_for_update(f.app, true, true, "1.2.3");
    EXPECT_TRUE(f.icon().menu.empty()) << "not rebuilt";
    EXPECT_TRUE(
        f.logs.contains("DEBUG [Tray] update_tray_for_update skipped unchanged phase:install_ready version:1.2.3"));

    struct Step {
        bool has_update, downloaded;
        std::optional<std::string> version;
        bool rebuilt;
        std::size_t items;
    };
    const Step steps[] = {
        {true, false, "1.2.4", true, 6},     {true, false, "1.2.4", false, 0},      {false, false, "1.2.4", false, 0},
        {true, true, std::nullopt, true, 6}, {false, false, std::nullopt, true, 6},
    };
    for (const auto& s : steps) {
        f.icon().menu.clear();
        tray::update_tray_for_update(f.app, s.has_update, s.downloaded, s.version);
        EXPECT_EQ(f.icon().menu.size(), s.items) << s.has_update << s.downloaded << s.version.value_or("none");
    }
    EXPECT_TRUE(f.logs.contains("version:none show_install_item:true"));

    // A refused menu keeps the old state, so the same call tries again.
    f.icon().refuse_menu = "menu refused";
    tray::update_tray_for_update(f.app, true, true, "2.0.0");
    EXPECT_TRUE(
        f.logs.contains("ERROR [Tray] update_tray_for_update set_menu_failed phase:install_ready error:menu refused"));
    f.icon().refuse_menu.reset();
    tray::update_tray_for_update(f.app, true, true, "2.0.0");
    EXPECT_EQ(f.icon().menu.size(), 7u);
}

TEST(TrayMenu, WithoutAnIconTheUpdateIsLoggedAndTriedAgainNextTime) {
    TrayFixture f(false);
    tray::update_tray_for_update(f.app, true, true, "1.2.3");
    tray::update_tray_for_update(f.app, true, true, "1.2.3");
    EXPECT_EQ(f.logs.count("WARN [Tray] update_tray_for_update tray_found:false phase:install_ready"), 2u);
}

TEST(TrayMenu, ItemsOpenTheWindowQuitAndLogTheRest) {
    TrayFixture f;
    f.icon().on_menu("open");
    EXPECT_EQ(f.desktop->windows.main->calls, (std::vector<std::string>{"show", "focus", "unminimize"}));
    EXPECT_TRUE(f.logs.contains("INFO [Tray] menu_event id:open"));
    EXPECT_TRUE(f.logs.contains("INFO [Tray] on_open ok"));

    f.icon().on_menu("version");
    EXPECT_TRUE(f.logs.contains("WARN [Tray] menu_event unhandled id:version"));
    f.icon().on_menu("install_update");
    EXPECT_TRUE(f.logs.contains("INFO [Tray] on_install_update spawning"));
    EXPECT_TRUE(f.wait_log("ERROR [Tray] on_install_update failed error:Update not downloaded yet"));
    EXPECT_FALSE(f.desktop->exit_code);

    f.desktop->windows.has_main = false;
    f.icon().on_menu("open");
    EXPECT_TRUE(f.logs.contains("WARN [Tray] on_open window_found:false"));
    f.icon().on_menu("feedback");
    EXPECT_TRUE(f.logs.contains("WARN [Tray] on_feedback window_found:false"));
    f.icon().on_menu("quit");
    EXPECT_TRUE(f.logs.contains("INFO [Tray] on_quit exiting"));
    EXPECT_EQ(f.desktop->exit_code, 0);
}

// The window comes forward (no longer above others), then the page hears it should open its feedback dialog.
TEST(TrayMenu, FeedbackBringsTheWindowForwardThenAsksThePageForTheDialog) {
    TrayFixture f;
    auto events = std::make_shared<orv::testing::EventRecorder>();
    f.app.handle.events->attach(events);
    f.icon().on_menu("feedback");
    EXPECT_EQ(f.desktop->windows.main->calls,
              (std::vector<std::string>{"on_top:false", "show", "unminimize", "focus"}));
    EXPECT_TRUE(f.logs.contains("INFO [Tray] on_feedback"));
    EXPECT_TRUE(f.logs.contains("INFO [Tray] on_feedback emit:app:open-feedback ok"));
    auto sent = events->events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "app:open-feedback");
    EXPECT_TRUE(sent[0].payload.is_null());

    // Without a window nothing is asked of the page.
    f.desktop->windows.has_main = false;
    f.icon().on_menu("feedback");
    EXPECT_TRUE(f.logs.contains("WARN [Tray] on_feedback window_found:false"));
    EXPECT_EQ(events->events().size(), 1u);
}

TEST(TrayNotifications, AnAnimatedNoticePlaysItsStripThenSettles) {
    TrayFixture f;
    tray_notification::add_notification(f.app, "n1", TrayLevel::Info, "A", "B", std::nullopt);
    EXPECT_TRUE(f.logs.contains("INFO [TrayNotif] add id:n1 level:Info animated:true title:A replaced:false total:1"));
    EXPECT_TRUE(f.logs.contains(
        "INFO [TrayNotif] add applied id:n1 displayed_from:none displayed_to:n1 displayed_changed:true"));
    EXPECT_TRUE(f.logs.contains("INFO [TrayNotif] set_tray_icon ok level:Info animated:true epoch:1 template:false"));
    EXPECT_TRUE(f.logs.contains("INFO [TrayNotif] set_tray_tooltip ok title:A message:B"));
    ASSERT_TRUE(f.wait_log("INFO [TrayNotif] anim settled level:Info epoch:1 frames_played:48"));

    std::vector<std::string> want{"orvterm-tray-light", "orvterm-tray-info-0"};
    for (int step = 1; step <= 48; ++step)
        want.push_back("orvterm-tray-info-" + std::to_string(tray_notification::sequence_frame(step)));
    want.push_back("orvterm-tray-info-0");
    EXPECT_EQ(f.read([](FakeIcon& i) { return i.images; }), want);
    EXPECT_EQ(f.icon().tooltips, std::vector<std::string>{"A\nB"});
    EXPECT_EQ((std::vector<int>{tray_notification::sequence_frame(8), tray_notification::sequence_frame(9),
                                tray_notification::sequence_frame(15), tray_notification::sequence_frame(16)}),
              (std::vector<int>{8, 7, 1, 0}));
}

TEST(TrayNotifications, HighestLevelShowsAndTheNormalIconReturnsWithTheLast) {
    TrayFixture f(true, 1h);  // animations start but never step
    tray_notification::add_notification(f.app, "info", TrayLevel::Info, "Update", "", true);
    tray_notification::add_notification(f.app, "info", TrayLevel::Info, "Update", "", true);
    EXPECT_TRUE(f.logs.contains("INFO [TrayNotif] add skipped duplicate_of_displayed id:info level:Info total:1"));
    EXPECT_EQ(f.app.tray_notifications->epoch(), 1u);

    tray_notification::add_notification(f.app, "err", TrayLevel::Error, "Broken", "disk full", false);
    EXPECT_EQ(f.app.tray_notifications->displayed()->id, "err");
    tray_notification::add_notification(f.app, "warn", TrayLevel::Warning, "Careful", "", false);
    EXPECT_EQ(f.app.tray_notifications->displayed()->id, "err");
    tray_notification::add_notification(f.app, "info", TrayLevel::Info, "Update", "ready", true);
    EXPECT_TRUE(f.logs.contains("replaced:true total:3"));

    tray_notification::remove_notification(f.app, "err");
    EXPECT_EQ(f.app.tray_notifications->displayed()->id, "warn");
    EXPECT_TRUE(f.logs.contains(
        "INFO [TrayNotif] remove applied id:err displayed_from:err displayed_to:warn displayed_changed:true"));
    tray_notification::remove_notification(f.app, "nope");
    EXPECT_TRUE(f.logs.contains("INFO [TrayNotif] remove id:nope found:false"));
    tray_notification::remove_notification(f.app, "warn");
    tray_notification::remove_notification(f.app, "info");
    EXPECT_FALSE(f.app.tray_notifications->displayed());
    EXPECT_TRUE(f.logs.contains("INFO [TrayNotif] update_display total:0 winner_id:none restoring:normal"));

    auto images = f.icon().images;
    EXPECT_EQ(images.back(), "orvterm-tray-light");
    EXPECT_EQ(f.icon().tooltips,
              (std::vector<std::string>{"Update", "Broken\ndisk full", "Broken\ndisk full", "Broken\ndisk full",
                                        "Careful", "Update\nready", "OrvTerminal"}));
    EXPECT_TRUE(f.logs.contains("INFO [TrayNotif] set_tray_tooltip ok title:Careful message:<none>"));
    // Each superseded animation ends at its next step; none of them changed the image in between.
    EXPECT_EQ(std::count(images.begin(), images.end(), "orvterm-tray-error-0"), 3);
}

TEST(TrayNotifications, ANewerRefreshEndsTheRunningAnimation) {
    TrayFixture f(true, 20ms);
    tray_notification::add_notification(f.app, "a", TrayLevel::Warning, "A", "", true);
    tray_notification::add_notification(f.app, "b", TrayLevel::Error, "B", "", false);
    ASSERT_TRUE(f.wait_log("DEBUG [TrayNotif] anim exit superseded epoch:1"));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(f.logs.contains("anim settled"));
    EXPECT_EQ(f.read([](FakeIcon& i) { return i.images.back(); }), "orvterm-tray-error-0");
}

TEST(TrayNotifications, WithoutATrayTheNoticesAreStillKeptAndChosen) {
    TrayFixture f(false);
    tray_notification::add_notification(f.app, "x", TrayLevel::Warning, "T", "M", true);
    EXPECT_TRUE(f.logs.contains("WARN [TrayNotif] set_tray_icon tray_found:false level:Warning"));
    EXPECT_TRUE(f.logs.contains("WARN [TrayNotif] set_tray_tooltip tray_found:false"));
    EXPECT_EQ(f.app.tray_notifications->displayed()->title, "T");
    tray_notification::remove_notification(f.app, "x");
    EXPECT_TRUE(f.logs.contains("WARN [TrayNotif] set_tray_icon_normal tray_found:false"));
}
