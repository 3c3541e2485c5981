#include "framework/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <fmt/format.h>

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

Tray::~Tray() = default;

Status Tray::create(const std::string& id, const TrayImage& image, const std::vector<TrayMenuEntry>& menu,
                    std::function<void(const std::string&)> on_menu) {
    if (icons_.contains(id)) return fail(fmt::format("a tray icon with the id {} exists already", id));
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
