/*
 * Wraps the GTK window that holds the web view, and keeps the geometry that is saved between runs.
 * Positions and sizes go in and out in physical pixels, while GTK works in logical ones, so
 * methods multiply or divide by the scale factor. GTK's state and configure events feed the
 * maximized and fullscreen flags and the last normal rectangle, which current_state joins into the
 * saved record. Calls without a window or view report failure or an empty value.
 */
#include "framework/window.hpp"

#include "filelog/log.hpp"
#include "framework/theme.hpp"
#include "framework/x11_focus.hpp"

namespace orv::framework {

// Converts GDK's logical geometry with the monitor's own scale: x 1920 and width 1280 at scale 2
// become 3840 and 2560.
ScreenRect monitor_rect(GdkMonitor* m) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    int s = gdk_monitor_get_scale_factor(m);
    return ScreenRect{g.x * s, g.y * s, g.width * s, g.height * s};
}

// Sets up the window but leaves it hidden: only the view inside is shown, so a later show() or
// raise() brings up both together.
WebWindow::WebWindow(WindowConfig config, WebKitWebView* view, std::filesystem::path state_file)
    : config_(std::move(config)), view_(view), state_file_(std::move(state_file)) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config_.title.c_str());
    gtk_window_set_default_size(window_, config_.width, config_.height);
    GdkGeometry hints{};
    hints.min_width = config_.min_width;
    hints.min_height = config_.min_height;
    // Only the minimum size is flagged as valid, so GTK ignores the other fields of the struct.
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, config_.resizable);
    gtk_window_set_decorated(window_, config_.decorations);
    gtk_window_set_role(window_, config_.label.c_str());
    paint_background();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
}

// Paints the view and the window behind it in one colour, so no other colour shows before the page
// draws or while a resize uncovers the window.
void WebWindow::paint_background() {
    webkit_web_view_set_background_color(view_, &kPageBackground);
    gchar* colour = gdk_rgba_to_string(&kPageBackground);
    auto rule = std::string("window { background-color: ") + colour + "; }";
    g_free(colour);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context keeps its own reference to the provider.
    g_object_unref(css);
}

// Destroying the top-level window also destroys the view inside it.
WebWindow::~WebWindow() {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

int WebWindow::scale() const { return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1; }

// Applies the record saved under this window's label. With an unreadable file or no record, the
// configured defaults stay.
void WebWindow::restore_state() {
    auto states = load_window_states(state_file_);
    if (!states) {
        log::warn("[WindowState] {}", states.error());
        return;
    }
    auto it = states->find(config_.label);
    if (it == states->end()) return;
    const auto& r = it->second;
    int s = scale();
    // Saved sizes are physical, the minimum is logical, so the division comes first. A saved width
    // of 1000 at scale 2 gives 500, and a minimum of 640 raises it to 640.
    gtk_window_resize(window_, std::max(r.width / s, config_.min_width), std::max(r.height / s, config_.min_height));
    gtk_window_move(window_, r.x / s, r.y / s);
    gtk_window_set_decorated(window_, r.decorated);
    if (r.maximized) gtk_window_maximize(window_);
    if (r.fullscreen) gtk_window_fullscreen(window_);
    // Starts the normal rectangle from the saved one, so a window restored maximized and closed
    // that way does not lose its earlier size.
    normal_ = r;
    normal_.maximized = false;
    normal_.fullscreen = false;
    have_normal_ = true;
}

// Follows what the window system reports, so changes made by the user count as well as those
// requested here.
void WebWindow::on_state(GdkWindowState state) {
    maximized_ = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void WebWindow::on_configure() {
    // A maximized, fullscreen or hidden window must not overwrite the normal rectangle, as its
    // size is not the one to return to.
    if (!window_ || maximized_ || fullscreen_ || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    int s = scale(), x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    // The three flags are placeholders; current_state sets them all before the record is used.
    normal_ = WindowStateRecord{x * s, y * s, w * s, h * s, false, true, false};
    have_normal_ = true;
}

WindowStateRecord WebWindow::current_state() const {
    WindowStateRecord r = normal_;
    // No normal rectangle was restored or recorded yet, so the present geometry stands in for it.
    if (!have_normal_ && window_) {
        int s = scale(), x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(window_, &x, &y);
        gtk_window_get_size(window_, &w, &h);
        r = WindowStateRecord{x * s, y * s, w * s, h * s, false, true, false};
    }
    r.maximized = maximized_;
    r.fullscreen = fullscreen_;
    r.decorated = window_ ? gtk_window_get_decorated(window_) : true;
    return r;
}

bool WebWindow::show() {
    if (!window_) return false;
    gtk_widget_show(GTK_WIDGET(window_));
    return true;
}

bool WebWindow::is_visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
bool WebWindow::is_focused() const {
    if (!window_) return false;
    if (gtk_window_is_active(window_)) return true;
    // GTK may report the window inactive while the X11 focus lies within it, so X11 is asked too,
    // but only for a visible window.
    return gtk_widget_get_visible(GTK_WIDGET(window_)) && x11_focus_within(gtk_widget_get_window(GTK_WIDGET(window_)));
}

// Measures the page area, not the window with its frame.
ScreenPoint WebWindow::inner_size() const {
    if (!view_) return {};
    int s = scale();
    return ScreenPoint{gtk_widget_get_allocated_width(GTK_WIDGET(view_)) * s,
                       gtk_widget_get_allocated_height(GTK_WIDGET(view_)) * s};
}

bool WebWindow::set_always_on_top(bool on) {
    if (!window_) return false;
    gtk_window_set_keep_above(window_, on);
    always_on_top_ = on;
    return true;
}

// An empty optional means that there is no window or display; an empty list means a display
// without monitors.
std::optional<std::vector<ScreenRect>> WebWindow::available_monitors() {
    if (!window_) return std::nullopt;
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    if (!d) return std::nullopt;
    std::vector<ScreenRect> out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_rect(m));
    return out;
}

std::optional<ScreenRect> WebWindow::primary_monitor() {
    if (!window_) return std::nullopt;
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    // A display may have no primary monitor; the caller then gets an empty optional.
    if (!m) return std::nullopt;
    return monitor_rect(m);
}

std::optional<ScreenPoint> WebWindow::outer_position() {
    if (!window_) return std::nullopt;
    int x = 0, y = 0, s = scale();
    gtk_window_get_position(window_, &x, &y);
    return ScreenPoint{x * s, y * s};
}

std::optional<ScreenPoint> WebWindow::outer_size() {
    if (!window_) return std::nullopt;
    int s = scale();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    // Only a mapped window has a frame to measure, including the window manager's borders. Before
    // that the size is GTK's own, without them.
    if (gw && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
        GdkRectangle r{};
        gdk_window_get_frame_extents(gw, &r);
        return ScreenPoint{r.width * s, r.height * s};
    }
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return ScreenPoint{w * s, h * s};
}

bool WebWindow::move_to(ScreenPoint p) {
    if (!window_) return false;
    int s = scale();
    gtk_window_move(window_, p.x / s, p.y / s);
    // Recorded at once, so a save before the next configure event has the new position. The
    // division drops remainders: 101 at scale 2 moves to 50, and the event then records 100.
    normal_.x = p.x;
    normal_.y = p.y;
    return true;
}

// The record has flags for maximized, fullscreen and decorated but none for shown or hidden, so a
// window hidden at exit is not stored as such.
bool WebWindow::save_state_without_visibility() {
    if (!window_) return false;
    auto saved = save_window_state(state_file_, config_.label, current_state());
    if (!saved) log::warn("[WindowState] {}", saved.error());
    return static_cast<bool>(saved);
}

// Hiding keeps the window and its page alive, so show() or raise() brings back the same page.
bool WebWindow::hide() {
    if (!window_) return false;
    gtk_widget_hide(GTK_WIDGET(window_));
    return true;
}

// Covers both a hidden and a minimized window before asking for the focus.
void WebWindow::raise() {
    if (!window_) return;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
}

Status WebWindow::set_theme(WindowTheme theme) {
    if (!window_) return fail(std::string("window not found"));
    // GTK 3 has no theme per window: the variant is the application's, which holds its one window.
    bool dark = theme == WindowTheme::Dark || (theme == WindowTheme::System && taskbar_is_dark());
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    return {};
}

bool WebWindow::unminimize() {
    if (!window_) return false;
    gtk_window_deiconify(window_);
    return true;
}

bool WebWindow::set_focus() {
    if (!window_) return false;
    gtk_window_present(window_);
    return true;
}

Status WebWindow::evaluate_script(const std::string& script) {
    if (!view_) return fail(std::string("window not found"));
    // Success means only that the script was handed over: it runs later, and its result and errors
    // are not collected.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
}

Status WebWindow::reload_page() {
    if (!view_) return fail(std::string("window not found"));
    webkit_web_view_reload(view_);
    return {};
}

}  // namespace orv::framework
