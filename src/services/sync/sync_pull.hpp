// The pull: the three entries that decide whether a pull may run now (the ordinary pull with its deferral
// rules, the forced pull and the quiet waiting pull of the vault flows), and the application of one answer.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "core/runtime.hpp"
#include "services/sync/sync_error.hpp"

namespace orv {

class SyncService;

namespace sync_service {

// Asks for the account's registry and makes the local database follow it; the caller holds `sync_lock`.
rt::Task<SyncStatus> pull_internal(std::shared_ptr<SyncService> sync, std::string auth_token,
                                   std::set<std::string> preserved_host_ids);
// Gives up with a deferral ("... pull deferred") whenever something stands in the way.
rt::Task<SyncStatus> pull(std::shared_ptr<SyncService> sync, std::string auth_token);
// Skips the deferral checks and waits for its turn.
rt::Task<SyncStatus> force_pull(std::shared_ptr<SyncService> sync, std::string auth_token);
// Waits for its turn, keeps every pending host, and touches neither the state nor the events.
rt::Task<SyncStatus> pull_waiting(std::shared_ptr<SyncService> sync);

}  // namespace sync_service
}  // namespace orv
