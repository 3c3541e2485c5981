// The bodies of the vault commands that take several services: the password unlock with its follow-up
// (vault id settlement, background credential upgrade), the unlocks against the account's cloud metadata
// and the publishing of this device's metadata.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/vault_crypto/vault_meta.hpp"

namespace orv::vault {

// The password unlock after the argument decoding, shared by `vault_unlock` and the silent unlock with the
// remembered password. Requires a signed-in account and holds its guard to the end.
rt::Task<Status> unlock_with_password(App app, std::string password);

// Proves the password against the account's metadata as the front end received it, unlocks cloud-first
// and pulls into a rebuilt database.
rt::Task<Status> unlock_with_cloud_meta(App app, std::string password, VaultMeta meta, std::uint32_t timeout_minutes);
// The migration of an account with legacy sealed values but no metadata: the password must open the sample;
// the new format-1 metadata is installed, published and given back.
rt::Task<Result<VaultMeta>> unlock_with_sample(App app, std::string password, std::string sample,
                                               std::uint32_t timeout_minutes);

// After a cloud-first unlock: a rebuilt database is filled by a forced pull; then the credential upgrade.
rt::Task<void> post_rebuild_pull(App app, bool rebuilt);
// Detached after an unlock: seals plaintext host and identity credentials and tells the main window.
rt::Task<void> post_unlock_upgrade(App app);
// Detached after an unlock: this device's self host record when its push met the locked vault, then a sync cycle
// when the sync state still holds an error the locked vault caused and no cycle was asked for already.
rt::Task<void> push_what_waited_for_key(std::shared_ptr<AppState> state, bool cycle_asked);
// Detached after an unlock: asks the web service for the account's current vault generation.
rt::Task<void> post_unlock_generation_check(std::shared_ptr<SyncService> sync);

}  // namespace orv::vault

namespace orv::vault_flow {

// "<database file>.vault-transition"; "Database path lock poisoned" when the path cannot be read.
Result<std::filesystem::path> transition_path(const Database& db);
// "Finish or cancel the vault password change first" while a password change is persisted.
Status ensure_no_pending_transition(const AppState& state);

// What a password typed here can be proven against: the account's cloud metadata (the cached state, else
// the local copy of the cloud settings), the local vault id and the first legacy sealed credential.
rt::Task<vault::VaultCloudState> cloud_state(std::shared_ptr<AppState> state);
// The first stored credential in the legacy sealed form: hosts first, then identities; none for a failed
// read.
std::optional<std::string> migration_sample(Database& db);

// This device's metadata (given a vault id first), published into the account's settings record.
rt::Task<Result<vault::VaultMeta>> publish_meta(std::shared_ptr<AppState> state);

}  // namespace orv::vault_flow
