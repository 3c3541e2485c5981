// What the desktop layer lends the application once its window exists: its windows on the main thread, the
// global-shortcut facility, and the exit request. The application may hold it from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "framework/api/window.hpp"

namespace orv::framework {

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(ShortcutState)>;

// System-wide keyboard shortcuts. Main thread only; handlers run there too.
class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    virtual Status unregister_all() = 0;
    // `accelerator`: modifier names and one key joined by "+" ("CommandOrControl+Shift+K").
    virtual Status register_shortcut(const std::string& accelerator, ShortcutHandler handler) = 0;
};

// One image of the tray icon: width × height pixels, 4 bytes each (red, green, blue, alpha), rows from the
// top. `name` tells images apart; the same name always means the same pixels.
struct TrayImage {
    std::string name;
    const unsigned char* rgba = nullptr;
    int width = 0;
    int height = 0;
};

// One line of the tray menu; an empty id is a separator.
struct TrayMenuEntry {
    std::string id;
    std::string label;
    bool enabled = true;
    bool operator==(const TrayMenuEntry&) const = default;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual Status set_menu(const std::vector<TrayMenuEntry>& menu) = 0;
    virtual Status set_image(const TrayImage& image) = 0;
    virtual Status set_tooltip(const std::string& text) = 0;
};

// The tray icons of the program. Main thread only; the menu handler runs there too, with the item's id.
class TrayHost {
public:
    virtual ~TrayHost() = default;
    virtual Status create(const std::string& id, const TrayImage& image, const std::vector<TrayMenuEntry>& menu,
                          std::function<void(const std::string&)> on_menu) = 0;
    virtual std::shared_ptr<TrayIcon> find(std::string_view id) = 0;
    // Whether a panel shows the icons: a StatusNotifierWatcher on the session bus reports a registered host.
    // Without one an icon can be made all the same, but nobody sees it. Any thread.
    virtual bool has_host() = 0;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    // Runs `fn` on the main thread (at once when called there) and waits for it. False, without running it,
    // once the main loop has ended.
    virtual bool on_main(std::function<void(WindowHost&)> fn) = 0;
    // Main thread only.
    virtual GlobalShortcuts& shortcuts() = 0;
    virtual TrayHost& tray() = 0;
    // The desktop prefers dark (for the tray's normal icon); false when it cannot be read.
    virtual bool taskbar_is_dark() = 0;
    // Asks the program to end with the exit teardown; from any thread.
    virtual void request_exit(int code) = 0;
};

// Whether the tray icon `id` exists and a panel shows it, so that a window hidden to it stays in reach.
// Main thread.
inline bool tray_icon_shown(Desktop& desktop, std::string_view id) {
    auto& tray = desktop.tray();
    return tray.find(id) != nullptr && tray.has_host();
}

// Where the application finds the desktop: empty until the setup hook runs, and for good without a display.
class DesktopSlot {
public:
    void set(std::shared_ptr<Desktop> d) {
        std::lock_guard l(m_);
        desktop_ = std::move(d);
    }
    std::shared_ptr<Desktop> get() const {
        std::lock_guard l(m_);
        return desktop_;
    }

private:
    mutable std::mutex m_;
    std::shared_ptr<Desktop> desktop_;
};

}  // namespace orv::framework
