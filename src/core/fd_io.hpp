// Writing a whole buffer to a blocking descriptor, and reading a whole file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orv {

// Writes every byte, again after an interruption; the OS error text of a failed write.
Status write_all(int fd, std::string_view bytes);

// The whole content of a file, or the OS error number of the open or of a read that failed (a directory, a
// process under /proc that ended while it was read). Never throws, unlike a stream's buffer iterator.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace orv
