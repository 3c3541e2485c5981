// The global show/hide shortcut through keybinder (X11 key grabs). Keybinder reports presses only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "framework/api/desktop.hpp"

namespace orv::framework {

// "CommandOrControl+Shift+K" in GTK's accelerator form ("<Control><Shift>k"). Modifier names are matched
// without regard to case; the key is a character or a key name ("Space", "F5", "Up"). Errors say what is
// wrong with the text.
Result<std::string> gtk_accelerator(std::string_view accelerator);

class GlobalShortcut : public GlobalShortcuts {
public:
    ~GlobalShortcut() override;
    Status unregister_all() override;
    Status register_shortcut(const std::string& accelerator, ShortcutHandler handler) override;
    Result<bool> is_registered(const std::string& accelerator) const;
    Status unregister_shortcut(const std::string& accelerator);

    struct Binding {
        ShortcutHandler handler;
    };

private:
    // GTK form to its binding.
    std::map<std::string, std::unique_ptr<Binding>> bound_;
};

}  // namespace orv::framework
