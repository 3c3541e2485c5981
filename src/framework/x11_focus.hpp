// Where the X server's input focus is. Kept apart because Xlib's macros clash with the core's names.
#pragma once

#include <gdk/gdk.h>

namespace orv::framework {

// True when the input focus is on `toplevel` or inside it. GTK's own answer turns false while another
// client (or a global key grab, such as the shortcut's own) holds the keyboard; the server's does not.
// False on displays other than X11.
bool x11_focus_within(GdkWindow* toplevel);

}  // namespace orv::framework
