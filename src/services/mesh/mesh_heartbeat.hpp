// This device's signed heartbeat to the mesh broker: the counter of the saved enrolment advanced (and
// stored) first, then the signed body sent with the account's session.
#pragma once

#include <filesystem>
#include <string>

#include "core/runtime.hpp"
#include "services/mesh_broker/mesh_broker.hpp"

namespace orv::mesh_broker {

rt::Task<BrokerResult<void>> heartbeat(std::filesystem::path mesh_state, std::string account, const MeshBroker& broker,
                                       bool serving, bool platform_opt_out);

}  // namespace orv::mesh_broker
