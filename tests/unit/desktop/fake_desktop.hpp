// A desktop for the unit tests: windows, shortcuts and a tray that record what was asked of them. Its
// "main thread" is whichever thread calls, one at a time.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

#include "framework/api/desktop.hpp"
#include "framework/global_shortcut.hpp"

namespace orv::framework {

class StepWindow : public MainWindow {
public:
    std::vector<std::string> calls;
    bool focused = false;
    Status theme_result;
    bool set_always_on_top(bool on) override {
        calls.push_back(on ? "on_top:true" : "on_top:false");
        return true;
    }
    std::optional<std::vector<ScreenRect>> available_monitors() override { return std::nullopt; }
    std::optional<ScreenRect> primary_monitor() override { return std::nullopt; }
    std::optional<ScreenPoint> outer_position() override { return std::nullopt; }
    std::optional<ScreenPoint> outer_size() override { return std::nullopt; }
    bool move_to(ScreenPoint) override { return true; }
    bool save_state_without_visibility() override {
        calls.push_back("save");
        return true;
    }
    bool hide() override {
        calls.push_back("hide");
        return false;  // a refused step does not stop the toggle
    }
    void raise() override { calls.push_back("raise"); }
    Status set_theme(WindowTheme t) override {
        calls.push_back(t == WindowTheme::Dark    ? "theme:dark"
                        : t == WindowTheme::Light ? "theme:light"
                                                  : "theme:system");
        return theme_result;
    }
    bool is_focused() const override { return focused; }
    bool show() override {
        calls.push_back("show");
        return true;
    }
    bool unminimize() override {
        calls.push_back("unminimize");
        return false;
    }
    bool set_focus() override {
        calls.push_back("focus");
        return true;
    }
};

class Windows : public WindowHost {
public:
    std::shared_ptr<StepWindow> main = std::make_shared<StepWindow>();
    bool has_main = true;
    std::shared_ptr<MainWindow> window(std::string_view label) override {
        return has_main && label == kMainWindowLabel ? main : nullptr;
    }
};

class FakeShortcuts : public GlobalShortcuts {
public:
    std::map<std::string, ShortcutHandler> bound;
    std::optional<std::string> refuse_unregister;
    Status unregister_all() override {
        if (refuse_unregister) return fail(*refuse_unregister);
        bound.clear();
        return {};
    }
    Status register_shortcut(const std::string& accel, ShortcutHandler h) override {
        auto gtk = gtk_accelerator(accel);
        if (!gtk) return fail(gtk.error());
        bound[accel] = std::move(h);
        return {};
    }
};

class FakeIcon : public TrayIcon {
public:
    std::vector<TrayMenuEntry> menu;
    std::vector<std::string> images;  // every image set, by name
    std::vector<std::string> tooltips;
    std::optional<std::string> refuse_images;
    std::optional<std::string> refuse_menu;
    std::function<void(const std::string&)> on_menu;
    Status set_menu(const std::vector<TrayMenuEntry>& m) override {
        if (refuse_menu) return fail(*refuse_menu);
        menu = m;
        return {};
    }
    Status set_image(const TrayImage& image) override {
        if (refuse_images) return fail(*refuse_images);
        EXPECT_EQ(image.width * image.height, 44 * 44);
        images.push_back(image.name);
        return {};
    }
    Status set_tooltip(const std::string& text) override {
        tooltips.push_back(text);
        return {};
    }
};

class FakeTray : public TrayHost {
public:
    std::shared_ptr<FakeIcon> main;
    Status create(const std::string& id, const TrayImage& image, const std::vector<TrayMenuEntry>& menu,
                  std::function<void(const std::string&)> on_menu) override {
        if (id != "main" || main) return fail(std::string("exists"));
        main = std::make_shared<FakeIcon>();
        main->images.push_back(image.name);
        main->menu = menu;
        main->on_menu = std::move(on_menu);
        return {};
    }
    std::shared_ptr<TrayIcon> find(std::string_view id) override { return id == "main" ? main : nullptr; }
    // Whether a panel shows the icons.
    bool host = true;
    bool has_host() override { return host; }
};

// The desktop on the calling thread, as the main thread sees it.
class FakeDesktop : public Desktop {
public:
    Windows windows;
    FakeShortcuts keys;
    FakeTray trays;
    bool dark = false;
    std::optional<int> exit_code;
    bool on_main(std::function<void(WindowHost&)> fn) override {
        std::lock_guard l(m);
        fn(windows);
        return true;
    }
    GlobalShortcuts& shortcuts() override { return keys; }
    TrayHost& tray() override { return trays; }
    bool taskbar_is_dark() override { return dark; }
    void request_exit(int code) override { exit_code = code; }

private:
    std::recursive_mutex m;
};

}  // namespace orv::framework
