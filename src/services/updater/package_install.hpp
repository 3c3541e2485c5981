// Puts a verified package (a .tar.gz of the install tree) in place of the install folder: unpacked beside it,
// then swapped in by rename. Blocking.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orv::updater {

// The program file every install tree holds at its top.
inline constexpr std::string_view kProgramName = "orvantix_terminal";

// Unpacks the archive into `target` (which must not exist yet). Refuses, with the entry's name, an entry
// that would land outside the target (absolute path, "..", a link pointing out) or that is not a plain
// file, folder or link, or that carries setuid/setgid bits.
Status unpack_package(std::string_view archive_bytes, const std::filesystem::path& target);

// Replaces `install_dir` with the package's tree: refuses a folder the user cannot write (a system package),
// unpacks to "<install>.new" beside it, checks that the tree holds the program, and swaps the two folders.
// The old tree is removed afterwards.
Status install_package(std::string_view archive_bytes, const std::filesystem::path& install_dir);

}  // namespace orv::updater
