// The name under which this device appears in the vault change and reset requests the user approves.
#pragma once

#include <string>
#include <string_view>

namespace orv::sync_service {

// The platform the Linux build reports wherever the service asks which system a device runs.
inline constexpr std::string_view kPlatform = "linux";

// The host name as the system reports it; "Desktop" when it cannot be read or is not valid UTF-8; either cut
// to its first 128 characters (code points, not bytes).
std::string device_label();
// The same rule applied to a given host name (none read).
std::string device_label_from(std::string_view host_name, bool readable);

}  // namespace orv::sync_service
