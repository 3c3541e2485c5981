// A small X11 client for the desktop tests: finds the program's window, reads its state and asks it to
// close the way a window manager does. Kept apart because Xlib's macros clash with the core's names.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

using XWin = unsigned long;

struct XAttrs {
    int x = 0;  // root coordinates
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
};

class XProbe {
public:
    XProbe();
    ~XProbe();
    bool open() const { return display_ != nullptr; }
    // Top-level windows titled "OrvTerminal".
    std::vector<XWin> program_windows();
    std::optional<XWin> wait_window(std::chrono::milliseconds limit);
    bool viewable(XWin w);
    bool wait_viewable(XWin w, bool want, std::chrono::milliseconds limit);
    XAttrs attrs(XWin w);
    std::optional<std::pair<int, int>> min_size(XWin w);
    void request_close(XWin w);

private:
    void* display_;
};
