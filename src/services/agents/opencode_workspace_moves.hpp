// The moves of a restore: each staged file renamed into the target (a file it replaces exchanged with it),
// and taken back again.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "services/agents/opencode_workspace_descriptors.hpp"
#include "services/agents/opencode_workspace_staging.hpp"

namespace orv::opencode_workspace_service::restore_detail {

// The staging folder's two trees: the unpacked files, and the files a restore replaced where the file system
// cannot exchange two names (moved there before the new one is moved in).
constexpr std::string_view kNewTree = "new";
constexpr std::string_view kOldTree = "old";

// Makes one folder beneath `root` whose parent is there; one already there is fine.
Unit make_folder(int root, const RelPath& parts, mode_t mode);
// Makes the folders of `parts[0..n)` beneath `root`, each in the one before.
Unit make_folders(int root, const RelPath& parts, std::size_t n, mode_t mode);
// Moves the entry `name` of one folder to the same name in another where nothing holds it; 0 or the error
// number.
int move_new(int from, int to, const std::string& name);
// Puts one staged file in place; done already when the target holds the staged copy.
Unit put_in_place(int target, int staging, const RestorePlan::File& f);
// Puts one staged file in place through the folders `to` (the target's) and `from` (the staging folder's new
// tree) keep open: one rename where nothing holds the name yet or a regular file is replaced, the whole way of
// `put_in_place` otherwise.
Unit place(int target, int staging, ParentCache& to, ParentCache& from, const RestorePlan::File& f);
// Undoes `put_in_place`; false when that fails.
bool take_back(int target, int staging, const RestorePlan::File& f);
// Removes a folder the restore made, when nothing was put in it meanwhile.
void remove_made_folder(int target, const RelPath& parts);

}  // namespace orv::opencode_workspace_service::restore_detail
