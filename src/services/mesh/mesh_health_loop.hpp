// The health loop of a running mesh without an enrolment: every 30 s the SSH server's authorized keys are
// rebuilt from the synced host records (the mirror serving while the vault keeps the database locked), and
// this device's own host record is re-published when it goes missing from the local copy, with a back-off,
// until the user's deletion of it suspends that for the rest of the mesh session. While incoming connections
// are accepted, a listener that stopped serving is re-armed (with a back-off) and a forward that drifted is
// pointed back at it. An unknown key offered to the SSH server pulls the synced records at once, so a device
// that published its record a moment ago can log in at its next try.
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
    // The loop's stop: a pass under way when it fires (a disable, a sign-out) leaves the server alone.
    rt::CancelToken stop;
};

// One pass: the authorized keys, the self record, then the inbound listener and the serving state published.
rt::Task<void> health_pass(std::shared_ptr<MeshService> mesh, HealthLoopState& state);
// Starts the loop, whose first pass runs at once; none without a database. Cancelling the token ends it after
// the pass under way; it also ends once the service is gone.
std::optional<rt::CancelToken> start_health_task(std::shared_ptr<MeshService> mesh,
                                                 std::chrono::milliseconds period = std::chrono::seconds(30));
// Installs on the service's SSH server the hook that an unknown key fires (at most every 20 s): unless the
// device is enrolled (its keys then come from the authority), one sync pull in the background, then the
// account's mesh keys from the database replace the server's list (never with an empty one).
void install_unknown_pubkey_hook(const std::shared_ptr<MeshService>& mesh);

}  // namespace mesh_service
}  // namespace orv
