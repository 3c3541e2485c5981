// Showing a path in the desktop's file manager: the path is normalised into what the file manager is asked
// to show, then handed to it.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orv::platform {

// What the file manager is asked to do: show `path` selected in its folder, or open `path` itself.
struct FileManagerTarget {
    bool select = false;
    std::string path;
    bool operator==(const FileManagerTarget&) const = default;
};

// Trims, collapses "/" runs, drops a trailing "/" (the root stays "/"), makes the path absolute; the root is
// opened, never selected. Errors: "Path is empty", or a line break / NUL in a path to select.
Result<FileManagerTarget> file_manager_target(std::string_view path, bool reveal);

// "file://" + the path, percent-encoded (commas included: they separate dbus-send array items).
std::string file_uri(std::string_view absolute_path);

// Asks the desktop's file manager (org.freedesktop.FileManager1 through dbus-send) to show the item, else
// opens the folder with xdg-open. Programs are started with argument lists, never through a shell.
Status launch_file_manager(std::string_view path, bool reveal);

}  // namespace orv::platform
