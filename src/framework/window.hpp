// The application window: a GTK window holding one web view that shows the embedded page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "framework/api/window.hpp"
#include "framework/config.hpp"
#include "framework/window_state.hpp"

namespace orv::framework {

// The page's own background (--bg in styles.css): window and view show it before the first paint so that
// no light frame flashes on start.
inline constexpr GdkRGBA kPageBackground{0x1b / 255.0, 0x1d / 255.0, 0x22 / 255.0, 1.0};

class WebWindow : public MainWindow {
public:
    WebWindow(WindowConfig config, WebKitWebView* view, std::filesystem::path state_file);
    ~WebWindow() override;

    GtkWindow* gtk() const { return window_; }
    WebKitWebView* view() const { return view_; }
    const std::string& label() const { return config_.label; }
    bool destroyed() const { return window_ == nullptr; }

    // Applies the saved size, position, maximized, decorations and full-screen state.
    void restore_state();
    // The record of this window as it stands now.
    WindowStateRecord current_state() const;
    bool is_visible() const override;
    bool is_maximized() const { return maximized_; }
    bool is_fullscreen() const { return fullscreen_; }
    bool is_always_on_top() const { return always_on_top_; }
    int scale() const;
    // The web view's size in physical pixels.
    ScreenPoint inner_size() const;

    // Called by GTK signal handlers.
    void on_destroyed() {
        window_ = nullptr;
        view_ = nullptr;
    }
    void on_state(GdkWindowState state);
    void on_configure();

    // MainWindow
    bool set_always_on_top(bool on) override;
    std::optional<std::vector<ScreenRect>> available_monitors() override;
    std::optional<ScreenRect> primary_monitor() override;
    std::optional<ScreenPoint> outer_position() override;
    std::optional<ScreenPoint> outer_size() override;
    bool move_to(ScreenPoint p) override;
    bool save_state_without_visibility() override;
    bool hide() override;
    void raise() override;
    Status set_theme(WindowTheme theme) override;
    bool is_focused() const override;
    bool show() override;
    bool unminimize() override;
    bool set_focus() override;
    Status evaluate_script(const std::string& script) override;
    Status reload_page() override;

private:
    void paint_background();

    WindowConfig config_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::filesystem::path state_file_;
    bool maximized_ = false;
    bool fullscreen_ = false;
    bool always_on_top_ = false;
    // Size and position while neither maximized nor full screen: what the state record keeps.
    WindowStateRecord normal_{};
    bool have_normal_ = false;
};

// Monitor bounds in physical pixels.
ScreenRect monitor_rect(GdkMonitor* m);

}  // namespace orv::framework
