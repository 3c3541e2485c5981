// The vault metadata in the account's cloud settings document: putting it into the document, publishing it
// (local copy first, then a settings push), reading it back from the local copy, and the push of every local
// record with the metadata stamped again.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/sync/sync_error.hpp"
#include "services/vault_crypto/vault_meta.hpp"

namespace orv {

class Database;
class SyncService;

namespace sync_service {

// The document with its "vault_meta" set to `meta`, as compact JSON with sorted keys; a blank text is an
// empty document. "cloud_settings is not valid JSON: {}", "cloud_settings root is not an object".
Result<std::string> inject_vault_meta(std::string_view document, const vault::VaultMeta& meta);

// Writes the new document to "cloud_settings_v1" (a failed write is only logged), then pushes it as the
// account's settings record.
rt::Task<SyncStatus> publish_vault_meta(std::shared_ptr<SyncService> sync, vault::VaultMeta meta,
                                        std::string auth_token);

// The "vault_meta" of the local copy of the cloud settings; none for a missing or unreadable one. Blocks.
std::optional<vault::VaultMeta> cached_cloud_vault_meta(Database& db);

// Pushes every local host, identity, group and snippet, and the settings document with this device's vault
// metadata when it can be stamped; gives the number of actions pushed.
rt::Task<SyncResult<std::size_t>> force_push_all_local(std::shared_ptr<SyncService> sync, std::string auth_token);

}  // namespace sync_service
}  // namespace orv
