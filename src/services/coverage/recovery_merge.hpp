// The three versions of a covered record that a recovery holds after coverage moved under a local edit (the
// base last confirmed by the service, mine, theirs), merged with every command body opened so that bodies
// compare by their plaintext; and a record turned into a copy under a new id, every sealed value in it sealed
// again for that id.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/vault_crypto/vault_crypto.hpp"

namespace orv::command_coverage {

using OptValue = std::optional<json::Value>;

// The record with every body open and the bookkeeping members gone; a host's single startup command must be
// in its list already ("COVERAGE_SCALAR_CONFLICT") and is then dropped.
Result<OptValue> open_for_merge(std::string_view store, const vault::VaultKey& key, const OptValue& record);

// Mine wins every conflict; a key only theirs added survives; mine's delete wins. None: delete.
OptValue merge_three_way(const OptValue& base, const OptValue& mine, const OptValue& theirs);

// The merged record sealed for a push, or none when the record is to be deleted.
Result<OptValue> merge_for_recovery(std::string_view store, const OptValue& base, const OptValue& mine,
                                    const OptValue& theirs, const vault::VaultKey& key);

// Opens every sealed value under `from` and seals it under `to`, texts holding sealed JSON included.
Status reseal_value(json::Value& value, vault::FieldContext& from, vault::FieldContext& to, const vault::VaultKey& key);

// The record under `new_id`, every sealed value moved to the new id and its bodies sealed for a push.
Result<json::Value> rekey_record(std::string_view store, const json::Value& record, std::string_view new_id,
                                 const vault::VaultKey& key);

}  // namespace orv::command_coverage
