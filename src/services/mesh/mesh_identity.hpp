// The device's own standing in the mesh: the platform opt-out flag (written, then confirmed by reading it
// back) and the identity reset, which withdraws the self host from cloud sync and the enrolled device from the
// mesh broker, and removes the mesh state folder's contents but keeps the opt-out.
#pragma once

#include <memory>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/mesh/mesh_error.hpp"

namespace orv {
class MeshService;
class MeshBroker;
}  // namespace orv

namespace orv::mesh_service {

Result<bool> read_platform_opt_out_command(const MeshService& mesh);
// The flag now in force, or "platform opt-out confirm mismatch: wrote {}, disk reads {}".
rt::Task<Result<bool>> set_platform_opt_out(std::shared_ptr<MeshService> mesh, bool opt_out);
// With a broker, the device of the saved enrolment is revoked there first (best effort), so the account's
// device list does not keep the row of an identity that no longer exists.
rt::Task<MeshResult<void>> reset_identity(std::shared_ptr<MeshService> mesh, std::shared_ptr<MeshBroker> broker = {});

}  // namespace orv::mesh_service
