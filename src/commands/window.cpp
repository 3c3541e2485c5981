// set_native_theme, set_always_on_top and update_global_shortcut. Nothing is stored here: the front end
// keeps the user's choices and calls these again. tray_available tells the settings whether closing to the
// tray can be offered.
#include "commands/window.hpp"

#include "commands/families.hpp"
#include "filelog/log.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
using framework::kMainWindowLabel;
using framework::WindowHost;

constexpr std::string_view kTarget = "orvantix_terminal::commands::settings";

// Runs `fn` with the main window on the desktop's thread. False when there is no main window (no display,
// window closed, or the main loop has ended).
bool with_main_window(const App& app, const std::function<void(framework::MainWindow&)>& fn) {
    auto desktop = app.handle.desktop->get();
    bool found = false;
    if (desktop)
        desktop->on_main([&](WindowHost& windows) {
            if (auto w = windows.window(kMainWindowLabel)) {
                found = true;
                fn(*w);
            }
        });
    return found;
}

Reply set_native_theme(App& app, const Args& a) {
    ORV_CO_TRY(mode, a.get<std::string>("mode"));
    log::at(log::Level::Info, kTarget, "[Settings] set_native_theme mode:{}", mode);
    Status set;
    if (!with_main_window(app, [&](framework::MainWindow& w) { set = w.set_theme(theme_for_mode(mode)); })) {
        log::at(log::Level::Warn, kTarget, "[Settings] set_native_theme — main window not found");
        co_return json::Value(nullptr);
    }
    if (!set) co_return fail(std::move(set.error()));
    co_return json::Value(nullptr);
}

Reply set_always_on_top(App& app, const Args& a) {
    ORV_CO_TRY(value, a.get<bool>("value"));
    log::at(log::Level::Info, kTarget, "[Settings] set_always_on_top value:{}", value);
    bool done = false;
    if (!with_main_window(app, [&](framework::MainWindow& w) { done = w.set_always_on_top(value); })) {
        log::at(log::Level::Warn, kTarget, "[Settings] set_always_on_top — main window not found");
        co_return json::Value(nullptr);
    }
    if (!done) co_return fail(std::string("the window refused the always-on-top change"));
    log::at(log::Level::Info, kTarget, "[Settings] set_always_on_top ok value:{}", value);
    co_return json::Value(nullptr);
}

Status replace_shortcut(const App& app, const std::string& shortcut) {
    auto desktop = app.handle.desktop->get();
    Status result = fail(std::string("no desktop"));
    bool ran = desktop && desktop->on_main([&](WindowHost&) {
        auto& shortcuts = desktop->shortcuts();
        if (auto cleared = shortcuts.unregister_all(); !cleared) {
            result = fail(fmt::format("Failed to unregister shortcuts: {}", cleared.error()));
            return;
        }
        if (shortcut.empty()) {
            result = {};
            return;
        }
        std::weak_ptr<framework::Desktop> weak = desktop;
        auto toggle = [weak](framework::ShortcutState state) {
            if (auto d = weak.lock()) d->on_main([state](WindowHost& w) { toggle_main_window(w, state); });
        };
        auto registered = shortcuts.register_shortcut(shortcut, toggle);
        result = registered ? Status{}
                            : fail(fmt::format("Failed to register shortcut '{}': {}", shortcut, registered.error()));
    });
    // Without a desktop there is nothing to unregister, and nothing can be registered.
    if (!ran && shortcut.empty()) return {};
    if (!ran) return fail(fmt::format("Failed to register shortcut '{}': {}", shortcut, result.error()));
    return result;
}

Reply update_global_shortcut(App& app, const Args& a) {
    ORV_CO_TRY(shortcut, a.get<std::string>("shortcut"));
    if (auto st = replace_shortcut(app, shortcut); !st) co_return fail(std::move(st.error()));
    if (shortcut.empty())
        log::at(log::Level::Info, kTarget, "[Settings] Global shortcut disabled");
    else
        log::at(log::Level::Info, kTarget, "[Settings] Global shortcut updated shortcut:{}", shortcut);
    co_return json::Value(nullptr);
}

// True when the tray icon exists and a panel shows it; asked again each time, as panels come and go.
Reply tray_available(App& app, const Args&) {
    auto desktop = app.handle.desktop->get();
    bool shown = false;
    if (desktop) desktop->on_main([&](WindowHost&) { shown = framework::tray_icon_shown(*desktop, "main"); });
    co_return json::Value(shown);
}

}  // namespace

framework::WindowTheme theme_for_mode(std::string_view mode) {
    if (mode == "light") return framework::WindowTheme::Light;
    if (mode == "dark") return framework::WindowTheme::Dark;
    return framework::WindowTheme::System;
}

void toggle_main_window(WindowHost& windows, framework::ShortcutState state) {
    if (state != framework::ShortcutState::Pressed) return;
    auto w = windows.window(kMainWindowLabel);
    if (!w) return;
    // Every step's failure is ignored: the rest still runs.
    if (w->is_focused()) {
        log::at(log::Level::Info, kTarget, "[Toggle] Window focused → hiding");
        w->save_state_without_visibility();
        w->hide();
        return;
    }
    log::at(log::Level::Info, kTarget, "[Toggle] Window not focused → showing and focusing");
    w->set_always_on_top(false);
    w->unminimize();
    w->show();
    w->set_focus();
}

void register_window_commands(CommandTable& t) {
    t.add_async("set_native_theme", {"mode"}, set_native_theme);
    t.add_async("set_always_on_top", {"value"}, set_always_on_top);
    t.add_async("update_global_shortcut", {"shortcut"}, update_global_shortcut);
    t.add_async("tray_available", {}, tray_available);
}

}  // namespace orv::commands
