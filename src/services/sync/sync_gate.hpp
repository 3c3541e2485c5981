// The checks in front of work that could write stale data under an old vault key: the generation probe (one
// pull in flight; callers that queue behind it take over its outcome) and the local sync gate.
#pragma once

#include <memory>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/sync/sync_error.hpp"
#include "services/sync/sync_request.hpp"
#include "services/sync/sync_service.hpp"

namespace orv::vault_rotation {

// Asks the sync endpoint for the account's current generation and reads the answer; nothing while signed out.
rt::Task<SyncStatus> probe_generation(std::shared_ptr<SyncService> sync);
// The probe in front of a pull: the same, and when this call sent the request itself and nothing that changes
// the account overlapped it, its answer for the pull to apply instead of asking again.
rt::Task<SyncResult<std::optional<sync_service::ProbedAnswer>>> probe_generation_for_pull(
    std::shared_ptr<SyncService> sync);

// Refuses while a reset or rotation is pending, the cloud state asks for the new password or reports a
// rotation, or coverage needs attention.
rt::Task<SyncStatus> sync_gate(std::shared_ptr<SyncService> sync);

}  // namespace orv::vault_rotation
