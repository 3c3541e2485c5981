// The push of local edits to the sync service. The sync engine's push path is not part of this build
// yet: every push fails as when the service cannot be reached, so edited rows stay pending for the engine's
// later pushes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/sync_wire/sync_wire_action.hpp"

namespace orv {

class AuthService;
class SyncService;

namespace sync_service {

// The signed-in account's session token, or none.
std::optional<std::string> auth_token(const AuthService& auth);

// Sends the actions as one batch; fails with the sync error's text.
rt::Task<Status> push(std::shared_ptr<SyncService> sync, std::vector<SyncAction> actions, std::string token);

}  // namespace sync_service
}  // namespace orv
