// The account's vault generation as the sync answers report it: the cached cloud state, the format floor,
// and the events that tell the front end when the local key is no longer the account's current one.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/sync/sync_error.hpp"
#include "services/sync/sync_service.hpp"
#include "services/sync_wire/sync_wire_response.hpp"

namespace orv::vault_rotation {

inline constexpr std::string_view kLogTarget = "orvantix_terminal::services::vault_rotation";

// "<database file>.vault-transition"; "Database path lock poisoned" when the path cannot be read.
Result<std::filesystem::path> transition_path(const Database& db);
// A file beside the database named by replacing the transition path's last extension ("vault-floor",
// "vault-coverage", "coverage-unadopted").
Result<std::filesystem::path> sibling_path(const Database& db, std::string_view extension);

// "Finish or cancel the vault password change first" while a password change is held in memory or persisted.
Status ensure_no_pending_transition(const SyncService& sync);

// The cached state when it belongs to the signed-in account and session, else the empty state for them.
CloudVaultStatus cloud_state_snapshot(SyncService& sync);

// This device now holds the key of `meta`, the account's current generation: the cached state names it and
// no longer asks for a new password, and answers requested before this point are void.
void record_current_generation(SyncService& sync, vault::VaultMeta meta);

// Refuses metadata below the format floor (emitting "vault:downgradeRejected") and raises the floor.
rt::Task<SyncStatus> enforce_vault_floor(std::shared_ptr<SyncService> sync, vault::VaultMeta meta);

// Reads the pull results of one answer into the cached state; a changed generation locks the local vault,
// emits "vault:generationChanged" once and fails with VaultRotated. `local_at_request` is the local vault id
// when the request went out: an answer that a new local generation (an unlock, a reset, a password change)
// overtook in flight is not read, so it cannot lock the vault just opened.
rt::Task<SyncStatus> emit_generation_events(std::shared_ptr<SyncService> sync, std::vector<SyncActionResult> results,
                                            std::optional<std::string> local_at_request);
rt::Task<SyncStatus> emit_generation_events(std::shared_ptr<SyncService> sync, std::vector<SyncActionResult> results);

// The deferral of an answer that a new local generation overtook, logged with the caller's tag.
SyncStatus local_generation_moved(std::string_view tag);

// When the unlocked vault is retired, is not the vault the account publishes, or the state already asks for
// the password: records that, relocks the vault, emits "vault:generationChanged" and lets the remembered
// password be kept or forgotten. A state of another account changes nothing.
rt::Task<SyncStatus> enforce_current_generation(std::shared_ptr<SyncService> sync);

// Forgets the remembered vault password when it no longer opens the new cloud metadata.
rt::Task<SyncStatus> forget_remembered_if_dead(std::shared_ptr<SyncService> sync,
                                               std::optional<vault::VaultMeta> cloud_meta);

}  // namespace orv::vault_rotation
