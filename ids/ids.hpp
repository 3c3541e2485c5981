// Request identifiers for web-service calls and the one masking helper for values in log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ids {

inline constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// n characters drawn uniformly from the alphabet with a cryptographically strong generator.
std::string random_base36(std::size_t n);
// The 12-character prefix shared by every id of this process.
std::string session_prefix();
// Prefix, milliseconds since the Unix epoch in decimal, five fresh random characters.
std::string new_session_id();
// "<none>", "<empty>", the value itself when it has at most 2k characters, else first k + "***" + last k
// (characters are code points).
std::string mask(std::optional<std::string_view> value, std::size_t keep);

}  // namespace ids
