// The system clipboard as its backends offer it: text both ways, the files copied in a file manager, and an
// image. The desktop layer's GTK clipboard and the files service's command-line tool fallback both implement
// it; the files service chooses which one the clipboard commands use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orv::clipboard {

// The error texts of the clipboard that reach the front end unchanged.
inline constexpr std::string_view kContentNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr std::string_view kNotSupported =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr std::string_view kOccupied =
    "The native clipboard is not accessible due to being held by another party.";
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
    // The text of the primary selection (what was last selected, pasted with a middle click); a backend
    // without one answers "not supported".
    virtual Result<std::string> get_primary_text() { return fail(std::string(kNotSupported)); }
    // Local paths of the files copied in a file manager, in the copied order; empty when there are none or
    // the clipboard cannot be read.
    virtual std::vector<std::string> get_files() = 0;
    virtual Result<Image> get_image() = 0;
};

// The local paths of a text/uri-list (or the GNOME copied-files form): file:// URIs only, percent-decoded.
std::vector<std::string> paths_from_uri_list(std::string_view text);

}  // namespace orv::clipboard
