// This machine's side of the VS Code feature: the VS Code command-line launcher (found and run with a time
// limit that never kills it) and the feature's own Ed25519 key pair, made once by ssh-keygen.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/child_process.hpp"

namespace orv::vscode {

// "code" on PATH, else the first of the usual install places that is a regular file.
std::optional<std::filesystem::path> find_code_cli();

}  // namespace orv::vscode

namespace orv::vscode_service {

inline constexpr std::string_view kKeyDirName = "vscode-remote";
inline constexpr std::string_view kKeyComment = "orvterminal-vscode";

// Runs the launcher with `args` for at most `limit`: finished (exit code and outputs) or still running (left
// to go on by itself, with a warning); "spawn {} failed: {}" when it cannot start.
Result<platform::ChildOutcome> wait_code_cli(const std::filesystem::path& cli, const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit);

// The feature's public key line from `<data dir>/vscode-remote/id_ed25519.pub`, making the pair with
// ssh-keygen when either file is missing. One process-wide lock orders every call, so two preparations never
// make two pairs at once.
Result<std::string> ensure_local_keypair(const std::filesystem::path& data_dir,
                                         std::chrono::milliseconds keygen_limit = std::chrono::seconds(20));

// "ssh-keygen" on PATH, else /usr/bin/ssh-keygen when it is a regular file.
std::optional<std::filesystem::path> find_ssh_keygen();

// The key when it is 1 to 1024 bytes of letters, digits, blank and + - . / : = @ _; else
// "generated public key has unexpected characters".
Result<std::string> check_public_key(std::string_view key);

}  // namespace orv::vscode_service
