// The tray icon "main" with its menu: made once by the setup hook, its menu rebuilt when the updater
// reports a downloaded update.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "framework/api/desktop.hpp"

namespace orv::tray {

std::vector<framework::TrayMenuEntry> build_menu(bool show_install_item, const std::optional<std::string>& version);

// Main thread. Makes the icon with the normal image for the taskbar's theme and the menu without the
// install item.
Status create_tray(const App& app, framework::Desktop& desktop);

// Main thread: the menu's item with this id was chosen.
void on_tray_menu_event(const App& app, framework::Desktop& desktop, const std::string& id);

// "idle", "downloading" or "install_ready".
std::string_view update_phase(bool has_update, bool downloaded);

// Called with every status the updater publishes; rebuilds the menu only when what it shows changes.
void update_tray_for_update(const App& app, bool has_update, bool downloaded,
                            const std::optional<std::string>& version);

// Forgets the last applied update state (tests).
void reset_update_state();

}  // namespace orv::tray
