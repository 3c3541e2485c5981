// The system clipboard for the front end: text both ways, and what on it could be uploaded (files copied in
// a file manager, or an image saved as a PNG file in the user's private temporary directory).
//
// The clipboard itself is reached through a backend. The desktop layer installs the GTK clipboard when it
// starts; without one (the headless core) the command-line clipboard tools of the session are used when the
// session has them (xclip under X11, wl-copy/wl-paste under Wayland).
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

namespace orv::clipboard {

// The error texts of the clipboard that reach the front end unchanged.
inline constexpr std::string_view kContentNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr std::string_view kNotSupported =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr std::string_view kOccupied = "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view kConversionFailure =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";
std::string unknown_error(std::string_view what);
inline constexpr std::string_view kSetTextFailed = "Could not place the specified text to the clipboard";

// An image from the clipboard, already encoded as PNG (8-bit RGBA where the backend converts it itself).
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string png;
    // Set when the pixels were there but could not be encoded.
    std::string encode_error;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual Status set_text(const std::string& text) = 0;
    virtual Result<std::string> get_text() = 0;
    // Local paths of the files copied in a file manager, in the copied order; empty when there are none or
    // the clipboard cannot be read.
    virtual std::vector<std::string> get_files() = 0;
    virtual Result<Image> get_image() = 0;
};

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
json::Value prepare_uploadable(FilesOrImage found, const Result<std::filesystem::path>& temp_dir, std::int64_t unix_nanos);

// "clipboard-image-<nanos>.png"; 0 before 1970.
std::string image_file_name(std::int64_t unix_nanos);
// Width and height from a PNG's header; none when the bytes are not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view png);
// The local paths of a text/uri-list (or the GNOME copied-files form): file:// URIs only, percent-decoded.
std::vector<std::string> paths_from_uri_list(std::string_view text);

}  // namespace orv::clipboard
