#include "framework/x11_focus.hpp"

#include <gdk/gdkx.h>

namespace orv::framework {

bool x11_focus_within(GdkWindow* toplevel) {
#ifdef GDK_WINDOWING_X11
    if (!toplevel || !GDK_IS_X11_WINDOW(toplevel)) return false;
    Display* dpy = GDK_WINDOW_XDISPLAY(toplevel);
    ::Window ours = GDK_WINDOW_XID(toplevel);
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    // The focus may sit on a child of the toplevel (the web view's): walk up to the root.
    for (int depth = 0; focus != 0 && focus != PointerRoot && depth < 32; ++depth) {
        if (focus == ours) return true;
        ::Window root = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(dpy, focus, &root, &parent, &children, &n)) return false;
        if (children) XFree(children);
        if (parent == root) return false;
        focus = parent;
    }
#else
    (void)toplevel;
#endif
    return false;
}

}  // namespace orv::framework
