// The push of local changes: the generation probe and sync gate first, one sync operation at a time, the
// check that the local vault still is the one published in the cloud settings, the batch builder, and the
// sync state and events around it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/sync/sync_error.hpp"
#include "services/sync_wire/sync_wire_action.hpp"

namespace orv {

class AuthService;
class SyncService;

namespace sync_service {

struct PushReceipt;

// The signed-in account's session token, or none.
std::optional<std::string> auth_token(const AuthService& auth);

// `skip_precheck` leaves out the comparison with the cloud settings' vault metadata; the receipt, when given,
// collects the actions the service confirmed (see push_payload_builder).
rt::Task<SyncStatus> push_internal(std::shared_ptr<SyncService> sync, std::vector<SyncAction> actions,
                                   std::string auth_token, bool allow_credentials, bool skip_precheck,
                                   std::shared_ptr<PushReceipt> receipt = nullptr);
rt::Task<SyncStatus> push(std::shared_ptr<SyncService> sync, std::vector<SyncAction> actions, std::string token);
rt::Task<SyncStatus> force_push(std::shared_ptr<SyncService> sync, std::vector<SyncAction> actions, std::string token);
// `push` with the error as its display text.
rt::Task<Status> push_status(std::shared_ptr<SyncService> sync, std::vector<SyncAction> actions, std::string token);

}  // namespace sync_service
}  // namespace orv
