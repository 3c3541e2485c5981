#include "framework/global_shortcut.hpp"

namespace orv::framework {

Result<bool> GlobalShortcut::is_registered(const std::string&) const { return false; }
Status GlobalShortcut::register_shortcut(const std::string&) {
    return fail("Global shortcuts are not available in this build");
}
Status GlobalShortcut::unregister_shortcut(const std::string&) { return {}; }

}  // namespace orv::framework
