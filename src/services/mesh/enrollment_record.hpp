// The saved enrolment record `enrollment.json` of the mesh state folder and the checks that guard a saved
// enrolment before the mesh reuses it: the signed-in account, the device's SSH identity and the daemon's
// machine key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "paths/paths.hpp"
#include "services/mesh/mesh_error.hpp"
#include "services/mesh_ssh/identity.hpp"

namespace orv::mesh_service {

inline constexpr std::string_view kMeshStateFolder = "mesh-state";
inline constexpr std::string_view kDaemonStateFile = "tailscaled.state";

// `mesh-state` in the signed-in account's directory, or in the data directory while none is signed in.
std::filesystem::path mesh_state_dir(const Paths& paths);

// The compact record a completed enrolment writes: account, counter 0, cursor 0, device id, SSH key.
std::string enrollment_record_text(std::string_view account, std::string_view device_id,
                                   std::string_view ssh_public_key);

// Writes the record whole through a private temporary file that replaces it once flushed, so a crash leaves
// either no record or a complete one.
Status write_enrollment_record(const std::filesystem::path& folder, std::string_view account,
                               std::string_view device_id, std::string_view ssh_public_key);
// The saved record's device id, when the record reads and has one.
std::optional<std::string> saved_device_id(const std::filesystem::path& folder);

MeshResult<void> check_saved_enrollment(const std::filesystem::path& folder, std::string_view account,
                                        const mesh_ssh::DeviceIdentity& identity);
MeshResult<void> check_saved_network_key(const std::filesystem::path& folder, std::string_view account);
// SHA-256 (lower-case hex) of "mkey:" + the hex X25519 public key of the daemon's machine key; none on any fault.
std::optional<std::string> machine_key_sha256(const std::filesystem::path& folder);

}  // namespace orv::mesh_service
