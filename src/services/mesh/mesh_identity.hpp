// The device's own standing in the mesh: the platform opt-out flag (written, then confirmed by reading it
// back) and the identity reset, which withdraws the self host from cloud sync and removes the mesh state
// folder's contents but keeps the opt-out.
#pragma once

#include <memory>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/mesh/mesh_error.hpp"

namespace orv {
class MeshService;
}

namespace orv::mesh_service {

Result<bool> read_platform_opt_out_command(const MeshService& mesh);
// The flag now in force, or "platform opt-out confirm mismatch: wrote {}, disk reads {}".
rt::Task<Result<bool>> set_platform_opt_out(std::shared_ptr<MeshService> mesh, bool opt_out);
rt::Task<MeshResult<void>> reset_identity(std::shared_ptr<MeshService> mesh);

}  // namespace orv::mesh_service
