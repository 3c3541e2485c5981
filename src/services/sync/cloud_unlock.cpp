/*
 * Unlocks the vault on a device that has no local metadata. unlock_from_cloud_meta takes format-2
 * metadata from the cached cloud state or, failing that, through fetch_cloud_verifier, then has
 * the vault service try the password against it on the blocking pool. The cached cloud state is
 * updated after that succeeds; a failed unlock returns before the update.
 */
#include "services/sync/cloud_unlock.hpp"

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/sync_request.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::vault_rotation {

using log::Level;

// Either field is enough: verifier_v 2 with format 1 counts as format 2.
bool is_format2(const vault::VaultMeta& meta) { return meta.verifier_v >= 2 || meta.format >= 2; }

rt::Task<Result<std::optional<vault::VaultMeta>>> fetch_cloud_verifier(std::shared_ptr<SyncService> sync) {
    SyncRequest request;
    request.actions.push_back(SyncAction{SyncAction::Pull{}});
    auto answer = co_await sync_service::coverage_request(sync, std::move(request), "");
    if (!answer)
        co_return fail(fmt::format("Cannot verify this vault while offline; reconnect and try again ({})",
                                   answer.error().display()));
    for (const auto& result : answer->response.data) {
        const auto* pull = std::get_if<SyncActionResult::Pull>(&result.result);
        if (!pull || !pull->vault_meta) continue;
        // The metadata is checked against the format floor before it is handed out, so a
        // downgraded answer ends here as an error.
        auto floor = co_await enforce_vault_floor(sync, *pull->vault_meta);
        if (!floor) co_return fail(floor.error().display());
        co_return std::optional<vault::VaultMeta>(*pull->vault_meta);
    }
    co_return std::optional<vault::VaultMeta>();
}

rt::Task<Status> unlock_from_cloud_meta(std::shared_ptr<SyncService> sync, std::string password) {
    vault::WipeOnExit wipe_password(password);
    auto meta = cloud_state_snapshot(*sync).cloud_vault_meta;
    // Cached metadata below format 2 is dropped so that the cloud is asked before giving up.
    if (meta && !is_format2(*meta)) meta.reset();
    if (!meta) {
        auto fetched = co_await fetch_cloud_verifier(sync);
        if (!fetched) co_return fail(std::move(fetched.error()));
        meta = std::move(*fetched);
    }
    // A format-1 vault is proven by its database, which this device cannot open: nothing else to try.
    if (!meta || !is_format2(*meta)) co_return fail("Invalid password");
    log::at(Level::Warn, kLogTarget,
            "[VaultRotation] Local vault metadata missing, unlocking from cloud meta vault_id:{}", meta->vault_id);
    auto vault = sync->vault();
    // The job has its own copies of the password and metadata, with a wipe guard for its password
    // copy. The metadata is copied, not moved, because *meta is recorded below.
    auto job = [vault, pw = password, m = *meta]() mutable {
        vault::WipeOnExit wipe_copy(pw);
        return vault->unlock_with_meta(std::move(pw), m);
    };
    auto unlocked = co_await rt::spawn_blocking(std::move(job));
    if (!unlocked) co_return unlocked;
    record_current_generation(*sync, std::move(*meta));
    co_return Status{};
}

}  // namespace orv::vault_rotation
