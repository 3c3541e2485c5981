// The main window, page-load, deep-link and second-instance callbacks. They work through the desktop layer's
// window interface, so that the layer stays behind it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "framework/api/links.hpp"
#include "framework/api/window.hpp"

namespace orv {

// The desktop layer's window interface, which these callbacks and the setup hook work through, and its log
// forms of links.
using framework::debug_argv;
using framework::kMainWindowLabel;
using framework::MainWindow;
using framework::mask_link;
using framework::PageLoadPhase;
using framework::ScreenPoint;
using framework::ScreenRect;
using framework::WindowEvent;
using framework::WindowEventKind;
using framework::WindowHost;

// Hand-offs to services that may not be built yet; each defaults to what exists today.
struct ShellHooks {
    // The sign-in flow takes every deep link over.
    std::function<void(std::string)> handle_deep_link;
    // The renderer watchdog's probe after the window gained focus.
    std::function<void(MainWindow&)> focus_probe;
    // Drops the terminal channel of a page that is reloading.
    std::function<void()> clear_terminal_stream;
    // Resumes every paused terminal session; returns how many were resumed.
    std::function<std::size_t()> resume_all_terminals;
    // Whether the tray icon "main" exists and a panel shows it (main thread); without that a hidden window is
    // out of reach.
    std::function<bool()> tray_exists;
};
ShellHooks default_shell_hooks(const App& app);

// True when a stored `close_to_tray` value turns closing into hiding: "true" after trimming, case-sensitive.
bool close_to_tray_enabled(const std::optional<std::string>& stored);

// Handles an event of the main window. Returns true when the close must be stopped.
bool on_window_event(const App& app, WindowHost& windows, const WindowEvent& event, const ShellHooks& hooks);

void on_page_load(const App& app, PageLoadPhase phase, const ShellHooks& hooks);

// The page's web process ended: the renderer watchdog reloads the page at its next check.
void on_web_process_ended(const App& app, std::string_view reason);

// The deep-link plugin's open-URL event: `urls` is its JSON payload (an array of URL texts).
void on_deep_link(const App& app, const json::Value& urls, const ShellHooks& hooks);

// The single-instance callback in the running instance, with the second start's arguments.
// Forwards every link on the command line to the sign-in flow, then brings the running window forward.
void on_second_instance(const App& app, WindowHost& windows, const std::vector<std::string>& argv,
                        const std::string& cwd, const ShellHooks& hooks);

}  // namespace orv
