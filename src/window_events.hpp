// The main window, page-load, deep-link and second-instance callbacks, and the window interface they (and
// the setup hook) work through, so that the desktop layer stays behind it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"

namespace orv {

inline constexpr std::string_view kMainWindowLabel = "main";

// Physical pixels.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
};
struct ScreenPoint {
    int x = 0;
    int y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// One window of the desktop layer. Calls return false (or nothing) when the platform refuses them.
class MainWindow {
public:
    virtual ~MainWindow() = default;
    virtual bool set_always_on_top(bool on) = 0;
    virtual std::optional<std::vector<ScreenRect>> available_monitors() = 0;
    virtual std::optional<ScreenRect> primary_monitor() = 0;
    virtual std::optional<ScreenPoint> outer_position() = 0;
    virtual std::optional<ScreenPoint> outer_size() = 0;  // width, height
    virtual bool move_to(ScreenPoint p) = 0;
    // Saves size, position, maximized, decorations and full screen of every window; never visibility.
    virtual bool save_state_without_visibility() = 0;
    virtual bool hide() = 0;
    // Shows the window if hidden, restores it if minimized, and brings it to the front.
    virtual void raise() = 0;
};

// Looks windows up by label at each use.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual std::shared_ptr<MainWindow> window(std::string_view label) = 0;
};

enum class WindowEventKind { CloseRequested, Focused, Other };
struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Other;
    bool focused = false;  // for Focused
};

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
};
ShellHooks default_shell_hooks(const App& app);

// True when a stored `close_to_tray` value turns closing into hiding: "true" after trimming, case-sensitive.
bool close_to_tray_enabled(const std::optional<std::string>& stored);

// Handles an event of the main window. Returns true when the close must be stopped.
bool on_window_event(const App& app, WindowHost& windows, const WindowEvent& event, const ShellHooks& hooks);

enum class PageLoadPhase { Started, Finished };
void on_page_load(const App& app, PageLoadPhase phase, const ShellHooks& hooks);

// The deep-link plugin's open-URL event: `urls` is its JSON payload (an array of URL texts).
void on_deep_link(const App& app, const json::Value& urls, const ShellHooks& hooks);

// The single-instance callback in the running instance, with the second start's arguments.
// Forwards every link on the command line to the sign-in flow, then brings the running window forward.
void on_second_instance(const App& app, WindowHost& windows, const std::vector<std::string>& argv,
                        const std::string& cwd, const ShellHooks& hooks);

// The deep-link plugin's rule for a second start: exactly the program path and one URL of `scheme`.
std::optional<std::string> deep_link_in_args(const std::vector<std::string>& argv, std::string_view scheme);

// The link with the values of secret-bearing query or fragment parameters (token, code, ...) replaced by
// "REDACTED": the form every log line shows.
std::string mask_link(std::string_view link);
// The argument list as `["a", "b"]`, every element masked.
std::string debug_argv(const std::vector<std::string>& argv);

}  // namespace orv
