/*
 * Turns clipboard text that lists copied files into local paths. The text is cut into lines, and
 * each line left after blanks and comments are dropped goes through the URI decoder; one it
 * rejects is skipped without failing the rest, so the result keeps the input order and may be
 * empty.
 */
#include "platform/clipboard.hpp"

#include <fmt/format.h>

#include <optional>

namespace orv::clipboard {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> path_from_file_uri(std::string_view uri) {
    if (!uri.starts_with("file://")) return std::nullopt;
    uri.remove_prefix(7);
    // "file://localhost/x" and "file:///x" name local files; another host does not.
    if (uri.starts_with("localhost/")) uri.remove_prefix(9);
    if (!uri.starts_with('/')) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        // Needs two characters after the percent sign: "%41" gives 4 * 16 + 1 = 65, 'A'. A cut-off
        // or non-hex escape such as "%zz" is kept as written.
        if (uri[i] == '%' && i + 2 < uri.size()) {
            int hi = hex_value(uri[i + 1]), lo = hex_value(uri[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += uri[i];
    }
    // A decoded "%00" would end the path early in C calls.
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

}  // namespace

std::string unknown_error(std::string_view what) {
    return fmt::format("Unknown error while interacting with the clipboard: {}", what);
}

std::vector<std::string> paths_from_uri_list(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.starts_with('#')) continue;
        if (auto p = path_from_file_uri(line)) out.push_back(std::move(*p));
    }
    return out;
}

}  // namespace orv::clipboard
