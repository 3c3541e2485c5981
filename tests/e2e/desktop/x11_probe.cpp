/*
 * Polls an X server over its own connection to find the program's window and read its state.
 * program_windows() lists the candidates, wait_window() picks the first viewable one, and the
 * handle it returns is what the other methods take. Viewability goes through attrs(), which
 * reports a vanished window as not viewable.
 */
#include "x11_probe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {
Display* D(void* p) { return static_cast<Display*>(p); }

// A window listed a moment ago may be gone by the time it is read (the web process makes and drops windows of
// its own): the read then fails and the window counts as absent, instead of Xlib's default handler ending the
// test process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

XProbe::XProbe() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_x_errors); }
XProbe::~XProbe() {
    if (display_) XCloseDisplay(D(display_));
}

// Looks at direct children of the root and compares their whole title; a window without a title is
// passed over.
std::vector<XWin> XProbe::program_windows() {
    std::vector<XWin> out;
    Window root_ret, parent;
    Window* kids = nullptr;
    unsigned n = 0;
    XSync(D(display_), False);
    if (!XQueryTree(D(display_), DefaultRootWindow(D(display_)), &root_ret, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
        char* name = nullptr;
        if (XFetchName(D(display_), kids[i], &name) && name) {
            if (std::string(name) == "OrvTerminal") out.push_back(kids[i]);
            XFree(name);
        }
    }
    if (kids) XFree(kids);
    return out;
}

std::optional<XWin> XProbe::wait_window(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // A window can exist before it is mapped, so a matching title alone does not end the wait.
        for (auto w : program_windows())
            if (viewable(w)) return w;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

bool XProbe::viewable(XWin w) { return attrs(w).viewable; }

bool XProbe::wait_viewable(XWin w, bool want, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (viewable(w) == want) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look after the deadline, so even a limit of zero checks the state once.
    return viewable(w) == want;
}

XAttrs XProbe::attrs(XWin w) {
    XWindowAttributes a{};
    XSync(D(display_), False);
    // A failed read gives the defaults, with `viewable` false.
    if (!XGetWindowAttributes(D(display_), w, &a)) return {};
    Window child;
    int rx = 0, ry = 0;
    // The position in `a` is relative to the parent window; translating the window's own (0, 0)
    // gives root coordinates.
    XTranslateCoordinates(D(display_), w, DefaultRootWindow(D(display_)), 0, 0, &rx, &ry, &child);
    return XAttrs{rx, ry, a.width, a.height, a.map_state == IsViewable};
}

std::optional<std::pair<int, int>> XProbe::min_size(XWin w) {
    XSizeHints hints{};
    long supplied = 0;
    // The hints may be present without a minimum size, and the flag tells whether those two fields
    // were set.
    if (!XGetWMNormalHints(D(display_), w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
    return std::make_pair(hints.min_width, hints.min_height);
}

void XProbe::request_close(XWin w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(D(display_), "WM_PROTOCOLS", False);
    // Format 32 means the data is read as longs, which is why the atom goes into `l`.
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(D(display_), "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, the server sends the event to the client that created the window.
    XSendEvent(D(display_), w, False, NoEventMask, &e);
    // Nothing here waits for a reply, so without the flush the event could stay in Xlib's buffer.
    XFlush(D(display_));
}
