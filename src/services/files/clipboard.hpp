// The system clipboard for the front end: text both ways, and what on it could be uploaded (files copied in
// a file manager, or an image saved as a PNG file in the user's private temporary directory).
//
// The clipboard itself is reached through a backend (platform/clipboard.hpp). The program installs the desktop
// layer's GTK clipboard when the window starts; without one (the headless core) the command-line clipboard
// tools of the session are used when the session has them (xclip under X11, wl-copy/wl-paste under Wayland).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/clipboard.hpp"

namespace orv::clipboard {

// The backend the desktop layer installed, else the command-line tool fallback. Safe from any thread.
void install(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> backend();
std::shared_ptr<Backend> make_tool_backend();

struct UploadableEntry {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
    bool is_temp = false;
    bool operator==(const UploadableEntry&) const = default;
};
json::Value to_json(const UploadableEntry& e);

// A regular file (links followed) as an entry; none for a directory, a missing file or an unreadable one.
std::optional<UploadableEntry> entry_for_path(const std::string& path, bool is_temp);

using FilesOrImage = std::variant<std::monostate, std::vector<UploadableEntry>, Image>;
// The copied files that are regular files; when none is left, the clipboard's image; else nothing.
FilesOrImage read_files_or_image(Backend& b);
// The `Uploadable` answer: {"kind":"none"}, {"kind":"files","entries":[...]} or {"kind":"image","entry":{...}}.
// An image is written to `<temp_dir>/clipboard-image-<unix nanos>.png`.
json::Value prepare_uploadable(FilesOrImage found, const Result<std::filesystem::path>& temp_dir,
                               std::int64_t unix_nanos);

// "clipboard-image-<nanos>.png"; 0 before 1970.
std::string image_file_name(std::int64_t unix_nanos);
// Width and height from a PNG's header; none when the bytes are not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view png);

}  // namespace orv::clipboard
