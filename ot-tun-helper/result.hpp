// Errors cross every boundary of the helper as values: the text is what the log and the exit path show.
#pragma once

#include <cstring>
#include <expected>
#include <string>

namespace ottun {

template <typename T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// The system's text for an errno value, as the log lines show it.
inline std::string errno_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace ottun
