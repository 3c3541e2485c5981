// A vault password change (or format upgrade) coordinated with the web service across the account's devices:
// create (the user approves in the browser), stage (the server's sealed inventory re-encrypted under the new
// key), commit (the new generation installed here), abort, the recovery of a change interrupted at any point
// and its withdrawal at quit. The change lives in memory in the sync service and on disk in the transition
// file; once it is marked committing it may only go forward.
#pragma once

#include "services/coverage/operation_secret.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/vault_crypto/transition_record.hpp"
#include "services/vault_crypto/vault_crypto.hpp"

namespace orv {
class SyncService;
}

namespace orv::vault_rotation {

inline constexpr std::string_view kNoActiveRotation = "No active rotation";
inline constexpr std::string_view kForwardOnly = "Commit started; only forward recovery is permitted";

// ---- the transition on disk and in memory ----

// Writes the transition file on the blocking pool.
rt::Task<Status> save_transition(std::shared_ptr<SyncService> sync, Transition t);
// Deletes the transition file (one already gone counts as deleted) and empties the in-memory transition.
rt::Task<Status> clear_transition(std::shared_ptr<SyncService> sync);
// "Finish or cancel the vault password change first" while a change is held in memory or on disk.
rt::Task<Status> ensure_no_pending_transition(std::shared_ptr<SyncService> sync);

// ---- the request secret and the device name ----

using vault_coverage::generate_secret_and_hash;
// The host name (else "Desktop"), at most 128 characters.
std::string device_label();

// ---- re-sealing one value of the server's inventory ----

// Opens a sealed text with the old key and seals it with the new one under the same place; "Opaque
// vault-containing text" for a text that is not sealed whole, "Rotated field exceeds server limit" beyond
// 8192 (format 1) or 24576 (format 2) bytes.
Result<std::string> reseal_value(std::string_view text, const vault::FieldContext& ctx, const vault::VaultKey& old_key,
                                 const vault::VaultKey& new_key);

struct InventoryResult {
    json::Value untransformable = json::Value::array();
    std::size_t reencrypted = 0;
};
inline constexpr std::size_t kFieldsBatch = 100;
inline constexpr int kInventoryAttempts = 5;
// Reads the server's inventory, re-seals every leaf and sends the results in batches; a conflicted batch
// reads the inventory again, five times at most.
rt::Task<Result<InventoryResult>> reencrypt_inventory(std::shared_ptr<SyncService> sync, json::Value base,
                                                      vault::VaultKey old_key, vault::VaultKey new_key);

// ---- the steps ----

// Everything synced, the current password proven, the new generation prepared; asks the server for an
// approval request and holds the new transition (database query-only). Gives the server's answer.
rt::Task<Result<json::Value>> create(std::shared_ptr<SyncService> sync, std::string current_password,
                                     std::string new_password, bool remembered, bool upgrade);
// {"state":"pending"} while the approval waits; {"state":"needs_acknowledgement"}; or {"reencrypted": n,
// "state":"ready","untransformable":[...]} once the rotation has begun and the inventory is re-encrypted.
rt::Task<Result<json::Value>> stage(std::shared_ptr<SyncService> sync, bool acknowledge_devices);
// Marks the transition committing, asks the server to commit and installs the new generation here.
rt::Task<Result<json::Value>> commit(std::shared_ptr<SyncService> sync);
// Withdraws a change that has not started committing.
rt::Task<Status> abort(std::shared_ptr<SyncService> sync);
// Re-keys this device to the transition's generation.
rt::Task<Status> install_committed_generation(std::shared_ptr<SyncService> sync, Transition t);

// Withdraws the request (or the begun rotation) on the server; a request that is already gone counts.
rt::Task<Status> cancel_request(std::shared_ptr<SyncService> sync, std::string request_id,
                                std::optional<std::string> rotation_id, std::string secret);

// Settles a transition file with the password typed at unlock: true when this device now runs the new
// generation, false when there was nothing to settle or the change was rolled back.
rt::Task<Result<bool>> recover_transition(std::shared_ptr<SyncService> sync, std::string password);

// Withdraws a staged change at quit and clears it here.
rt::Task<Status> cancel_for_quit(std::shared_ptr<SyncService> sync);

}  // namespace orv::vault_rotation
