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
#include "services/vault_reset/reset_state.hpp"

namespace orv::sync_service {

// Name the server reported -> its count.
using ClearedMap = std::map<std::string, std::int64_t>;

// The reset body: the fresh metadata (kdf and wrapped_dek only for format 2), this device's label and
// platform, and the proof's members when there is a proof. Keys in ascending order.
json::Value vault_reset_body(const vault_reset::PendingVaultReset& record, const std::optional<json::Value>& proof,
                             const std::string& label);

// The members of `cleared` in a success answer's `data`, each as an integer (0 when it is none).
ClearedMap cleared_map(const json::Value& data);

// True when the reply's "status" member is the integer -27 (the reset needs approval in the browser).
bool is_reset_approval_required(const json::Value& reply);

rt::Task<SyncResult<ClearedMap>> vault_reset_remote(std::shared_ptr<SyncService> sync,
                                                    vault_reset::PendingVaultReset record,
                                                    std::optional<json::Value> proof);

}  // namespace orv::sync_service
