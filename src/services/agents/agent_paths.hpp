// Where the coding-agent integration keeps and finds its files: the desktop framework's application data
// folder (apart from the program's own data directory), the shipped resources and the user's home.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace orv::agent_paths {

// `$XDG_DATA_HOME/<application id>`, else `$HOME/.local/share/<application id>`; an error when neither is set.
Result<std::filesystem::path> framework_app_data_dir();
// `ORVTERMINAL_RESOURCE_DIR` when set, else the folder that holds the running program.
Result<std::filesystem::path> framework_resource_dir();
// `$HOME`, else the account database's home folder.
Result<std::filesystem::path> framework_home_dir();

}  // namespace orv::agent_paths
