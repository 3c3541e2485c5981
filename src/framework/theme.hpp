// The desktop's light or dark preference (freedesktop portal), read for the tray icon.
#pragma once

namespace orv::framework {

// True when the desktop prefers dark; false for light, no preference, or when it cannot be read.
bool taskbar_is_dark();

}  // namespace orv::framework
