#include <gtest/gtest.h>

#include <future>

#include "commands/command.hpp"
#include "commands/window.hpp"
#include "fake_desktop.hpp"
#include "framework/global_shortcut.hpp"
#include "support/log_capture.hpp"

using namespace orv;
using namespace orv::framework;
using namespace std::chrono_literals;

namespace {

Result<json::Value> call(const App& app, std::string name, json::Value args) {
    std::promise<Result<json::Value>> answer;
    auto fut = answer.get_future();
    commands::deliver(app, commands::Invocation{std::move(name), std::move(args),
                                                [&](Result<json::Value> r) { answer.set_value(std::move(r)); }});
    EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
    return fut.get();
}

struct Fixture {
    App app;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    Fixture() { app.handle.desktop->set(desktop); }
    StepWindow& window() { return *desktop->windows.main; }
};

}  // namespace

TEST(WindowCommands, ThemeModesMapExactly) {
    const std::pair<const char*, WindowTheme> cases[] = {
        {"light", WindowTheme::Light},  {"dark", WindowTheme::Dark}, {"Dark", WindowTheme::System},
        {"LIGHT", WindowTheme::System}, {"", WindowTheme::System},   {"system", WindowTheme::System},
        {" dark", WindowTheme::System},
    };
    for (const auto& [mode, want] : cases) EXPECT_EQ(commands::theme_for_mode(mode), want) << mode;
}

TEST(WindowCommands, NativeThemeAndAlwaysOnTopActOnTheMainWindowOrOnlyWarn) {
    Fixture f;
    orv::testing::LogCapture logs;
    EXPECT_EQ(call(f.app, "set_native_theme", {{"mode", "dark"}}).value(), nullptr);
    f.window().theme_result = fail(std::string("no theme here"));
    auto refused = call(f.app, "set_native_theme", {{"mode", "Dark"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no theme here");
    EXPECT_EQ(call(f.app, "set_always_on_top", {{"value", true}}).value(), nullptr);
    EXPECT_EQ(f.window().calls, (std::vector<std::string>{"theme:dark", "theme:system", "on_top:true"}));
    EXPECT_TRUE(logs.contains("INFO [Settings] set_native_theme mode:Dark"));
    EXPECT_TRUE(logs.contains("INFO [Settings] set_always_on_top ok value:true"));

    f.desktop->windows.has_main = false;
    EXPECT_EQ(call(f.app, "set_always_on_top", {{"value", false}}).value(), nullptr);
    EXPECT_EQ(call(f.app, "set_native_theme", {{"mode", "light"}}).value(), nullptr);
    EXPECT_TRUE(logs.contains("WARN [Settings] set_always_on_top — main window not found"));
    EXPECT_TRUE(logs.contains("WARN [Settings] set_native_theme — main window not found"));
    EXPECT_FALSE(logs.contains("set_always_on_top ok value:false"));

    // No display at all reads the same as a closed window.
    App headless;
    EXPECT_EQ(call(headless, "set_always_on_top", {{"value", true}}).value(), nullptr);
    auto bad = call(headless, "set_always_on_top", {{"value", "yes"}});
    EXPECT_FALSE(bad);
}

TEST(WindowCommands, GlobalShortcutReplacesDisablesAndReportsFailures) {
    Fixture f;
    orv::testing::LogCapture logs;
    auto& keys = f.desktop->keys;
    EXPECT_EQ(call(f.app, "update_global_shortcut", {{"shortcut", "Ctrl+Alt+K"}}).value(), nullptr);
    EXPECT_EQ(call(f.app, "update_global_shortcut", {{"shortcut", "Ctrl+Shift+J"}}).value(), nullptr);
    ASSERT_EQ(keys.bound.size(), 1u);
    EXPECT_TRUE(keys.bound.contains("Ctrl+Shift+J"));
    EXPECT_TRUE(logs.contains("INFO [Settings] Global shortcut updated shortcut:Ctrl+Shift+J"));

    // The bound handler toggles the main window, on a press only.
    f.window().focused = true;
    keys.bound["Ctrl+Shift+J"](ShortcutState::Released);
    EXPECT_TRUE(f.window().calls.empty());
    keys.bound["Ctrl+Shift+J"](ShortcutState::Pressed);
    EXPECT_EQ(f.window().calls, (std::vector<std::string>{"save", "hide"}));

    // Not an accelerator: refused with the reason, and the earlier shortcut is gone too.
    auto bad = call(f.app, "update_global_shortcut", {{"shortcut", "Ctrl+Bogus"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Failed to register shortcut 'Ctrl+Bogus': unknown key \"Bogus\"");
    EXPECT_TRUE(keys.bound.empty());
    auto blanks = call(f.app, "update_global_shortcut", {{"shortcut", "  "}});
    ASSERT_FALSE(blanks);
    EXPECT_TRUE(blanks.error().starts_with("Failed to register shortcut '  ': "));

    EXPECT_EQ(call(f.app, "update_global_shortcut", {{"shortcut", "Ctrl+Alt+K"}}).value(), nullptr);
    EXPECT_EQ(call(f.app, "update_global_shortcut", {{"shortcut", ""}}).value(), nullptr);
    EXPECT_TRUE(keys.bound.empty());
    EXPECT_TRUE(logs.contains("INFO [Settings] Global shortcut disabled"));

    keys.refuse_unregister = "grab lost";
    auto stuck = call(f.app, "update_global_shortcut", {{"shortcut", "Ctrl+Alt+K"}});
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), "Failed to unregister shortcuts: grab lost");
}

TEST(WindowCommands, ToggleHidesTheFocusedWindowAndBringsItBackOtherwise) {
    Windows w;
    orv::testing::LogCapture logs;
    w.main->focused = true;
    commands::toggle_main_window(w, ShortcutState::Pressed);
    EXPECT_EQ(w.main->calls, (std::vector<std::string>{"save", "hide"}));
    EXPECT_TRUE(logs.contains("INFO [Toggle] Window focused → hiding"));

    w.main->calls.clear();
    w.main->focused = false;
    commands::toggle_main_window(w, ShortcutState::Pressed);
    // Every step runs although unminimize was refused.
    EXPECT_EQ(w.main->calls, (std::vector<std::string>{"on_top:false", "unminimize", "show", "focus"}));
    EXPECT_TRUE(logs.contains("INFO [Toggle] Window not focused → showing and focusing"));

    w.main->calls.clear();
    commands::toggle_main_window(w, ShortcutState::Released);
    w.has_main = false;
    commands::toggle_main_window(w, ShortcutState::Pressed);
    EXPECT_TRUE(w.main->calls.empty());
}

TEST(GlobalShortcutText, AcceleratorsTurnIntoGtkForm) {
    struct Case {
        const char* text;
        const char* want;  // null: refused
    };
    const Case cases[] = {
        {"Ctrl+Alt+K", "<Control><Alt>k"},
        {"CommandOrControl+Shift+Space", "<Control><Shift>space"},
        {"super+F5", "<Super>F5"},
        {"Alt+Enter", "<Alt>Return"},
        {"Ctrl+1", "<Control>1"},
        {"Ctrl++", "<Control>plus"},
        {"Ctrl+Bogus", nullptr},
        {"Hyper+K", nullptr},
        {"Ctrl+", nullptr},
        {"Ctrl+Shift", nullptr},
        {"  ", nullptr},
    };
    for (const auto& c : cases) {
        auto r = gtk_accelerator(c.text);
        if (c.want) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, c.want) << c.text;
        } else {
            EXPECT_FALSE(r) << c.text << " gave " << r.value_or("");
        }
    }
}

// Closing to the tray is offered only while the icon exists and a panel shows it.
TEST(WindowCommands, TrayAvailableNeedsTheIconAndAPanel) {
    Fixture f;
    auto available = [&](const App& app) { return call(app, "tray_available", json::Value::object()).value(); };
    EXPECT_EQ(available(f.app), false) << "no icon yet";
    ASSERT_TRUE(f.desktop->trays.create("main", {}, {}, nullptr));
    EXPECT_EQ(available(f.app), true);
    f.desktop->trays.host = false;
    EXPECT_EQ(available(f.app), false) << "an icon that no panel shows";
    EXPECT_EQ(available(App{}), false) << "no desktop";
}
