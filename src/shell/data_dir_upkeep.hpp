// Start-up upkeep of the data directory: what an earlier release left open to other users is made private,
// and what an interrupted write left behind is removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <vector>

namespace orv::data_dir {

// Takes every group and other permission bit off the entries under `dir` (and `dir` itself) that belong to
// this user; symbolic links are neither followed nor changed. Gives the number of entries changed.
std::size_t make_private(const std::filesystem::path& dir);

// A write of another instance may be under way while this one starts: a temporary file touched more
// recently than this is left alone.
inline constexpr std::chrono::minutes kLeftoverAge{5};

// Removes the temporary files that interrupted writes left in the program's own folders (the data
// directory, each per-account directory and their mesh-state folders): the temporary siblings of the files
// the program replaces through a rename, and a conversion export beside a database file that is still in
// place. Nothing else is touched. Gives the removed paths.
std::vector<std::filesystem::path> remove_leftover_temp_files(const std::filesystem::path& data_dir,
                                                              std::chrono::seconds min_age = kLeftoverAge);

}  // namespace orv::data_dir
