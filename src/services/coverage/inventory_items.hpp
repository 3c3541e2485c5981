// The service's inventory of command bodies during a coverage migration, checked as a whole and turned into
// the fields items sent back: each body sealed under the vault key, kept when already sealed in the key's own
// form, or cleared when it is a host's single startup command that its list also holds.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/vault_crypto/vault_crypto.hpp"

namespace orv::vault_coverage {

inline constexpr std::string_view kInvalidHash = "COVERAGE_INVALID_HASH";

// The whole inventory (a JSON array) checked before anything is built: item shapes and places, every body
// opens under its own place, and every scalar clear is backed by the same body in the host's list.
Status validate_inventory(const json::Value& inventory, const vault::VaultKey& key);

// One fields item per inventory item, in inventory order; run after validate_inventory.
Result<json::Value> build_fields_items(const json::Value& inventory, const vault::VaultKey& key);

}  // namespace orv::vault_coverage
