// Errors cross every module boundary as values: the text is what the front end shows or matches.
#pragma once

#include <expected>
#include <string>

namespace orv {

template <typename T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// "<description> (os error N)", the way an operating-system error is shown to users and in logs.
std::string os_error_text(int errnum);
// The same for the current errno.
std::string last_os_error();

}  // namespace orv
