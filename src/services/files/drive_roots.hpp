// Drive roots of remote Windows servers, recognised by the names their SFTP servers list under "/".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv {

namespace sftp_service {
// "C:\" for a name such as "c:", "C:" or " C:\ "; none for every other shape ("C:/", "CD:", "1:", "c:\x").
std::optional<std::string> drive_root(std::string_view name);
// The same rule, under the name the directory-browsing code uses.
inline std::optional<std::string> drive_root_from_name(std::string_view name) { return drive_root(name); }
}  // namespace sftp_service

}  // namespace orv
