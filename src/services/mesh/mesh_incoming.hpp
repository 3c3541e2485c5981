// Incoming mesh connections: the SSH server listens on a loopback port the system picks, and the daemon's
// serve configuration forwards port 22 of this device's mesh address to it. Arming does both (reading and
// applying the access policy first); disarming clears the forward and stops the server.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "services/mesh/mesh_error.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_ssh/mesh_ssh_types.hpp"

namespace orv::mesh_service {

inline constexpr std::uint16_t kMeshSshPort = 22;
inline constexpr std::string_view kLoopbackBind = "127.0.0.1:0";

// The authorized-keys mirror's keys for `account`; none when it is absent, unreadable or another account's.
std::vector<std::string> seed_authorized_from_mirror(const std::filesystem::path& folder, std::string_view account);

// Turns incoming SSH on (the mesh must run) or off, and answers the status.
rt::Task<MeshResult<MeshStatusView>> set_accepting_incoming(std::shared_ptr<MeshService> mesh, bool accept);

// True while the mesh runs and accepts incoming connections: the listener should then serve.
bool inbound_desired(MeshService& mesh);

// Starts the listener again on a fresh port for a running mesh that accepts incoming connections; none when
// there is nothing to arm. A failure leaves no listener and no forward behind.
rt::Task<MeshResult<std::optional<mesh_ssh::Endpoint>>> rearm_inbound_listener(std::shared_ptr<MeshService> mesh);

}  // namespace orv::mesh_service
