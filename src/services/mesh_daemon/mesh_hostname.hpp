// The name under which this device registers in the mesh: one DNS label made from what the user typed.
#pragma once

#include <string>
#include <string_view>

namespace orv::mesh_hostname {

inline constexpr std::string_view kFallback = "orvterminal";

// Lower case, one trailing ".local", ".localdomain" and ".lan" (in that order) removed, every character but
// a-z and 0-9 turned into "-", runs of "-" collapsed and trimmed, at most 63 characters; `fallback` when that
// leaves fewer than two characters or an "invalid" name.
std::string sanitize(std::string_view raw, std::string_view fallback);
inline std::string sanitize(std::string_view raw) { return sanitize(raw, kFallback); }

}  // namespace orv::mesh_hostname
