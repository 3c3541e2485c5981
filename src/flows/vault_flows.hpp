// The bodies of the vault commands that take several services: the password unlock with its follow-up
// (vault id settlement, background credential upgrade), and the pieces of the sync and rotation services
// these bodies lean on that this build provides in a reduced form (see each one).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/vault_crypto/vault_meta.hpp"

namespace orv::vault {

// The password unlock after the argument decoding, shared by `vault_unlock` and the silent unlock with the
// remembered password. Requires a signed-in account and holds its guard to the end.
rt::Task<Status> unlock_with_password(App app, std::string password);

// Detached after an unlock: seals plaintext host and identity credentials and tells the main window.
rt::Task<void> post_unlock_upgrade(App app);
// Detached after an unlock: asks the web service for the account's current vault generation.
rt::Task<void> post_unlock_generation_check(std::shared_ptr<SyncService> sync);

}  // namespace orv::vault

namespace orv::vault_flow {

// The cached cloud vault state of the signed-in account, as far as this build keeps one.
struct CloudSnapshot {
    std::optional<vault::VaultMeta> cloud_vault_meta;
    bool requires_password = false;
};
CloudSnapshot cloud_state_snapshot(const AppState& state);

// "<database file>.vault-transition"; "Database path lock poisoned" when the path cannot be read.
Result<std::filesystem::path> transition_path(const Database& db);
// "Finish or cancel the vault password change first" while a password change is persisted.
Status ensure_no_pending_transition(const AppState& state);

// Seals the plaintext credentials of local hosts and identities with the unlocked key; the changed hosts
// stay pending for the next push. Gives the two counts.
Result<std::pair<std::size_t, std::size_t>> seal_plaintext_credentials(const AppState& state);

}  // namespace orv::vault_flow
