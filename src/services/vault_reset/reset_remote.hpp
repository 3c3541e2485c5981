// The reset call itself: POST {base_url}/api/terminal/vault/reset with the fresh generation's metadata and,
// for a browser-approved request, the approval proof. The server clears the account's sealed data and
// reports what it cleared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "services/sync/sync_error.hpp"
#include "services/vault_reset/reset_answer.hpp"
#include "services/vault_reset/reset_state.hpp"

namespace orv::sync_service {

// The reset body: the fresh metadata (kdf and wrapped_dek only for format 2), this device's label and
// platform, and the proof's members when there is a proof. Keys in ascending order.
json::Value vault_reset_body(const vault_reset::PendingVaultReset& record, const std::optional<json::Value>& proof,
                             const std::string& label);

rt::Task<SyncResult<ClearedMap>> vault_reset_remote(std::shared_ptr<SyncService> sync,
                                                    vault_reset::PendingVaultReset record,
                                                    std::optional<json::Value> proof);

}  // namespace orv::sync_service
