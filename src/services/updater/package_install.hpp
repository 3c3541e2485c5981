// Puts a verified package (a .tar.gz of the install tree) in place of the install folder: unpacked beside it,
// then swapped in by rename. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orv::updater {

// The program file every install tree holds at its top.
inline constexpr std::string_view kProgramName = "orvantix_terminal";
// The most bytes a package's files may hold once unpacked, and the most entries it may have.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxPackageEntries = 100000;

// Unpacks the archive into `target` (which must not exist yet). Refuses, with the entry's name, an entry
// that would land outside the target (absolute path, "..", a link pointing out) or that is not a plain
// file, folder or link, or that carries setuid/setgid bits; refuses a package whose files would hold more
// than `max_bytes` or that has more than kMaxPackageEntries entries. Modes are kept within 0755: nothing
// the package holds becomes writable by others.
Status unpack_package(std::string_view archive_bytes, const std::filesystem::path& target,
                      std::uint64_t max_bytes = kMaxUnpackedBytes);

// Replaces `install_dir` with the package's tree: refuses a folder the user cannot write (a system package),
// unpacks to "<install>.new" beside it, checks that the tree holds the program, and swaps the two folders.
// The old tree is removed afterwards.
Status install_package(std::string_view archive_bytes, const std::filesystem::path& install_dir,
                       std::uint64_t max_bytes = kMaxUnpackedBytes);

// The folder an install unpacks into, "<install>.new" beside the install folder.
std::filesystem::path staging_dir(const std::filesystem::path& install_dir);
// Removes a staging folder that an install killed half-way left behind.
void remove_leftover_staging(const std::filesystem::path& install_dir);

}  // namespace orv::updater
