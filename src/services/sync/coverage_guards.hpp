// The check that work which would leave an interrupted coverage operation behind (locking the vault, signing
// out) makes first.
#pragma once

#include <memory>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {

class SyncService;

namespace vault_coverage {

// "COVERAGE_BUSY" while a coverage operation runs; with an unlocked vault, "COVERAGE_RESUME_REQUIRED" while an
// interrupted one waits to be resumed, or the database's error text. Nothing while the vault is locked.
rt::Task<Status> ensure_no_resume_required(std::shared_ptr<SyncService> sync);

}  // namespace vault_coverage
}  // namespace orv
