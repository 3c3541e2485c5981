#include "services/sync/sync_push.hpp"

#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/sync/sync_service.hpp"

namespace orv::sync_service {

std::optional<std::string> auth_token(const AuthService& auth) { return auth.session_id(); }

rt::Task<Status> push(std::shared_ptr<SyncService> sync, std::vector<SyncAction> actions, std::string token) {
    (void)sync;
    (void)token;
    log::at(log::Level::Warn, "orvantix_terminal::services::sync_service",
            "[Sync] push skipped actions:{} reason:sync_engine_unavailable", actions.size());
    co_return fail("Network error: the sync engine is not available in this build");
}

}  // namespace orv::sync_service
