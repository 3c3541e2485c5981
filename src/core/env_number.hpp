// Numbers that tests set through the environment to shorten a time or move a port.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace orv {

// The variable as a decimal number above 0; none when it is unset, empty, zero or not such a number.
inline std::optional<std::uint64_t> positive_from_env(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::uint64_t v = 0;
    const char* end = text + std::char_traits<char>::length(text);
    auto [ptr, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || ptr != end || v == 0) return std::nullopt;
    return v;
}

}  // namespace orv
