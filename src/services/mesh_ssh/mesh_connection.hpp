// One accepted connection of the mesh SSH server, served by an owner thread of its own: the only thread that
// touches its libssh session, its channels and their processes.
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>

#include "services/mesh_ssh/auth_state.hpp"

namespace orv::mesh_ssh {

struct ConnectionStart {
    std::shared_ptr<ServerShared> shared;
    std::uint64_t id = 0;
    Endpoint peer;
    std::shared_ptr<ConnectionControl> control;
    ssh_session session = nullptr;  // accepted, handshake not yet run; the thread frees it
};

// Starts the owner thread (counted in the shared thread count until everything it held is released).
void start_connection_thread(ConnectionStart start);

}  // namespace orv::mesh_ssh
