#include "framework/file_dialog.hpp"

#include <filesystem>
#include <system_error>

namespace orv::framework {

SaveDialogStart save_dialog_start(const std::string& default_path, const std::string& home) {
    const std::filesystem::path given(default_path);
    std::string name = given.filename().string();
    const auto folder = given.parent_path();
    std::error_code ec;
    if (!folder.empty() && folder.is_absolute() && std::filesystem::is_directory(folder, ec))
        return {folder.string(), std::move(name)};
    return {home, std::move(name)};
}

}  // namespace orv::framework
