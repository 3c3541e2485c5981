// The record stage of a pull: one pull result's hosts, identities, groups and snippets written into the local
// database, the local rows the account no longer holds removed, sealed credentials opened while the vault is
// unlocked, and the server's raw copy of each applied host and snippet kept as its coverage baseline. Local
// work the service has not received yet is never overwritten or removed here.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/sync/raw_copies.hpp"
#include "services/sync/sync_error.hpp"
#include "services/sync_wire/sync_wire_response.hpp"
#include "services/vault_crypto/vault_crypto.hpp"

namespace orv {

class Database;
class VaultService;

namespace sync_service {

struct PulledRecords {
    const SyncActionResult::Pull& pull;
    // The server's raw copies of the answer's hosts and snippets; baselines are taken from them.
    const RawCopies& raw;
    // Hosts whose pulled copy is skipped and whose local row is never removed as stale.
    const std::set<std::string>& preserved_host_ids;
    // Whether sealed credentials may be opened.
    bool unlocked = false;
    // The local edit epoch read before the request. When a local edit has moved it since, a row the answer lacks
    // may have been made meanwhile, so no local row is removed as stale this time.
    std::optional<std::string> edit_epoch = std::nullopt;
};

// Blocking; applies identities, groups, hosts and snippets in that order, each followed by its stale pass.
// Whatever was written before a failure stays.
SyncStatus apply_pulled_records(Database& db, const VaultService& vault, const PulledRecords& in);

// The plaintext of a sealed text under a fresh copy of the current key, or the reason it cannot be opened.
Result<std::string> open_with_current_key(const VaultService& vault, std::string_view sealed,
                                          const vault::FieldContext& ctx);
// Opens a sealed field in place; a field that does not open keeps its sealed text (and is logged).
void open_if_sealed(const VaultService& vault, std::optional<std::string>& field, const vault::FieldContext& ctx,
                    std::string_view kind);
// The identity with its credentials opened while the vault is unlocked.
WireIdentity decrypt_identity(const VaultService& vault, WireIdentity identity, bool unlocked);

}  // namespace sync_service
}  // namespace orv
