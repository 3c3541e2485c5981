// The password unlock's way out when this device has lost its vault metadata: the account's format-2
// metadata from the cloud (cached, else asked for) proves the password and becomes the local configuration.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault_crypto/vault_meta.hpp"

namespace orv::vault_rotation {

// Verifier version or format 2 or more.
bool is_format2(const vault::VaultMeta& meta);

// Asks the sync endpoint for the account's current vault metadata; none when the answer has none.
// "Cannot verify this vault while offline; reconnect and try again ({})" when the request fails.
rt::Task<Result<std::optional<vault::VaultMeta>>> fetch_cloud_verifier(std::shared_ptr<SyncService> sync);

// Unlocks with the password against the account's format-2 cloud metadata ("Invalid password" without one),
// records it as the cached cloud state and voids generation answers already in flight.
rt::Task<Status> unlock_from_cloud_meta(std::shared_ptr<SyncService> sync, std::string password);

}  // namespace orv::vault_rotation
