// Window-state persistence: size, position, maximized, decorations and full screen of each window, kept
// in `<data dir>/.window-state.json`. Visibility is never saved or restored.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace orv::framework {

struct WindowStateRecord {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
    bool decorated = true;
    bool fullscreen = false;
};

std::filesystem::path window_state_file(const std::filesystem::path& data_dir);

// The saved records by window label; a missing file gives none, an unreadable one an error.
Result<std::map<std::string, WindowStateRecord>> load_window_states(const std::filesystem::path& file);

// Replaces the record of `label`, keeping the others (temporary file and rename, mode 0600).
Status save_window_state(const std::filesystem::path& file, const std::string& label, const WindowStateRecord& r);

}  // namespace orv::framework
