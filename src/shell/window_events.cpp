/*
 * Turns window, page, deep link and second start events into actions on the application's
 * services. Steps that reach other services go through ShellHooks, which default_shell_hooks fills
 * from the App; most handlers test a hook before calling it, so a caller may leave hooks empty. A
 * close request becomes a hide only when the setting asks for it and the tray check does not
 * object.
 */
#include "shell/window_events.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

#include "filelog/log.hpp"
#include "services/auth/auth_login.hpp"
#include "services/store/database.hpp"

namespace orv {

namespace {

// Missing state, a missing database and a failed read all count as off, so the window then closes
// normally.
bool get_flag_setting(const App& app, std::string_view key) {
    if (!app.state || !app.state->db) return false;
    auto v = app.state->db->get_setting(key);
    return v && close_to_tray_enabled(*v);
}

}  // namespace

// The hooks capture the App members they need by value, so they do not depend on the caller's App
// reference afterwards.
ShellHooks default_shell_hooks(const App& app) {
    ShellHooks h;
    h.handle_deep_link = [](std::string url) { auth_login::handle_deep_link(std::move(url)); };
    h.focus_probe = [watchdog = app.renderer_watchdog](MainWindow& w) {
        if (watchdog) watchdog->focus_probe([&w](const std::string& script) { return w.evaluate_script(script); });
    };
    h.clear_terminal_stream = [stream = app.terminal_stream] {
        if (stream) stream->clear();
    };
    h.resume_all_terminals = [flow = app.terminal_flow] { return flow ? flow->resume_all() : std::size_t{0}; };
    // The slot is captured, not the desktop, so each call sees the desktop that exists at that
    // moment.
    h.tray_exists = [slot = app.handle.desktop] {
        auto desktop = slot->get();
        return desktop && framework::tray_icon_shown(*desktop, "main");
    };
    return h;
}

// Only the exact word counts once trimmed: "True", "1" and an absent value all mean off.
bool close_to_tray_enabled(const std::optional<std::string>& stored) { return stored && text::trim(*stored) == "true"; }

// Returns true only when the close request was taken over here; in the other cases the event is
// left to its normal course.
bool on_window_event(const App& app, WindowHost& windows, const WindowEvent& event, const ShellHooks& hooks) {
    switch (event.kind) {
        case WindowEventKind::CloseRequested: {
            if (!get_flag_setting(app, "close_to_tray")) return false;
            // Hiding without a tray icon would leave the user no icon to bring the window back
            // with. An empty hook skips this check.
            if (hooks.tray_exists && !hooks.tray_exists()) {
                log::warn("[Main] CloseRequested: close_to_tray is on but there is no tray icon — closing");
                return false;
            }
            if (auto w = windows.window(kMainWindowLabel)) {
                // The state is saved first, while the window has not yet been hidden.
                w->save_state_without_visibility();
                w->hide();
                log::info("[Main] CloseRequested: hiding to tray");
            }
            return true;
        }
        case WindowEventKind::Focused: {
            if (!event.focused) return false;
            log::info("[Main] WindowEvent::Focused(true) → emitting window:focused");
            if (auto w = windows.window(kMainWindowLabel); w && hooks.focus_probe) hooks.focus_probe(*w);
            if (windows.window(kMainWindowLabel)) app.handle.events->emit("window:focused", nullptr);
            return false;
        }
        case WindowEventKind::Other:
            return false;
    }
    return false;
}

void on_page_load(const App& app, PageLoadPhase phase, const ShellHooks& hooks) {
    log::info("[RendererWatchdog] page load event:{}", phase == PageLoadPhase::Started ? "Started" : "Finished");
    // The work belongs to the start of a load, so the Finished phase is only logged.
    if (phase == PageLoadPhase::Finished) return;
    // Both the service and its hook must be present, so a hook is not called for an App that lacks
    // the service.
    if (app.terminal_stream && hooks.clear_terminal_stream) hooks.clear_terminal_stream();
    if (app.terminal_flow && hooks.resume_all_terminals) {
        auto n = hooks.resume_all_terminals();
        if (n > 0)
            log::at(log::Level::Info, "orvantix_terminal::services::terminal_flow",
                    "[TerminalFlow] resumed all sessions count:{}", n);
    }
}

void on_web_process_ended(const App& app, std::string_view reason) {
    if (app.renderer_watchdog) app.renderer_watchdog->mark_process_terminated(reason);
}

void on_deep_link(const App& app, const json::Value& urls, const ShellHooks& hooks) {
    if (!urls.is_array()) return;
    // All or nothing: one entry that is not a string rejects the whole list before a link is
    // handled. This also makes the get_ref below valid, as it throws on another type.
    for (const auto& u : urls)
        if (!u.is_string()) return;
    for (const auto& u : urls) {
        const auto& text = u.get_ref<const std::string&>();
        // The link is masked before it is shortened, so the cut falls on text already masked.
        log::info("[Main] Deep link: {}", utf8::truncate(mask_link(text), 80));
        if (hooks.handle_deep_link) hooks.handle_deep_link(text);
        app.handle.events->emit("auth:deepLink", nullptr);
    }
}

void on_second_instance(const App&, WindowHost& windows, const std::vector<std::string>& argv, const std::string&,
                        const ShellHooks& hooks) {
    log::info("[Main] Single instance: new instance detected, argv: {}", debug_argv(argv));
    for (const auto& arg : argv) {
        // Only arguments containing "://" are forwarded, which passes over a plain program path.
        // Options starting with "--" are skipped even when their value holds a link.
        if (arg.find("://") == std::string::npos || arg.starts_with("--")) continue;
        log::info("[Main] Single instance forwarding deep link: {}", utf8::truncate(mask_link(arg), 80));
        if (hooks.handle_deep_link) hooks.handle_deep_link(arg);
    }
    // A second start means the user wants the program: bring the running window forward, also from the tray.
    if (auto w = windows.window(kMainWindowLabel)) w->raise();
}

}  // namespace orv
