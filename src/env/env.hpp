// Service base URLs decided once at start-up from the environment, and the process-wide update channel.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::env {

// The machine word the user agents and usage events name.
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

struct ServiceOrigins {
    std::string sync_base_url;
    std::string mesh_base_url;
    std::string share_base_url;
    std::string update_base_url;
};

// Reads SYNC_BASE_URL, MESH_BASE_URL, ORVTERMINAL_API_BASE and UPDATE_API_BASE_URL (a set but empty
// variable counts), falling back to `default_origin`.
ServiceOrigins read_service_origins(std::string_view default_origin);

// Applies the user's `update_channel` setting: "auto", "stable" or "beta" (blank means auto); any other
// word is refused with a warning and changes nothing.
void set_update_channel(std::string_view value);
// Adopts a stored setting when it is a valid channel; returns the channel in force afterwards.
std::string reconcile_update_channel(std::optional<std::string_view> stored);
std::string current_update_channel();

}  // namespace orv::env
