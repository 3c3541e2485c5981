// Moving the signed-in account into command coverage: this device proves its devices are ready, opens an
// operation with the service under a secret of its own, seals every command body the service lists, sends
// them back in batches, commits and pulls the sealed data. The operation is kept in the settings as
// `coverage_operation_v1` so that an interrupted run can be resumed or aborted later on this device.
#pragma once

#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv::vault_coverage {

inline constexpr std::string_view kOperationKey = "coverage_operation_v1";
// Fields items per "fields" request.
inline constexpr std::size_t kFieldsBatch = 100;

// `action` is "begin", "resume" or "abort". Answers the scalar confirmation request, the service's commit
// data, or {"state":"aborted"}.
rt::Task<Result<json::Value>> migrate(std::shared_ptr<AppState> state, std::string action, bool confirm_scalar);

// The later of `previous` + 1 (saturating) and `now_ms`: an edit always moves a record's time forward.
std::int64_t bumped_time(std::int64_t previous, std::int64_t now_ms);

}  // namespace orv::vault_coverage
