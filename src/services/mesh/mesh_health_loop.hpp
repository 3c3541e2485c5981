// The health loop of a running mesh without an enrolment: every 30 s the SSH server's authorized keys are
// rebuilt from the synced host records (the mirror serving while the vault keeps the database locked), and
// this device's own host record is re-published when it goes missing from the local copy, with a back-off,
// until the user's deletion of it suspends that for the rest of the mesh session. While incoming connections
// are accepted, a listener that stopped serving is re-armed (with a back-off) and a forward that drifted is
// pointed back at it. An unknown key offered to
// the SSH server pulls the synced records at once, so a device enrolled a moment ago can log in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace orv {

class MeshService;

namespace mesh_service {

struct HealthLoopState {
    std::optional<std::string> host_id;
    std::uint32_t self_misses = 0;
    std::uint32_t self_attempts = 0;
    std::optional<std::chrono::steady_clock::time_point> self_next_attempt;
    std::uint32_t inbound_misses = 0;
    std::uint32_t inbound_attempts = 0;
    std::optional<std::chrono::steady_clock::time_point> inbound_next_attempt;
    bool serving_from_fallback = false;
    bool self_heal_suspended = false;
    // The last logged summary: device keys, platform keys, opt-out, self present.
    std::optional<std::tuple<std::size_t, std::size_t, bool, bool>> last_summary;
};

// One pass: the authorized keys, the self record, then the inbound listener and the serving state published.
rt::Task<void> health_pass(std::shared_ptr<MeshService> mesh, HealthLoopState& state);
// Starts the loop (and installs the unknown-key refresh on the SSH server); none without a database.
std::optional<rt::CancelToken> start_health_task(std::shared_ptr<MeshService> mesh,
                                                 std::chrono::milliseconds period = std::chrono::seconds(30));

}  // namespace mesh_service
}  // namespace orv
