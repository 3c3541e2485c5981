// Local file commands: revealing a path in the file manager (platform/file_manager.hpp), with "~" expanded.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orv::fs {

// "~" alone and a leading "~/" become the home directory ($HOME); every other path is unchanged.
Result<std::string> expand_home(std::string_view path);

}  // namespace orv::fs
