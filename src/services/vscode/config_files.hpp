// The files the VS Code launch edits: the managed SSH configuration with one block per alias, the Include
// line at the top of the user's ~/.ssh/config, and the `remote.SSH.remotePlatform` entry spliced into VS
// Code's settings.json. Every read-modify-write holds `config_lock`; the user's files are replaced whole
// through a temporary file and a rename over the resolved path, keeping their mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orv::vscode_service {

std::mutex& config_lock();

// Lower-cased ASCII letters and digits kept, every other character one "-", cut to 24 characters; "x" when
// empty.
std::string sanitize_id(std::string_view id);

// The file's text; empty when it is missing; "read {} failed: {}" otherwise (text that is not UTF-8 too).
Result<std::string> read_optional(const std::filesystem::path& path);

// The text with the Include line at its top, or none when a line of it already reads so.
std::optional<std::string> insert_include(std::string_view text, std::string_view include_line);

// Writes the alias's block into `<dir>/ssh_config` and includes that file from ~/.ssh/config; the alias.
Result<std::string> write_ssh_alias(const std::filesystem::path& dir, std::string_view record_id,
                                    std::string_view host_key_id, std::uint16_t port, std::string_view username);

// The settings file of the VS Code flavour the launcher belongs to.
Result<std::filesystem::path> settings_path(const std::filesystem::path& cli);

// Seeds `remote.SSH.remotePlatform[alias] = platform`: true when written, false when it was there already.
Result<bool> seed_remote_platform(const std::filesystem::path& cli, std::string_view alias, std::string_view platform);

}  // namespace orv::vscode_service
