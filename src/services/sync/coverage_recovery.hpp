// The recovery of local host and snippet edits that were still pending when another device moved the
// account's coverage: keep the service's versions, keep this device's (merged three ways and pushed), or keep
// both (this device's pushed as a copy under a new id). The plan is saved before anything is pushed and
// applied to the local rows in one transaction, which also clears the recovery flag.
#pragma once

#include <memory>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {

class SyncService;

namespace vault_coverage {

// `keep_both` wins over `keep_mine`; neither keeps the service's versions.
rt::Task<Status> recovery_replay(std::shared_ptr<SyncService> sync, bool keep_mine, bool keep_both);

}  // namespace vault_coverage
}  // namespace orv
