// Writing a whole buffer to a blocking descriptor.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace orv {

// Writes every byte, again after an interruption; the OS error text of a failed write.
Status write_all(int fd, std::string_view bytes);

}  // namespace orv
