#include "framework/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "framework/config.hpp"

namespace orv::framework {

namespace {

// The icon name of an image: its name and a digest of its pixels, so that a later version's artwork never
// meets an older file left in the folder.
std::string icon_name(const TrayImage& image) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < static_cast<std::size_t>(image.width * image.height * 4); ++i)
        h = (h ^ image.rgba[i]) * 16777619u;
    return fmt::format("{}-{:08x}", image.name, h);
}

// Writes the image once; the file name is the icon name the indicator is given.
Status write_png(const std::filesystem::path& dir, const TrayImage& image) {
    auto name = icon_name(image);
    auto file = dir / (name + ".png");
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return {};
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    ::chmod(dir.c_str(), 0700);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                                 image.width * 4, nullptr, nullptr);
    if (!pixbuf) return fail(std::string("cannot make the image"));
    // Written beside and renamed, so a half-written file is never shown.
    auto tmp = dir / (name + ".png.tmp");
    GError* err = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", &err, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string why = err ? err->message : "unknown error";
        g_clear_error(&err);
        return fail(why);
    }
    std::filesystem::rename(tmp, file, ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace

class Tray::Icon : public TrayIcon {
public:
    Icon(std::filesystem::path dir, std::function<void(const std::string&)> on_menu)
        : dir_(std::move(dir)), on_menu_(std::move(on_menu)) {}
    ~Icon() override {
        if (indicator_) g_object_unref(indicator_);
    }

    Status start(const std::string& id, const TrayImage& image, const std::vector<TrayMenuEntry>& menu) {
        if (auto w = write_png(dir_, image); !w) return w;
        indicator_ = app_indicator_new_with_path(id == "main" ? std::string(kIdentifier).c_str() : id.c_str(),
                                                 icon_name(image).c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 dir_.c_str());
        if (!indicator_) return fail(std::string("the tray icon could not be made"));
        if (auto m = set_menu(menu); !m) return m;
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

    Status set_menu(const std::vector<TrayMenuEntry>& entries) override {
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* open = nullptr;
        for (const auto& e : entries) {
            GtkWidget* item =
                e.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.label.c_str());
            if (!e.id.empty()) {
                gtk_widget_set_sensitive(item, e.enabled);
                g_object_set_data_full(G_OBJECT(item), "orv-id", g_strdup(e.id.c_str()), g_free);
                g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
                if (e.id == "open") open = item;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        // A host's secondary activation (a middle click) opens the window, as a left click would elsewhere.
        if (open) app_indicator_set_secondary_activate_target(indicator_, open);
        return {};
    }

    Status set_image(const TrayImage& image) override {
        if (auto w = write_png(dir_, image); !w) return w;
        app_indicator_set_icon_full(indicator_, icon_name(image).c_str(), std::string(kProductName).c_str());
        return {};
    }

    Status set_tooltip(const std::string& text) override {
        // A StatusNotifierItem made by the indicator library shows its title as the tooltip.
        app_indicator_set_title(indicator_, text.c_str());
        return {};
    }

private:
    static void on_activate(GtkMenuItem* item, gpointer self) {
        auto* icon = static_cast<Icon*>(self);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orv-id"));
        if (id && icon->on_menu_) icon->on_menu_(id);
    }

    std::filesystem::path dir_;
    std::function<void(const std::string&)> on_menu_;
    AppIndicator* indicator_ = nullptr;
};

// Whether the session bus has a watcher with a registered host. The indicator library makes its item without
// either, so the answer comes from the watcher itself: read once at the start, then again whenever the
// watcher's owner changes or it reports a host coming or going. Main thread; the answer is kept in `host`.
struct Tray::HostWatch {
    static constexpr const char* kName = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kPath = "/StatusNotifierWatcher";

    std::atomic<bool>& host;
    GDBusConnection* bus = nullptr;
    GCancellable* cancel = g_cancellable_new();
    guint name_watch = 0;
    guint host_signals = 0;
    guint property_signals = 0;
    // The latest question; an answer to an older one is dropped.
    std::uint64_t asked = 0;

    explicit HostWatch(std::atomic<bool>& h) : host(h) {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return;
        // Known before the first close, so that close-to-tray never hides the window on a guess.
        GVariant* r =
            g_dbus_connection_call_sync(bus, kName, kPath, "org.freedesktop.DBus.Properties", "Get", question(),
                                        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
        host.store(registered(r));
        host_signals = g_dbus_connection_signal_subscribe(bus, kName, kName, nullptr, kPath, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        property_signals =
            g_dbus_connection_signal_subscribe(bus, kName, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                               kPath, kName, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        name_watch = g_bus_watch_name_on_connection(bus, kName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared, on_vanished,
                                                    this, nullptr);
    }
    ~HostWatch() {
        g_cancellable_cancel(cancel);
        if (name_watch) g_bus_unwatch_name(name_watch);
        if (host_signals) g_dbus_connection_signal_unsubscribe(bus, host_signals);
        if (property_signals) g_dbus_connection_signal_unsubscribe(bus, property_signals);
        g_object_unref(cancel);
        if (bus) g_object_unref(bus);
    }
    HostWatch(const HostWatch&) = delete;
    HostWatch& operator=(const HostWatch&) = delete;

    static GVariant* question() { return g_variant_new("(ss)", kName, "IsStatusNotifierHostRegistered"); }

    // Takes the reply: true only for a boolean true.
    static bool registered(GVariant* reply) {
        if (!reply) return false;
        GVariant* v = nullptr;
        g_variant_get(reply, "(v)", &v);
        bool yes = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
        if (v) g_variant_unref(v);
        g_variant_unref(reply);
        return yes;
    }

    struct Question {
        HostWatch* watch;
        GCancellable* cancel;
        std::uint64_t number;
    };

    void ask() {
        auto* q = new Question{this, G_CANCELLABLE(g_object_ref(cancel)), ++asked};
        g_dbus_connection_call(bus, kName, kPath, "org.freedesktop.DBus.Properties", "Get", question(),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancel, on_answer, q);
    }

    static void on_answer(GObject* source, GAsyncResult* result, gpointer p) {
        auto* q = static_cast<Question*>(p);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        // After a cancel the watch may be gone: only the question's own reference is touched.
        if (!g_cancellable_is_cancelled(q->cancel) && q->number == q->watch->asked)
            q->watch->set(registered(reply));
        else if (reply)
            g_variant_unref(reply);
        g_object_unref(q->cancel);
        delete q;
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* member,
                          GVariant*, gpointer p) {
        bool host_change = g_strcmp0(member, "StatusNotifierHostRegistered") == 0 ||
                           g_strcmp0(member, "StatusNotifierHostUnregistered") == 0;
        if (host_change || g_strcmp0(interface, "org.freedesktop.DBus.Properties") == 0)
            static_cast<HostWatch*>(p)->ask();
    }
    static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer p) {
        static_cast<HostWatch*>(p)->ask();
    }
    static void on_vanished(GDBusConnection*, const gchar*, gpointer p) {
        auto* self = static_cast<HostWatch*>(p);
        ++self->asked;
        self->set(false);
    }
    // A change is logged: whether closing hides the window follows it.
    void set(bool shown) {
        if (host.exchange(shown) != shown) log::info("[Tray] panel host registered:{}", shown);
    }
};

Tray::Tray(std::filesystem::path icon_dir) : icon_dir_(std::move(icon_dir)) {}
Tray::~Tray() = default;

Status Tray::create(const std::string& id, const TrayImage& image, const std::vector<TrayMenuEntry>& menu,
                    std::function<void(const std::string&)> on_menu) {
    if (icons_.contains(id)) return fail(fmt::format("a tray icon with the id {} exists already", id));
    if (!watch_) watch_ = std::make_unique<HostWatch>(host_);
    auto icon = std::make_shared<Icon>(icon_dir_, std::move(on_menu));
    if (auto st = icon->start(id, image, menu); !st) return st;
    icons_.emplace(id, std::move(icon));
    return {};
}

std::shared_ptr<TrayIcon> Tray::find(std::string_view id) {
    auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : it->second;
}

std::filesystem::path tray_icon_dir() {
    const char* runtime = g_get_user_runtime_dir();
    return std::filesystem::path(runtime ? runtime : g_get_user_cache_dir()) / std::string(kIdentifier) / "tray";
}

}  // namespace orv::framework
