// The files the helper writes for the user who started it (log and ready file): never through a symbolic
// link, only regular files, opened with that user's rights when the helper was raised to root by pkexec.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

#include "result.hpp"

namespace ottun {

// The user pkexec was called by (PKEXEC_UID) when this process runs as root; none otherwise.
std::optional<uid_t> invoking_user();
// Opens `path` for writing, created (0600) when missing and truncated; the descriptor or the system's text.
Result<int> open_user_file(const std::string& path);
// Writes `text` as the whole content of `path` (through `open_user_file`).
Status write_user_file(const std::string& path, const std::string& text);

}  // namespace ottun
