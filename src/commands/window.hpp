// The window commands (native theme, always on top, the global show/hide shortcut) and the shortcut's
// handler.
#pragma once

#include <string_view>

#include "framework/api/desktop.hpp"

namespace orv::commands {

// "light" and "dark" exactly; anything else follows the desktop.
framework::WindowTheme theme_for_mode(std::string_view mode);

// The global shortcut's handler, on the main thread: hides the focused main window (saving its state),
// otherwise brings it back unminimized, focused and no longer above the others. Press only.
void toggle_main_window(framework::WindowHost& windows, framework::ShortcutState state);

}  // namespace orv::commands
