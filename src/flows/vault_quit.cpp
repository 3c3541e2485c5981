#include "flows/vault_quit.hpp"

#include "filelog/log.hpp"
#include "services/rotation/rotation_service.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault_crypto/transition_record.hpp"
#include "services/vault_reset/vault_reset.hpp"

namespace orv::vault_quit {

rt::Task<void> cancel_vault_operations_for_quit(std::shared_ptr<SyncService> sync,
                                                std::shared_ptr<vault_reset::ResetState> reset) {
    if (reset) co_await vault_reset::cancel_for_quit(std::move(reset));

    auto withdrawn = co_await rt::with_timeout(kStepLimit, vault_rotation::cancel_for_quit(sync));
    if (!withdrawn || !*withdrawn)
        log::at(log::Level::Info, vault_rotation::kRotationLogTarget,
                "[VaultRotation] Quit cancellation deferred to recovery");
}

}  // namespace orv::vault_quit
