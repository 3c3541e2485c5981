// The window interface the desktop layer shows the application: its windows looked up by label, their
// events and the page-load phases. No GTK here, so that the application's callbacks build and test without
// a display.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orv::framework {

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

// The native frame's theme; System follows the desktop's preference.
enum class WindowTheme { Light, Dark, System };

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

    // The single operations of the window commands, the tray and the renderer watchdog. A window without a
    // platform below it refuses them.
    virtual Status set_theme(WindowTheme) { return fail(std::string("window theme not supported")); }
    virtual bool is_focused() const { return false; }
    // A window that cannot tell counts as shown.
    virtual bool is_visible() const { return true; }
    virtual bool show() { return false; }
    virtual bool unminimize() { return false; }
    virtual bool set_focus() { return false; }
    // Hands a script to the page; its result is not awaited.
    virtual Status evaluate_script(const std::string&) { return fail(std::string("no web view")); }
    virtual Status reload_page() { return fail(std::string("no web view")); }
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

enum class PageLoadPhase { Started, Finished };

}  // namespace orv::framework
