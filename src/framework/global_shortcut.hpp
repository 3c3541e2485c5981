// The global show/hide shortcut (keybinder on X11). It arrives with the desktop integration; until then
// every request is refused with a text the front end can show.
#pragma once

#include <string>

#include "core/result.hpp"

namespace orv::framework {

class GlobalShortcut {
public:
    Result<bool> is_registered(const std::string& accelerator) const;
    Status register_shortcut(const std::string& accelerator);
    Status unregister_shortcut(const std::string& accelerator);
};

}  // namespace orv::framework
