/*
 * Builds the tray menu, acts on its clicks and rebuilds it when the state of an update changes.
 * Window and icon work is passed to the desktop's main thread. Clicks arrive as text ids that are
 * matched against those used when the menu was built. The last menu state that was installed
 * successfully is kept behind a mutex, so that repeated update reports don't replace an identical
 * menu.
 */
#include "shell/tray.hpp"

#include <mutex>

#include "filelog/log.hpp"
#include "shell/tray_images.hpp"

namespace orv::tray {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::tray";

// Formats the caller's text first and passes the result on as an argument, so braces inside an
// error text or an id are not read as placeholders.
template <typename... Args>
void note(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, "[Tray] {}", fmt::format(f, std::forward<Args>(args)...));
}

// What the menu shows of the update, once installed on the icon.
struct AppliedUpdate {
    bool show_install_item = false;
    std::string version;
    bool operator==(const AppliedUpdate&) const = default;
};
std::mutex g_applied_m;
// Empty until an update menu has been installed, so the first report never counts as unchanged.
// Read and write it only with g_applied_m held.
std::optional<AppliedUpdate> g_applied;

// Runs `f` on the main window on the main thread; false when there is none.
template <typename F>
bool with_main_window(framework::Desktop& desktop, F f) {
    bool found = false;
    // The lambda writes to locals by reference, so on_main must have finished running it by the
    // time it returns.
    desktop.on_main([&](framework::WindowHost& windows) {
        auto w = windows.window(framework::kMainWindowLabel);
        if (!w) return;
        found = true;
        f(*w);
    });
    return found;
}

void on_open(framework::Desktop& desktop) {
    note(log::Level::Info, "on_open");
    bool found = with_main_window(desktop, [](framework::MainWindow& w) {
        w.show();
        w.set_focus();
        w.unminimize();
    });
    if (found)
        note(log::Level::Info, "on_open ok");
    else
        note(log::Level::Warn, "on_open window_found:false");
}

// Brings the window forward and asks the page to open its feedback dialog.
void on_feedback(const App& app, framework::Desktop& desktop) {
    note(log::Level::Info, "on_feedback");
    bool found = with_main_window(desktop, [](framework::MainWindow& w) {
        // A window kept above others would cover the dialog's file and browser windows.
        w.set_always_on_top(false);
        w.show();
        w.unminimize();
        w.set_focus();
    });
    // Without a window the event is not sent, as there is no page brought forward to show the
    // dialog.
    if (!found) return note(log::Level::Warn, "on_feedback window_found:false");
    if (app.handle.events) app.handle.events->emit("app:open-feedback", nullptr);
    note(log::Level::Info, "on_feedback emit:app:open-feedback ok");
}

// The pointer is taken by value so that the spawned coroutine keeps the updater alive while the
// installation is awaited.
rt::Task<void> on_install_update(std::shared_ptr<UpdaterService> updater) {
    if (!updater) co_return;
    if (auto ok = co_await updater->install_update(); !ok)
        note(log::Level::Error, "on_install_update failed error:{}", ok.error());
    else
        note(log::Level::Info, "on_install_update ok");
}

}  // namespace

// The ids are the contract with on_tray_menu_event: an id added here without a branch there ends
// in the unhandled warning.
std::vector<framework::TrayMenuEntry> build_menu(bool show_install_item, const std::optional<std::string>& version) {
    std::vector<framework::TrayMenuEntry> menu{
        {"open", "Open", true},
        {"feedback", "Send Feedback...", true},
        {"", "", true},
        {"version", fmt::format("Version {}", ORV_VERSION), false},
    };
    // Needs both the flag and a version. With version "1.4.0" the label reads "Restart to install
    // v1.4.0"; with the flag alone the entry is left out.
    if (show_install_item && version) menu.push_back({"install_update", "Restart to install v" + *version, true});
    menu.push_back({"", "", true});
    menu.push_back({"quit", "Quit", true});
    return menu;
}

Status create_tray(const App& app, framework::Desktop& desktop) {
    auto menu = build_menu(false, std::nullopt);
    auto image = tray_images::normal_icon(desktop.taskbar_is_dark());
    // The desktop holds this callback: it reaches the desktop through a weak reference, or the two would keep
    // each other alive.
    std::weak_ptr<framework::DesktopSlot> slot = app.handle.desktop;
    // Capturing app itself would bring in its strong reference to the slot, so the copy drops it.
    // Click handlers must therefore use the desktop they are passed and not app.handle.desktop,
    // which is null in this copy.
    App detached = app;
    detached.handle.desktop.reset();
    return desktop.tray().create("main", image, menu, [detached, slot](const std::string& id) {
        auto s = slot.lock();
        // A click is ignored when the slot is gone or holds no desktop. Otherwise d keeps the
        // desktop referenced while the handler runs.
        if (auto d = s ? s->get() : nullptr) on_tray_menu_event(detached, *d, id);
    });
}

void on_tray_menu_event(const App& app, framework::Desktop& desktop, const std::string& id) {
    note(log::Level::Info, "menu_event id:{}", id);
    if (id == "open") return on_open(desktop);
    if (id == "feedback") return on_feedback(app, desktop);
    if (id == "quit") {
        note(log::Level::Info, "on_quit exiting");
        desktop.request_exit(0);
        return;
    }
    if (id == "install_update") {
        note(log::Level::Info, "on_install_update spawning");
        // Spawned, so the menu callback returns without waiting for the installation.
        rt::spawn(on_install_update(app.updater));
        return;
    }
    note(log::Level::Warn, "menu_event unhandled id:{}", id);
}

std::string_view update_phase(bool has_update, bool downloaded) {
    if (!has_update) return "idle";
    return downloaded ? "install_ready" : "downloading";
}

// Compares the wanted state with the last installed one, rebuilds the menu on a difference and
// records the new state only on success. A missing icon or a failed set_menu leaves the record
// alone, so the next report tries again.
void update_tray_for_update(const App& app, bool has_update, bool downloaded,
                            const std::optional<std::string>& version) {
    auto phase = update_phase(has_update, downloaded);
    // Version "2.0" while downloading gives {false, "2.0"}, and once downloaded {true, "2.0"}. The
    // two differ, so the menu is rebuilt and gains the install entry.
    AppliedUpdate want{has_update && downloaded, version.value_or("none")};
    {
        // The lock covers only the comparison and is released before on_main, so no thread waits
        // for the main thread while holding it.
        std::lock_guard l(g_applied_m);
        if (g_applied == want)
            return note(log::Level::Debug, "update_tray_for_update skipped unchanged phase:{} version:{}", phase,
                        want.version);
    }
    note(log::Level::Info,
         "update_tray_for_update phase:{} has_update:{} downloaded:{} version:{} show_install_item:{}", phase,
         has_update, downloaded, want.version, want.show_install_item);
    auto menu = build_menu(want.show_install_item, version);
    auto desktop = app.handle.desktop->get();
    bool found = false;
    Status installed;
    if (desktop)
        desktop->on_main([&](framework::WindowHost&) {
            auto icon = desktop->tray().find("main");
            if (!icon) return;
            found = true;
            installed = icon->set_menu(menu);
        });
    if (!found) return note(log::Level::Warn, "update_tray_for_update tray_found:false phase:{}", phase);
    if (!installed)
        return note(log::Level::Error, "update_tray_for_update set_menu_failed phase:{} error:{}", phase,
                    installed.error());
    {
        std::lock_guard l(g_applied_m);
        g_applied = want;
    }
    note(log::Level::Info, "update_tray_for_update applied phase:{} version:{}", phase, want.version);
}

// Forgets the installed state, so the next report sets the menu even if its values are the same as
// before.
void reset_update_state() {
    std::lock_guard l(g_applied_m);
    g_applied.reset();
}

}  // namespace orv::tray
