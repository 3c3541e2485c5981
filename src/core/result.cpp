#include "core/result.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace orv {

std::string os_error_text(int errnum) {
    char buf[256];
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errnum);
}

std::string last_os_error() { return os_error_text(errno); }

}  // namespace orv
