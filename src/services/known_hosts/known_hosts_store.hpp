// The one read-modify-write of the known-hosts file. Only the known-hosts worker calls it, one request at a
// time, which is all that keeps concurrent updates from losing each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "services/known_hosts/known_hosts_records.hpp"

namespace orv {

struct KnownHostRequest {
    std::filesystem::path store_path;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> host_key_identity;
    HostKeyRecord offered;
    // Absent: a check. Present: a trust, holding the record the user was shown.
    std::optional<HostKeyRecord> expected;
};

inline constexpr std::string_view kHostKeyChangedMarker = "HOST_KEY_CHANGED:";
inline constexpr std::string_view kKnownHostChangedSinceConfirmation =
    "Known host changed since confirmation; reconnect to review its key";

// Reads the store afresh, applies the request and writes the store back when it changed.
Status confirm_host_key(const KnownHostRequest& req);

}  // namespace orv
