// The mesh daemon's process: its launch, the supervisor that watches it while the mesh is on, and the
// one-shot signals between them.
#pragma once

#include <memory>
#include <string_view>

#include "core/sync.hpp"
#include "platform/daemon_process.hpp"
#include "services/mesh/mesh_service.hpp"

namespace orv::mesh_service {

// Fired, or dropped with the state that holds it: the supervisor then stops its daemon.
struct KillSignal {
    rt::CancelToken token;
    ~KillSignal() { token.cancel(); }
    void fire() const { token.cancel(); }
};

// The supervisor task as its joiners see it.
struct Supervisor {
    rt::CancelToken finished;
    // Set when a join gave up waiting: the supervisor lets go of the daemon at once, which kills it.
    rt::CancelToken abort;
};

// Starts the daemon with its arguments, environment and log file.
MeshResult<std::unique_ptr<platform::DaemonChild>> spawn_sidecar(const std::filesystem::path& executable,
                                                                 const std::filesystem::path& state_dir,
                                                                 const std::filesystem::path& socket,
                                                                 const std::filesystem::path& data_dir,
                                                                 std::uint16_t socks5_port);
// Starts the task that owns the daemon until it ends or the kill signal comes; once the daemon has ended it
// removes the daemon's socket file, which a killed daemon leaves behind.
std::shared_ptr<Supervisor> start_supervisor(std::unique_ptr<platform::DaemonChild> child,
                                             std::weak_ptr<MeshService> mesh, rt::CancelToken kill,
                                             std::filesystem::path socket);
// Waits for the supervisor to end, at most the join limit, then aborts it and waits the abort limit.
rt::Task<void> join_supervisor(std::shared_ptr<Supervisor> supervisor, std::string_view label,
                               const MeshTimings& timings);

}  // namespace orv::mesh_service
